#include "providers/openrouter_models.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/json.hpp"

namespace nuvex::providers {

namespace {

using base::Json;
using provider_types::ProviderError;

bool is_success(int status) { return status >= 200 && status <= 299; }

bool lists_tools(const Json& entry) {
  const auto parameters = entry.find("supported_parameters");
  if (parameters == entry.end() || !parameters->is_array()) return false;
  return std::ranges::any_of(*parameters,
                             [](const Json& p) { return p.is_string() && p.get_ref<const std::string&>() == "tools"; });
}

ProviderError reported_error(const Json& error) {
  std::string message = "unknown error";
  if (error.is_object()) {
    if (const auto text = error.find("message"); text != error.end() && text->is_string())
      message = text->get<std::string>();
  }
  return ProviderError::request_failed("OpenRouter API returned an error: " + message);
}

}  // namespace

provider_types::ProviderResult<std::vector<std::string>> openrouter_models_from_reply(
    int status, const provider_types::ProviderResult<std::string>& body, bool tool_shim) {
  // An error page of a proxy may well hold a "data" list of its own.
  const auto status_error = [&] {
    return std::unexpected(
        ProviderError::request_failed(fmt::format("OpenRouter API returned an error: HTTP {}", status)));
  };
  std::optional<Json> document;
  if (body) {
    if (auto parsed = base::parse_json(*body)) document = std::move(*parsed);
    else if (is_success(status))
      return std::unexpected(ProviderError::request_failed(
          fmt::format("Failed to parse OpenRouter API response as JSON: {}", parsed.error().message())));
  } else if (is_success(status)) {
    return std::unexpected(ProviderError::request_failed(
        fmt::format("Failed to parse OpenRouter API response as JSON: {}", body.error().text())));
  }
  if (document && document->is_object()) {
    if (const auto error = document->find("error"); error != document->end())
      return std::unexpected(reported_error(*error));
  }
  if (!is_success(status)) return status_error();

  const Json* data = nullptr;
  if (document->is_object()) {
    if (const auto found = document->find("data"); found != document->end() && found->is_array()) data = &*found;
  }
  if (!data) return std::unexpected(ProviderError::usage_error("Missing data field in JSON response"));
  std::vector<std::string> ids;
  for (const auto& entry : *data) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) continue;
    if (tool_shim || lists_tools(entry)) ids.push_back(id->get<std::string>());
  }
  std::ranges::sort(ids);
  return ids;
}

}  // namespace nuvex::providers
