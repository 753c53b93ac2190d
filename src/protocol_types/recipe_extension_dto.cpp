#include "protocol_types/recipe_extension_dto.hpp"

#include "base/overloaded.hpp"

namespace nuvex::protocol_types {

namespace {

using Strings = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;

using base::Overloaded;

struct Reader {
  Json& object;

  Json* member(std::string_view key) { return base::find_member(object, key); }

  base::Result<std::string> required_text(std::string_view key) { return base::take_required_string(member(key), key); }
  template <class T>
  base::Result<std::optional<T>> optional(std::string_view key) {
    Json* v = base::present(member(key));
    if (!v) return std::nullopt;
    return std::optional<T>(NUVEX_TRY(base::read_json_value<T>(*v)));
  }
  template <class T>
  base::Result<T> defaulted(std::string_view key) {
    Json* v = member(key);
    if (!v) return T();
    return base::read_json_value<T>(*v);
  }
};

base::Result<RecipeExtensionDto> read_builtin(Reader& r) {
  RecipeExtensionDto::Builtin d;
  d.name = NUVEX_TRY(r.required_text("name"));
  d.description = NUVEX_TRY(r.optional<std::string>("description"));
  d.display_name = NUVEX_TRY(r.optional<std::string>("display_name"));
  d.timeout = NUVEX_TRY(r.optional<std::uint64_t>("timeout"));
  d.bundled = NUVEX_TRY(r.optional<bool>("bundled"));
  d.available_tools = NUVEX_TRY(r.optional<Strings>("available_tools"));
  return d;
}

base::Result<RecipeExtensionDto> read_platform(Reader& r) {
  RecipeExtensionDto::Platform d;
  d.name = NUVEX_TRY(r.required_text("name"));
  d.description = NUVEX_TRY(r.optional<std::string>("description"));
  d.display_name = NUVEX_TRY(r.optional<std::string>("display_name"));
  d.bundled = NUVEX_TRY(r.optional<bool>("bundled"));
  d.available_tools = NUVEX_TRY(r.optional<Strings>("available_tools"));
  return d;
}

base::Result<RecipeExtensionDto> read_stdio(Reader& r) {
  RecipeExtensionDto::Stdio d;
  d.name = NUVEX_TRY(r.required_text("name"));
  d.description = NUVEX_TRY(r.optional<std::string>("description"));
  d.cmd = NUVEX_TRY(r.required_text("cmd"));
  d.args = NUVEX_TRY(r.defaulted<Strings>("args"));
  d.envs = NUVEX_TRY(r.defaulted<StringMap>("envs"));
  d.env_keys = NUVEX_TRY(r.defaulted<Strings>("env_keys"));
  d.timeout = NUVEX_TRY(r.optional<std::uint64_t>("timeout"));
  d.cwd = NUVEX_TRY(r.optional<std::string>("cwd"));
  d.bundled = NUVEX_TRY(r.optional<bool>("bundled"));
  d.available_tools = NUVEX_TRY(r.optional<Strings>("available_tools"));
  return d;
}

base::Result<RecipeExtensionDto> read_streamable_http(Reader& r) {
  RecipeExtensionDto::StreamableHttp d;
  d.name = NUVEX_TRY(r.required_text("name"));
  d.description = NUVEX_TRY(r.optional<std::string>("description"));
  d.uri = NUVEX_TRY(r.required_text("uri"));
  d.envs = NUVEX_TRY(r.defaulted<StringMap>("envs"));
  d.env_keys = NUVEX_TRY(r.defaulted<Strings>("env_keys"));
  d.headers = NUVEX_TRY(r.defaulted<StringMap>("headers"));
  d.timeout = NUVEX_TRY(r.optional<std::uint64_t>("timeout"));
  d.socket = NUVEX_TRY(r.optional<std::string>("socket"));
  d.client_id = NUVEX_TRY(r.optional<std::string>("client_id"));
  d.client_secret_key = NUVEX_TRY(r.optional<std::string>("client_secret_key"));
  d.scopes = NUVEX_TRY(r.defaulted<Strings>("scopes"));
  d.bundled = NUVEX_TRY(r.optional<bool>("bundled"));
  d.available_tools = NUVEX_TRY(r.optional<Strings>("available_tools"));
  return d;
}

struct Writer {
  Json& out;

