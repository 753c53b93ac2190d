// Model listing, context limits and credential refresh of AnthropicProvider.

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "provider_types/context_limit.hpp"
#include "providers/anthropic.hpp"
#include "providers/http_status.hpp"
#include "providers/replies/reply_records.hpp"
#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

using provider_types::ModelInfo;
using provider_types::ProviderError;
using provider_types::ProviderResult;

// A success status whose body still reports an error, by the error's type.
ProviderError reported_error(const Loose<VendorError>& error) {
  std::string text = error && error->message ? *error->message : "unknown error";
  const std::string_view kind = error && error->type ? std::string_view(*error->type) : std::string_view();
  if (kind == "authentication_error" || kind == "permission_error") return ProviderError::authentication(text);
  if (kind == "rate_limit_error") return ProviderError::rate_limit_exceeded(text);
  if (kind == "overloaded_error" || kind == "api_error") return ProviderError::server_error(text);
  if (kind == "billing_error") return ProviderError::credits_exhausted(text);
  return ProviderError::request_failed(text);
}

}  // namespace

ProviderResult<std::vector<std::string>> AnthropicProvider::fetch_models_from_api(
    const base::CancellationToken& token) const {
  auto sent = api_client_.request("v1/models").response_get(token);
  if (!sent) return std::unexpected(ProviderError::from_error(sent.error()));
  if (sent->status == 404) {
    auto body = read_error_body(std::move(*sent), token);
    std::string text = "models endpoint not found";
    if (auto document = body ? base::parse_json(base::to_valid_utf8(*body)) : base::fail("no body")) {
      if (auto listing = read_loose<ModelListing>(*document); listing && listing->error && listing->error->message)
        text = *listing->error->message;
    }
    return std::unexpected(ProviderError::endpoint_not_found(std::move(text)));
  }
  auto ok = handle_status(std::move(*sent), token);
  if (!ok) return std::unexpected(std::move(ok).error());
  auto body = read_response_body_with_limit(std::move(*ok), kDefaultBodyLimit, token);
  if (!body)
    return std::unexpected(
        ProviderError::network_error(fmt::format("Failed to read response body: {}", body.error().text())));
  auto document = base::parse_json(*body);
  if (!document)
    return std::unexpected(ProviderError::endpoint_not_found(
        fmt::format("Response body is not valid JSON: {}", document.error().message())));
  const auto listing = read_loose<ModelListing>(*document);
  if (listing && listing->error.sent) return std::unexpected(reported_error(listing->error));
  if (!listing || !listing->data)
    return std::unexpected(ProviderError::request_failed("response is not a models payload (missing 'data' array)"));
  return sorted_ids(*listing->data);
}

ProviderResult<std::vector<std::string>> AnthropicProvider::fetch_supported_models(
    const base::CancellationToken& token) const {
  return listing_with_configured_models(name_, custom_models_, dynamic_models_,
                                        [&] { return fetch_models_from_api(token); });
}

ProviderResult<std::vector<ModelInfo>> AnthropicProvider::fetch_supported_model_info(
    const base::CancellationToken& token) const {
  auto ids = fetch_supported_models(token);
  if (!ids) return std::unexpected(std::move(ids).error());
  return provider_types::merge_configured_model_info(name_, *ids, custom_models_.value_or(std::vector<ModelInfo>{}));
}

std::size_t AnthropicProvider::get_context_limit(std::string_view model_name, std::optional<std::size_t> explicit_limit,
                                                 const base::CancellationToken&) const {
  std::vector<std::pair<std::string, std::size_t>> configured;
  if (custom_models_) {
    for (const auto& m : *custom_models_)
      if (m.context_limit) configured.emplace_back(m.name, *m.context_limit);
  }
  return provider_types::ContextLimitResolver(name_)
      .with_configured_limits(std::move(configured))
      .resolve_local(model_name, explicit_limit);
}

ProviderResult<void> AnthropicProvider::refresh_credentials(const base::CancellationToken& token) const {
  if (auto refreshed = api_client_.refresh_credentials(token); !refreshed)
    return std::unexpected(ProviderError::authentication(refreshed.error().full_message()));
  return {};
}

}  // namespace nuvex::providers
