#include "providers/utils.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "providers/replies/reply_records.hpp"
#include "store/config/paths.hpp"

namespace nuvex::providers {

namespace fs = std::filesystem;
using base::Json;

mcp::Tool create_sample_weather_tool() {
  Json location = Json::object();
  location["type"] = "string";
  Json properties = Json::object();
  properties["location"] = std::move(location);
  Json schema = Json::object();
  schema["type"] = "object";
  schema["required"] = Json::array({"location"});
  schema["properties"] = std::move(properties);

  Json annotations = Json::object();
  annotations["title"] = "Get weather";
  annotations["readOnlyHint"] = true;
  annotations["destructiveHint"] = false;
  annotations["idempotentHint"] = false;
  annotations["openWorldHint"] = false;

  mcp::Tool tool;
  tool.name = "get_weather";
  tool.description = "Get current temperature for a given location.";
  tool.input_schema = std::move(schema);
  tool.annotations = std::move(annotations);
  return tool;
}

fs::path current_working_dir() {
  std::error_code ec;
  auto dir = fs::current_path(ec);
  if (ec) return ".";
  return dir;
}

std::string get_model(const Json& response) {
  auto reply = read_loose<WholeReply>(response);
  if (!reply || !reply->model) return "Unknown";
  return std::move(*reply->model);
}

fs::path config_file(const fs::path& relative) { return config::Paths::config_dir() / relative; }

base::Result<Json> read_json_file(const fs::path& path) {
  return base::parse_json(NUVEX_TRY(base::read_file(path)));
}

std::optional<Json> read_json_object(const fs::path& path) {
  auto json = read_json_file(path);
  if (!json || !json->is_object()) return std::nullopt;
  return std::move(*json);
}

bool is_text_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

std::optional<std::string> optional_text(const base::Json& object, const char* key, bool& bad) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

bool is_optional_text_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() || it->is_string();
}

bool is_timestamp_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && base::parse_rfc3339(it->get_ref<const std::string&>()).has_value();
}

base::Result<void> remove_file_if_present(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        base::Error::of(ec, fmt::format("Failed to remove {}: {}", base::quoted_path(path), ec.message())));
  }
  return {};
}

namespace {

std::vector<std::string> names_of(const std::vector<provider_types::ModelInfo>& models) {
  std::vector<std::string> names;
  names.reserve(models.size());
  for (const auto& m : models) names.push_back(m.name);
  return names;
}

}  // namespace

std::vector<std::pair<std::string, std::size_t>> configured_context_limits(
    const std::optional<std::vector<provider_types::ModelInfo>>& configured) {
  std::vector<std::pair<std::string, std::size_t>> limits;
  if (!configured) return limits;
  for (const auto& m : *configured)
    if (m.context_limit && *m.context_limit > 0) limits.emplace_back(m.name, *m.context_limit);
  return limits;
}

provider_types::ProviderResult<std::vector<std::string>> listing_with_configured_models(
    std::string_view provider, const std::optional<std::vector<provider_types::ModelInfo>>& configured,
    std::optional<bool> dynamic_models,
    const std::function<provider_types::ProviderResult<std::vector<std::string>>()>& fetch) {
  if (!configured) return fetch();
  if (dynamic_models == false) return names_of(*configured);
  auto fetched = fetch();
  if (!fetched && fetched.error().kind() == provider_types::ProviderError::Kind::EndpointNotFound) {
    base::log::debug(fmt::format("Models endpoint not implemented for provider '{}' ({}), using predefined list",
                                 provider, fetched.error().display()));
    return names_of(*configured);
  }
  return fetched;
}

std::string filter_extensions_from_system_prompt(std::string_view prompt) {
  const auto start = prompt.find("# Extensions");
  if (start == std::string_view::npos) return std::string(prompt);
  std::string out(base::trim_end_white_space(prompt.substr(0, start)));
  if (const auto next = prompt.find("\n# ", start + 1); next != std::string_view::npos) out.append(prompt.substr(next));
  return out;
}

}  // namespace nuvex::providers