  template <class T>
  void optional(std::string_view key, const std::optional<T>& value) {
    if (value) out[key] = *value;
  }
  template <class C>
  void unless_empty(std::string_view key, const C& value) {
    if (!value.empty()) out[key] = value;
  }
};

}  // namespace

std::string_view RecipeExtensionDto::type() const {
  return std::visit(Overloaded{
                        [](const Builtin&) { return std::string_view("builtin"); },
                        [](const Platform&) { return std::string_view("platform"); },
                        [](const Stdio&) { return std::string_view("stdio"); },
                        [](const StreamableHttp&) { return std::string_view("streamable_http"); },
                    },
                    kind);
}

Json to_json(const RecipeExtensionDto& dto) {
  Json out = Json::object();
  out["type"] = dto.type();
  Writer w{out};
  std::visit(Overloaded{
                 [&](const RecipeExtensionDto::Builtin& d) {
                   out["name"] = d.name;
                   w.optional("description", d.description);
                   w.optional("display_name", d.display_name);
                   w.optional("timeout", d.timeout);
                   w.optional("bundled", d.bundled);
                   w.optional("available_tools", d.available_tools);
                 },
                 [&](const RecipeExtensionDto::Platform& d) {
                   out["name"] = d.name;
                   w.optional("description", d.description);
                   w.optional("display_name", d.display_name);
                   w.optional("bundled", d.bundled);
                   w.optional("available_tools", d.available_tools);
                 },
                 [&](const RecipeExtensionDto::Stdio& d) {
                   out["name"] = d.name;
                   w.optional("description", d.description);
                   out["cmd"] = d.cmd;
                   w.unless_empty("args", d.args);
                   w.unless_empty("envs", d.envs);
                   w.unless_empty("env_keys", d.env_keys);
                   w.optional("timeout", d.timeout);
                   w.optional("cwd", d.cwd);
                   w.optional("bundled", d.bundled);
                   w.optional("available_tools", d.available_tools);
                 },
                 [&](const RecipeExtensionDto::StreamableHttp& d) {
                   out["name"] = d.name;
                   w.optional("description", d.description);
                   out["uri"] = d.uri;
                   w.unless_empty("envs", d.envs);
                   w.unless_empty("env_keys", d.env_keys);
                   w.unless_empty("headers", d.headers);
                   w.optional("timeout", d.timeout);
                   w.optional("socket", d.socket);
                   w.optional("client_id", d.client_id);
                   w.optional("client_secret_key", d.client_secret_key);
                   w.unless_empty("scopes", d.scopes);
                   w.optional("bundled", d.bundled);
                   w.optional("available_tools", d.available_tools);
                 },
             },
             dto.kind);
  return out;
}

base::Result<RecipeExtensionDto> from_json(Json& v, base::Tag<RecipeExtensionDto>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "internally tagged enum RecipeExtensionDto"));
  Json* tag = base::find_member(v, "type");
  if (!tag) return std::unexpected(base::missing_field("type"));
  if (!tag->is_string()) return std::unexpected(base::invalid_type(*tag, "variant identifier"));
  const std::string type = tag->get<std::string>();
  Reader r{v};
  if (type == "builtin") return read_builtin(r);
  if (type == "platform") return read_platform(r);
  if (type == "stdio") return read_stdio(r);
  if (type == "streamable_http") return read_streamable_http(r);
  return std::unexpected(base::unknown_variant(type, {"builtin", "platform", "stdio", "streamable_http"}));
}

}  // namespace nuvex::protocol_types
