// Model listing, context limits and the capability probe of OllamaProvider.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "net/http_status.hpp"
#include "provider_types/context_limit.hpp"
#include "providers/http_status.hpp"
#include "providers/ollama.hpp"
#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

using base::Json;
using provider_types::ModelInfo;
using provider_types::ProviderError;
using provider_types::ProviderResult;

constexpr auto kProbeTimeout = std::chrono::seconds(5);

bool holds_string(const Json& array, std::string_view word) {
  return std::ranges::any_of(
      array, [&](const Json& entry) { return entry.is_string() && entry.get_ref<const std::string&>() == word; });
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
  const Json* models = nullptr;
  if (document->is_object()) {
    if (auto found = document->find("models"); found != document->end() && found->is_array()) models = &*found;
  }
  if (!models) return std::unexpected(ProviderError::request_failed("No models array in response"));
  std::vector<std::string> names;
  for (const auto& entry : *models) {
    if (!entry.is_object()) continue;
    if (auto name = entry.find("name"); name != entry.end() && name->is_string())
      names.push_back(name->get<std::string>());
  }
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
  if (!document || !document->is_object()) return std::nullopt;
  auto capabilities = document->find("capabilities");
  if (capabilities == document->end() || !capabilities->is_array()) return std::nullopt;
  return OllamaCapabilities{.thinking = holds_string(*capabilities, "thinking"),
                            .vision = holds_string(*capabilities, "vision")};
}

}  // namespace nuvex::providers
