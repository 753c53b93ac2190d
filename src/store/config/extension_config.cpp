#include "store/config/extension_config.hpp"

#include <algorithm>
#include <atomic>

#include "base/overloaded.hpp"
#include "base/record_codec.hpp"
#include "base/utf8.hpp"
#include "protocol_types/recipe_extension_dto.hpp"

namespace nuvex::config {

namespace {

namespace codec = base::codec;

using Strings = std::vector<std::string>;

using base::Overloaded;

using Stdio = ExtensionConfig::Stdio;
using Builtin = ExtensionConfig::Builtin;
using Platform = ExtensionConfig::Platform;
using StreamableHttp = ExtensionConfig::StreamableHttp;

// Null reads as the empty text, so a hand-written `description:` works.
base::Result<std::string> text_or_empty(Json& v) {
  if (v.is_null()) return std::string();
  return base::take_string(v);
}

// Settings files are edited by hand, so each kind reports the first failing
// field of its table whatever the order of the entry.
constexpr auto kStdioFields =
    codec::record<Stdio>("Stdio", codec::required("name", &Stdio::name),
                         codec::defaulted("description", &Stdio::description).via(text_or_empty),
                         codec::required("cmd", &Stdio::cmd), codec::required("args", &Stdio::args),
                         codec::defaulted("envs", &Stdio::envs), codec::defaulted("env_keys", &Stdio::env_keys),
                         codec::optional_null("timeout", &Stdio::timeout), codec::optional_null("cwd", &Stdio::cwd),
                         codec::optional_null("bundled", &Stdio::bundled),
                         codec::omitted_when_empty("available_tools", &Stdio::available_tools))
        .objects_only()
        .in_table_order();

// The fields of a stdio entry before its environment, read first when the
// entry gives both `envs` and `env`.
constexpr auto kStdioHeadFields =
    codec::record<Stdio>("Stdio", codec::required("name", &Stdio::name),
                         codec::defaulted("description", &Stdio::description).via(text_or_empty),
                         codec::required("cmd", &Stdio::cmd), codec::required("args", &Stdio::args))
        .objects_only()
        .in_table_order();

constexpr auto kBuiltinFields =
    codec::record<Builtin>("Builtin", codec::required("name", &Builtin::name),
                           codec::defaulted("description", &Builtin::description).via(text_or_empty),
                           codec::optional_null("display_name", &Builtin::display_name),
                           codec::optional_null("timeout", &Builtin::timeout),
                           codec::optional_null("bundled", &Builtin::bundled),
                           codec::omitted_when_empty("available_tools", &Builtin::available_tools))
        .objects_only()
        .in_table_order();

constexpr auto kPlatformFields =
    codec::record<Platform>("Platform", codec::required("name", &Platform::name),
                            codec::defaulted("description", &Platform::description).via(text_or_empty),
                            codec::optional_null("display_name", &Platform::display_name),
                            codec::optional_null("bundled", &Platform::bundled),
                            codec::omitted_when_empty("available_tools", &Platform::available_tools))
        .objects_only()
        .in_table_order();

constexpr auto kStreamableHttpFields =
    codec::record<StreamableHttp>(
        "StreamableHttp", codec::required("name", &StreamableHttp::name),
        codec::defaulted("description", &StreamableHttp::description).via(text_or_empty),
        codec::required("uri", &StreamableHttp::uri), codec::defaulted("envs", &StreamableHttp::envs),
        codec::defaulted("env_keys", &StreamableHttp::env_keys), codec::defaulted("headers", &StreamableHttp::headers),
        codec::optional_null("timeout", &StreamableHttp::timeout),
        codec::optional_null("socket", &StreamableHttp::socket),
        codec::optional("client_id", &StreamableHttp::client_id),
        codec::optional("client_secret_key", &StreamableHttp::client_secret_key),
        codec::omitted_when_empty("scopes", &StreamableHttp::scopes),
        codec::optional_null("bundled", &StreamableHttp::bundled),
        codec::omitted_when_empty("available_tools", &StreamableHttp::available_tools))
        .objects_only()
        .in_table_order();

constexpr auto kKinds = codec::tagged<ExtensionConfig>(
    "type", "ExtensionConfig", codec::alternative<Stdio>("stdio"), codec::alternative<Builtin>("builtin"),
    codec::alternative<Platform>("platform"), codec::alternative<StreamableHttp>("streamable_http"));

}  // namespace

// Each kind is read from the tagged object as a record of its own; these are
// found by argument-dependent lookup from the kind table.
static Json to_json(const Stdio& c) { return codec::write(kStdioFields, c); }
static base::Result<Stdio> from_json(Json& v, base::Tag<Stdio>) {
  Json* envs = base::find_member(v, "envs");
  Json* env = base::find_member(v, "env");
  if (envs && env) {
    Stdio c;
    NUVEX_TRY(codec::read_into(kStdioHeadFields, v, c));
    return std::unexpected(base::duplicate_field("envs"));
  }
  // `env` is the older spelling of `envs`.
  if (env) {
    Json given = std::move(*env);
    v.erase("env");
    v["envs"] = std::move(given);
  }
  return codec::read(kStdioFields, v);
}
static Json to_json(const Builtin& c) { return codec::write(kBuiltinFields, c); }
static base::Result<Builtin> from_json(Json& v, base::Tag<Builtin>) { return codec::read(kBuiltinFields, v); }
static Json to_json(const Platform& c) { return codec::write(kPlatformFields, c); }
static base::Result<Platform> from_json(Json& v, base::Tag<Platform>) { return codec::read(kPlatformFields, v); }
static Json to_json(const StreamableHttp& c) { return codec::write(kStreamableHttpFields, c); }
static base::Result<StreamableHttp> from_json(Json& v, base::Tag<StreamableHttp>) {
  return codec::read(kStreamableHttpFields, v);
}

std::string_view ExtensionConfig::type() const { return kKinds.tags[kind.index()]; }

const std::string& ExtensionConfig::name() const {
  return std::visit([](const auto& c) -> const std::string& { return c.name; }, kind);
}

std::string ExtensionConfig::key() const { return extensions::name_to_key(name()); }

bool ExtensionConfig::is_tool_available(std::string_view tool_name) const {
  return std::visit(
      [&](const auto& c) {
        return c.available_tools.empty() || std::ranges::find(c.available_tools, tool_name) != c.available_tools.end();
      },
      kind);
}

ExtensionConfig ExtensionConfig::default_config() {
  return Builtin{.name = "developer",
                 .description = "default",
                 .display_name = "Developer",
                 .timeout = 300,
                 .bundled = true,
                 .available_tools = {}};
}

ExtensionConfig ExtensionConfig::from(protocol_types::RecipeExtensionDto dto) {
  using Dto = protocol_types::RecipeExtensionDto;
  auto text = [](std::optional<std::string>& v) { return v ? std::move(*v) : std::string(); };
  auto tools = [](std::optional<Strings>& v) { return v ? std::move(*v) : Strings(); };
  return std::visit(Overloaded{
                        [&](Dto::Builtin& d) -> ExtensionConfig {
                          return Builtin{std::move(d.name), text(d.description), std::move(d.display_name),
                                         d.timeout,         d.bundled,           tools(d.available_tools)};
                        },
                        [&](Dto::Platform& d) -> ExtensionConfig {
                          return Platform{std::move(d.name), text(d.description), std::move(d.display_name), d.bundled,
                                          tools(d.available_tools)};
                        },
                        [&](Dto::Stdio& d) -> ExtensionConfig {
                          return Stdio{std::move(d.name),
                                       text(d.description),
                                       std::move(d.cmd),
                                       std::move(d.args),
                                       Envs(std::move(d.envs)),
                                       std::move(d.env_keys),
                                       d.timeout,
                                       std::move(d.cwd),
                                       d.bundled,
                                       tools(d.available_tools)};
                        },
                        [&](Dto::StreamableHttp& d) -> ExtensionConfig {
                          return StreamableHttp{std::move(d.name),
                                                text(d.description),
                                                std::move(d.uri),
                                                Envs(std::move(d.envs)),
                                                std::move(d.env_keys),
                                                std::move(d.headers),
                                                d.timeout,
                                                std::move(d.socket),
                                                std::move(d.client_id),
                                                std::move(d.client_secret_key),
                                                std::move(d.scopes),
                                                d.bundled,
                                                tools(d.available_tools)};
                        },
                    },
                    dto.kind);
}

Json to_json(const ExtensionConfig& config) { return codec::write_union(kKinds, config.kind); }

base::Result<ExtensionConfig> from_json(Json& v, base::Tag<ExtensionConfig>) { return codec::read_union(kKinds, v); }

namespace {
std::atomic<BuiltinExtensionNamesSource> builtin_names_source{nullptr};
}  // namespace

std::vector<std::string> get_builtin_extension_names() {
  const BuiltinExtensionNamesSource source = builtin_names_source.load(std::memory_order_acquire);
  return source ? source() : std::vector<std::string>{};
}

void set_builtin_extension_names_source(BuiltinExtensionNamesSource source) {
  builtin_names_source.store(source, std::memory_order_release);
}

namespace extensions {

namespace {

bool is_ascii_key_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string name_to_key(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const auto cp = base::decode_code_point(name, pos);
    pos += cp.size;
    if (cp.valid && is_ascii_key_char(cp.value)) {
      const char c = static_cast<char>(cp.value);
      key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (!(cp.valid && base::is_white_space(cp.value))) {
      key.push_back('_');
    }
  }
  return key;
}

}  // namespace extensions

}  // namespace nuvex::config
