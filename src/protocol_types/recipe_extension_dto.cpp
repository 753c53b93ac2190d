#include "protocol_types/recipe_extension_dto.hpp"

#include "base/record_codec.hpp"

namespace nuvex::protocol_types {

namespace codec = base::codec;

using Builtin = RecipeExtensionDto::Builtin;
using Platform = RecipeExtensionDto::Platform;
using Stdio = RecipeExtensionDto::Stdio;
using StreamableHttp = RecipeExtensionDto::StreamableHttp;

namespace {

constexpr auto kStdioFields = codec::record<Stdio>(
    "Stdio", codec::required("name", &Stdio::name), codec::optional("description", &Stdio::description),
    codec::required("cmd", &Stdio::cmd), codec::omitted_when_empty("args", &Stdio::args),
    codec::omitted_when_empty("envs", &Stdio::envs), codec::omitted_when_empty("env_keys", &Stdio::env_keys),
    codec::optional("timeout", &Stdio::timeout), codec::optional("cwd", &Stdio::cwd),
    codec::optional("bundled", &Stdio::bundled), codec::optional("available_tools", &Stdio::available_tools));

constexpr auto kStreamableHttpFields = codec::record<StreamableHttp>(
    "StreamableHttp", codec::required("name", &StreamableHttp::name),
    codec::optional("description", &StreamableHttp::description), codec::required("uri", &StreamableHttp::uri),
    codec::omitted_when_empty("envs", &StreamableHttp::envs),
    codec::omitted_when_empty("env_keys", &StreamableHttp::env_keys),
    codec::omitted_when_empty("headers", &StreamableHttp::headers),
    codec::optional("timeout", &StreamableHttp::timeout), codec::optional("socket", &StreamableHttp::socket),
    codec::optional("client_id", &StreamableHttp::client_id),
    codec::optional("client_secret_key", &StreamableHttp::client_secret_key),
    codec::omitted_when_empty("scopes", &StreamableHttp::scopes), codec::optional("bundled", &StreamableHttp::bundled),
    codec::optional("available_tools", &StreamableHttp::available_tools));

constexpr auto kKinds = codec::tagged<RecipeExtensionDto>(
    "type", "RecipeExtensionDto", codec::alternative<Builtin>("builtin"), codec::alternative<Platform>("platform"),
    codec::alternative<Stdio>("stdio"), codec::alternative<StreamableHttp>("streamable_http"));

}  // namespace

// Each kind is read from the tagged object as a record of its own; these
// (and those of the built-in and platform kinds) are found by
// argument-dependent lookup from the kind table.
static Json to_json(const Stdio& v) { return codec::write(kStdioFields, v); }
static base::Result<Stdio> from_json(Json& v, base::Tag<Stdio>) { return codec::read(kStdioFields, v); }
static Json to_json(const StreamableHttp& v) { return codec::write(kStreamableHttpFields, v); }
static base::Result<StreamableHttp> from_json(Json& v, base::Tag<StreamableHttp>) {
  return codec::read(kStreamableHttpFields, v);
}

std::string_view RecipeExtensionDto::type() const { return kKinds.tags[kind.index()]; }

Json to_json(const RecipeExtensionDto& dto) { return codec::write_union(kKinds, dto.kind); }

base::Result<RecipeExtensionDto> from_json(Json& v, base::Tag<RecipeExtensionDto>) {
  return codec::read_union(kKinds, v);
}

}  // namespace nuvex::protocol_types
