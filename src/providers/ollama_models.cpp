// Model listing, context limits and the capability probe of OllamaProvider.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "base/record_codec.hpp"
#include "net/http_status.hpp"
#include "provider_types/context_limit.hpp"
#include "providers/http_status.hpp"
#include "providers/ollama.hpp"
#include "providers/replies/reply_records.hpp"
#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

using base::Json;
using provider_types::ModelInfo;
using provider_types::ProviderError;
using provider_types::ProviderResult;

constexpr auto kProbeTimeout = std::chrono::seconds(5);

namespace codec = base::codec;

// What /api/show says a model can do ("thinking", "vision", ...).
struct ShowReply {
  Loose<std::vector<Loose<std::string>>> capabilities;
};
constexpr auto kShowReply =
    codec::record<ShowReply>("ShowReply", codec::defaulted("capabilities", &ShowReply::capabilities)).objects_only();
base::Result<ShowReply> from_json(Json& v, base::Tag<ShowReply>) { return codec::read(kShowReply, v); }

bool holds(const std::vector<Loose<std::string>>& words, std::string_view word) {
  return std::ranges::any_of(words, [&](const Loose<std::string>& entry) { return entry && *entry == word; });
}

}  // namespace

ProviderResult<std::vector<std::string>> fetch_ollama_model_names(const ApiClient& client,
                                                                  const base::CancellationToken& token) {
  auto sent = client.request("api/tags").response_get(token);
  if (!sent)
    return std::unexpected(
        ProviderError::request_failed(fmt::format("Failed to fetch models: {}", sent.error().message())));
  if (sent->status == 404)
    return std::unexpected(ProviderError::endpoint_not_found("Ollama models endpoint not found"));
  if (sent->status < 200 || sent->status > 299) {
    return std::unexpected(ProviderError::request_failed(
        fmt::format("Failed to fetch models: HTTP {} {}", sent->status, net::reason_phrase(sent->status))));
  }
  auto body = read_response_body_with_limit(std::move(*sent), kDefaultBodyLimit, token);
  if (!body)
    return std::unexpected(
        ProviderError::request_failed(fmt::format("Failed to parse response: {}", body.error().text())));
  auto document = base::parse_json(*body);
  if (!document)
    return std::unexpected(
        ProviderError::request_failed(fmt::format("Failed to parse response: {}", document.error().message())));
  auto listing = read_loose<NamedModelList>(*document);
  if (!listing || !listing->models) return std::unexpected(ProviderError::request_failed("No models array in response"));
  std::vector<std::string> names;
  for (auto& entry : *listing->models)
    if (entry && entry->name) names.push_back(std::move(*entry->name));
  std::ranges::sort(names);
  return names;
}

ProviderResult<std::vector<std::string>> OllamaProvider::fetch_models_from_api(
    const base::CancellationToken& token) const {
  return fetch_ollama_model_names(api_client_, token);
}

ProviderResult<std::vector<std::string>> OllamaProvider::fetch_supported_models(
    const base::CancellationToken& token) const {
  return listing_with_configured_models(name_, custom_models_, dynamic_models_,
                                        [&] { return fetch_models_from_api(token); });
}

ProviderResult<std::vector<ModelInfo>> OllamaProvider::fetch_supported_model_info(
    const base::CancellationToken& token) const {
  auto names = fetch_supported_models(token);
  if (!names) return std::unexpected(std::move(names).error());
  return provider_types::merge_configured_model_info(name_, *names, custom_models_.value_or(std::vector<ModelInfo>{}));
}

std::size_t OllamaProvider::get_context_limit(std::string_view model_name, std::optional<std::size_t> explicit_limit,
                                              const base::CancellationToken&) const {
  // The input limit stands where a service's own discovery would: after
  // what is configured for the model, before the catalog.
  return provider_types::ContextLimitResolver(name_)
      .with_configured_limits(configured_context_limits(custom_models_))
      .resolve(model_name, explicit_limit,
               [this]() -> ProviderResult<std::optional<std::size_t>> { return options_.input_limit; });
}

std::optional<OllamaCapabilities> OllamaProvider::model_capabilities(std::string_view model_name,
                                                                     const base::CancellationToken& token) const {
  {
    std::lock_guard lock(capabilities_mutex_);
    if (auto found = capabilities_.find(model_name); found != capabilities_.end()) return found->second;
  }
  const base::CancellationToken probe = token.child_with_deadline(base::deadline_after(kProbeTimeout));
  auto answer = fetch_capabilities(model_name, probe);
  // An answer read in full just as the time ran out still counts; a probe
  // the caller dropped leaves the cache alone.
  if (!answer || token.is_cancelled()) return std::nullopt;
  std::lock_guard lock(capabilities_mutex_);
  capabilities_.insert_or_assign(std::string(model_name), *answer);
  return answer;
}

std::optional<OllamaCapabilities> OllamaProvider::fetch_capabilities(std::string_view model_name,
                                                                     const base::CancellationToken& token) const {
  auto sent = api_client_.request("api/show").response_post(Json{{"model", std::string(model_name)}}, token);
  if (!sent || sent->status < 200 || sent->status > 299) return std::nullopt;
  auto body = read_response_body_with_limit(std::move(*sent), kDefaultBodyLimit, token);
  if (!body) return std::nullopt;
  auto document = base::parse_json(*body);
  if (!document) return std::nullopt;
  const auto reply = read_loose<ShowReply>(*document);
  if (!reply || !reply->capabilities) return std::nullopt;
  return OllamaCapabilities{.thinking = holds(*reply->capabilities, "thinking"),
                            .vision = holds(*reply->capabilities, "vision")};
}

}  // namespace nuvex::providers
