#include "store/config/extension_config.hpp"

#include <algorithm>
#include <atomic>

#include "base/overloaded.hpp"
#include "base/utf8.hpp"
#include "protocol_types/recipe_extension_dto.hpp"

namespace nuvex::config {

namespace {

using Strings = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;

using base::Overloaded;

Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

// Reads the fields every kind shares.
struct Reader {
  Json& object;

  Json* member(std::string_view key) { return base::find_member(object, key); }

  base::Result<std::string> required_text(std::string_view key) {
    return base::take_required_string(member(key), key);
  }
  // Null reads as the empty text, so a hand-written `description:` works.
  base::Result<std::string> description() {
    Json* v = base::present(member("description"));
    if (!v) return std::string();
    return base::take_string(*v);
  }
  base::Result<std::optional<std::string>> optional_text(std::string_view key) {
    return base::take_optional_string(member(key));
  }
  base::Result<std::optional<std::uint64_t>> timeout() {
    Json* v = base::present(member("timeout"));
    if (!v) return std::nullopt;
    return std::optional<std::uint64_t>(NUVEX_TRY(base::read_u64(*v)));
  }
  base::Result<std::optional<bool>> bundled() {
    Json* v = base::present(member("bundled"));
    if (!v) return std::nullopt;
    return std::optional<bool>(NUVEX_TRY(base::read_bool(*v)));
  }
  template <class T>
  base::Result<T> defaulted(std::string_view key) {
    Json* v = member(key);
    if (!v) return T();
    return base::read_json_value<T>(*v);
  }
  template <class T>
  base::Result<T> required(std::string_view key) {
    Json* v = member(key);
    if (!v) return std::unexpected(base::missing_field(key));
    return base::read_json_value<T>(*v);
  }
};

base::Result<ExtensionConfig> read_stdio(Reader& r) {
  ExtensionConfig::Stdio c;
  c.name = NUVEX_TRY(r.required_text("name"));
  c.description = NUVEX_TRY(r.description());
  c.cmd = NUVEX_TRY(r.required_text("cmd"));
  c.args = NUVEX_TRY(r.required<Strings>("args"));
  Json* envs = r.member("envs");
  Json* env = r.member("env");
  if (envs && env) return std::unexpected(base::duplicate_field("envs"));
  if (Json* given = envs ? envs : env) c.envs = NUVEX_TRY(base::read_json_value<Envs>(*given));
  c.env_keys = NUVEX_TRY(r.defaulted<Strings>("env_keys"));
  c.timeout = NUVEX_TRY(r.timeout());
  c.cwd = NUVEX_TRY(r.optional_text("cwd"));
  c.bundled = NUVEX_TRY(r.bundled());
  c.available_tools = NUVEX_TRY(r.defaulted<Strings>("available_tools"));
  return c;
}

base::Result<ExtensionConfig> read_builtin(Reader& r) {
  ExtensionConfig::Builtin c;
  c.name = NUVEX_TRY(r.required_text("name"));
  c.description = NUVEX_TRY(r.description());
  c.display_name = NUVEX_TRY(r.optional_text("display_name"));
  c.timeout = NUVEX_TRY(r.timeout());
  c.bundled = NUVEX_TRY(r.bundled());
  c.available_tools = NUVEX_TRY(r.defaulted<Strings>("available_tools"));
  return c;
}

base::Result<ExtensionConfig> read_platform(Reader& r) {
  ExtensionConfig::Platform c;
  c.name = NUVEX_TRY(r.required_text("name"));
  c.description = NUVEX_TRY(r.description());
  c.display_name = NUVEX_TRY(r.optional_text("display_name"));
  c.bundled = NUVEX_TRY(r.bundled());
  c.available_tools = NUVEX_TRY(r.defaulted<Strings>("available_tools"));
  return c;
}

base::Result<ExtensionConfig> read_streamable_http(Reader& r) {
  ExtensionConfig::StreamableHttp c;
  c.name = NUVEX_TRY(r.required_text("name"));
  c.description = NUVEX_TRY(r.description());
  c.uri = NUVEX_TRY(r.required_text("uri"));
  c.envs = NUVEX_TRY(r.defaulted<Envs>("envs"));
  c.env_keys = NUVEX_TRY(r.defaulted<Strings>("env_keys"));
  c.headers = NUVEX_TRY(r.defaulted<StringMap>("headers"));
  c.timeout = NUVEX_TRY(r.timeout());
  c.socket = NUVEX_TRY(r.optional_text("socket"));
  c.client_id = NUVEX_TRY(r.optional_text("client_id"));
  c.client_secret_key = NUVEX_TRY(r.optional_text("client_secret_key"));
  c.scopes = NUVEX_TRY(r.defaulted<Strings>("scopes"));
  c.bundled = NUVEX_TRY(r.bundled());
  c.available_tools = NUVEX_TRY(r.defaulted<Strings>("available_tools"));
  return c;
}

void write_tools(Json& out, const Strings& available_tools) {
  if (!available_tools.empty()) out["available_tools"] = available_tools;
}

}  // namespace

std::string_view ExtensionConfig::type() const {
  return std::visit(Overloaded{
                        [](const Stdio&) { return std::string_view("stdio"); },
                        [](const Builtin&) { return std::string_view("builtin"); },
                        [](const Platform&) { return std::string_view("platform"); },
                        [](const StreamableHttp&) { return std::string_view("streamable_http"); },
                    },
                    kind);
}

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

Json to_json(const ExtensionConfig& config) {
  Json out = Json::object();
  out["type"] = config.type();
  std::visit(Overloaded{
                 [&](const ExtensionConfig::Stdio& c) {
                   out["name"] = c.name;
                   out["description"] = c.description;
                   out["cmd"] = c.cmd;
                   out["args"] = c.args;
                   out["envs"] = to_json(c.envs);
                   out["env_keys"] = c.env_keys;
                   out["timeout"] = optional_json(c.timeout);
                   out["cwd"] = optional_json(c.cwd);
                   out["bundled"] = optional_json(c.bundled);
                   write_tools(out, c.available_tools);
                 },
                 [&](const ExtensionConfig::Builtin& c) {
                   out["name"] = c.name;
                   out["description"] = c.description;
                   out["display_name"] = optional_json(c.display_name);
                   out["timeout"] = optional_json(c.timeout);
                   out["bundled"] = optional_json(c.bundled);
                   write_tools(out, c.available_tools);
                 },
                 [&](const ExtensionConfig::Platform& c) {
                   out["name"] = c.name;
                   out["description"] = c.description;
                   out["display_name"] = optional_json(c.display_name);
                   out["bundled"] = optional_json(c.bundled);
                   write_tools(out, c.available_tools);
                 },
                 [&](const ExtensionConfig::StreamableHttp& c) {
                   out["name"] = c.name;
                   out["description"] = c.description;
                   out["uri"] = c.uri;
                   out["envs"] = to_json(c.envs);
                   out["env_keys"] = c.env_keys;
                   out["headers"] = c.headers;
                   out["timeout"] = optional_json(c.timeout);
                   out["socket"] = optional_json(c.socket);
                   if (c.client_id) out["client_id"] = *c.client_id;
                   if (c.client_secret_key) out["client_secret_key"] = *c.client_secret_key;
                   if (!c.scopes.empty()) out["scopes"] = c.scopes;
                   out["bundled"] = optional_json(c.bundled);
                   write_tools(out, c.available_tools);
                 },
             },
             config.kind);
  return out;
}

base::Result<ExtensionConfig> from_json(Json& v, base::Tag<ExtensionConfig>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "internally tagged enum ExtensionConfig"));
  Json* tag = base::find_member(v, "type");
  if (!tag) return std::unexpected(base::missing_field("type"));
  if (!tag->is_string()) return std::unexpected(base::invalid_type(*tag, "variant identifier"));
  const std::string type = tag->get<std::string>();
  Reader r{v};
  if (type == "stdio") return read_stdio(r);
  if (type == "builtin") return read_builtin(r);
  if (type == "platform") return read_platform(r);
  if (type == "streamable_http") return read_streamable_http(r);
  return std::unexpected(base::unknown_variant(type, {"stdio", "builtin", "platform", "streamable_http"}));
}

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
