#include "core/recipe/recipe_extension_adapter.hpp"

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace nuvex::recipe {

namespace {

using base::Json;
using base::Result;
using config::ExtensionConfig;
using Strings = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;

Result<std::string> text(const Json& v) {
  if (!v.is_string()) return std::unexpected(base::invalid_type(v, "a string"));
  return v.get<std::string>();
}
Result<std::optional<std::string>> optional_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return std::optional<std::string>(NUVEX_TRY(text(v)));
}
Result<Strings> texts(const Json& v) {
  if (!v.is_array()) return std::unexpected(base::invalid_type(v, "a sequence"));
  Strings out;
  for (const auto& item : v) out.push_back(NUVEX_TRY(text(item)));
  return out;
}
Result<StringMap> text_map(const Json& v) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "a map"));
  StringMap out;
  for (const auto& [k, item] : v.items()) out.emplace(k, NUVEX_TRY(text(item)));
  return out;
}
Result<std::optional<std::uint64_t>> timeout(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return std::optional<std::uint64_t>(NUVEX_TRY(base::read_u64(v)));
}
Result<std::optional<bool>> flag(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return std::optional<bool>(NUVEX_TRY(base::read_bool(v)));
}

struct Field {
  std::string_view key;
  bool required;
  std::function<Result<void>(const Json&)> read;
};

// Keys in document order, each once; then the required ones in declared order.
Result<void> read_fields(const Json& entry, const std::vector<Field>& fields) {
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : entry.items()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (seen[i]) return std::unexpected(base::duplicate_field(key));
      seen[i] = true;
      NUVEX_TRY(fields[i].read(value));
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return std::unexpected(base::missing_field(fields[i].key));
  }
  return {};
}

template <class T>
Field set(std::string_view key, bool required, T& slot, Result<T> (*read)(const Json&)) {
  return {key, required, [&slot, read](const Json& v) -> Result<void> {
            slot = NUVEX_TRY(read(v));
            return {};
          }};
}

Field description(std::string& slot) {
  return {"description", false, [&slot](const Json& v) -> Result<void> {
            slot = NUVEX_TRY(optional_text(v)).value_or("");
            return {};
          }};
}

Field envs(config::Envs& slot) {
  return {"envs", false, [&slot](const Json& v) -> Result<void> {
            slot = config::Envs(NUVEX_TRY(text_map(v)));
            return {};
          }};
}

Result<ExtensionConfig> read_stdio(const Json& entry) {
  ExtensionConfig::Stdio c;
  NUVEX_TRY(read_fields(
      entry, {set("name", true, c.name, text), description(c.description), set("cmd", true, c.cmd, text),
              set("args", true, c.args, texts), envs(c.envs), set("env_keys", false, c.env_keys, texts),
              set("timeout", false, c.timeout, timeout), set("cwd", false, c.cwd, optional_text),
              set("bundled", false, c.bundled, flag), set("available_tools", false, c.available_tools, texts)}));
  return c;
}

Result<ExtensionConfig> read_builtin(const Json& entry) {
  ExtensionConfig::Builtin c;
  NUVEX_TRY(read_fields(
      entry, {set("name", true, c.name, text), description(c.description),
              set("display_name", false, c.display_name, optional_text), set("timeout", false, c.timeout, timeout),
              set("bundled", false, c.bundled, flag), set("available_tools", false, c.available_tools, texts)}));
  return c;
}

Result<ExtensionConfig> read_platform(const Json& entry) {
  ExtensionConfig::Platform c;
  NUVEX_TRY(read_fields(
      entry, {set("name", true, c.name, text), description(c.description),
              set("display_name", false, c.display_name, optional_text), set("bundled", false, c.bundled, flag),
              set("available_tools", false, c.available_tools, texts)}));
  return c;
}

Result<ExtensionConfig> read_streamable_http(const Json& entry) {
  ExtensionConfig::StreamableHttp c;
  NUVEX_TRY(read_fields(
      entry,
      {set("name", true, c.name, text), description(c.description), set("uri", true, c.uri, text), envs(c.envs),
       set("env_keys", false, c.env_keys, texts), set("headers", false, c.headers, text_map),
       set("timeout", false, c.timeout, timeout), set("socket", false, c.socket, optional_text),
       set("client_id", false, c.client_id, optional_text),
       set("client_secret_key", false, c.client_secret_key, optional_text), set("scopes", false, c.scopes, texts),
       set("bundled", false, c.bundled, flag), set("available_tools", false, c.available_tools, texts)}));
  return c;
}

constexpr std::array<std::string_view, 4> kKinds = {"stdio", "builtin", "platform", "streamable_http"};

}  // namespace

base::Expected<ExtensionConfig, ExtensionEntryFailure> read_recipe_extension_entry(const Json& item) {
  auto whole = [](base::Error e) { return std::unexpected(ExtensionEntryFailure{std::move(e), false}); };
  auto tag = [](base::Error e) { return std::unexpected(ExtensionEntryFailure{std::move(e), true}); };
  if (!item.is_object()) return whole(base::invalid_type(item, "internally tagged enum RecipeExtensionConfigInternal"));
  auto type = item.find("type");
  if (type == item.end()) return whole(base::missing_field("type"));
  if (!type->is_string()) return tag(base::invalid_type(*type, "variant identifier"));
  const auto& kind = type->get_ref<const std::string&>();
  Result<ExtensionConfig> read = std::unexpected(base::Error(""));
  if (kind == kKinds[0]) {
    read = read_stdio(item);
  } else if (kind == kKinds[1]) {
    read = read_builtin(item);
  } else if (kind == kKinds[2]) {
    read = read_platform(item);
  } else if (kind == kKinds[3]) {
    read = read_streamable_http(item);
  } else {
    return tag(base::unknown_variant(kind, std::span<const std::string_view>(kKinds)));
  }
  if (!read) return whole(std::move(read).error());
  return std::move(*read);
}

Result<std::optional<std::vector<ExtensionConfig>>> deserialize_recipe_extensions(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_array()) return std::unexpected(base::invalid_type(*value, "a sequence"));
  std::vector<ExtensionConfig> out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    auto entry = read_recipe_extension_entry(item);
    if (!entry) return std::unexpected(std::move(entry).error().error);
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace nuvex::recipe
