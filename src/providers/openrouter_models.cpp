#include "providers/openrouter_models.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/json.hpp"
#include "base/record_codec.hpp"
#include "providers/replies/reply_records.hpp"

namespace nuvex::providers {

namespace {

using base::Json;
namespace codec = base::codec;
using provider_types::ProviderError;

bool is_success(int status) { return status >= 200 && status <= 299; }

struct OpenRouterModel {
  Loose<std::string> id;
  Loose<std::vector<Loose<std::string>>> supported_parameters;
};
struct OpenRouterModels {
  Loose<VendorError> error;
  Loose<std::vector<Loose<OpenRouterModel>>> data;
};
constexpr auto kOpenRouterModel =
    codec::record<OpenRouterModel>("OpenRouterModel", codec::defaulted("id", &OpenRouterModel::id),
                                   codec::defaulted("supported_parameters", &OpenRouterModel::supported_parameters))
        .objects_only();
constexpr auto kOpenRouterModels =
    codec::record<OpenRouterModels>("OpenRouterModels", codec::defaulted("error", &OpenRouterModels::error),
                                    codec::defaulted("data", &OpenRouterModels::data))
        .objects_only();
base::Result<OpenRouterModel> from_json(Json& v, base::Tag<OpenRouterModel>) { return codec::read(kOpenRouterModel, v); }
base::Result<OpenRouterModels> from_json(Json& v, base::Tag<OpenRouterModels>) {
  return codec::read(kOpenRouterModels, v);
}

bool lists_tools(const OpenRouterModel& entry) {
  if (!entry.supported_parameters) return false;
  return std::ranges::any_of(*entry.supported_parameters, [](const Loose<std::string>& p) { return p && *p == "tools"; });
}

ProviderError reported_error(const Loose<VendorError>& error) {
  const std::string message = error && error->message ? *error->message : "unknown error";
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
  const auto reply = document ? read_loose<OpenRouterModels>(*document) : std::nullopt;
  if (reply && reply->error.present) return std::unexpected(reported_error(reply->error));
  if (!is_success(status)) return status_error();

  if (!reply || !reply->data) return std::unexpected(ProviderError::usage_error("Missing data field in JSON response"));
  std::vector<std::string> ids;
  for (auto& entry : *reply->data) {
    if (!entry || !entry->id) continue;
    if (tool_shim || lists_tools(*entry)) ids.push_back(std::move(*entry->id));
  }
  std::ranges::sort(ids);
  return ids;
}

}  // namespace nuvex::providers
