#include "providers/databricks_endpoints.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "net/form_query.hpp"
#include "net/http_status.hpp"
#include "provider_types/canonical/canonical.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/model_families.hpp"
#include "providers/http_status.hpp"

namespace nuvex::providers {

namespace {

using provider_types::ProviderError;
using provider_types::ProviderResult;

constexpr auto kFreshFor = std::chrono::seconds(60);
constexpr auto kResolutionLimit = std::chrono::seconds(5);

const base::Json* member(const base::Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> non_empty_text(const base::Json* value) {
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

const base::Json::array_t* array_member(const base::Json* section, std::string_view key) {
  if (!section) return nullptr;
  const base::Json* found = member(*section, key);
  return found && found->is_array() ? &found->get_ref<const base::Json::array_t&>() : nullptr;
}

bool value_contains_responses_api(const base::Json& value) {
  if (value.is_object()) {
    if (const base::Json* types = member(value, "api_types"); types && types->is_array()) {
      for (const auto& t : *types)
        if (t.is_string() && t.get_ref<const std::string&>() == databricks_endpoints::kResponsesApiType) return true;
    }
    for (const auto& [key, inner] : value.items())
      if (value_contains_responses_api(inner)) return true;
    return false;
  }
  if (value.is_array()) {
    return std::ranges::any_of(value, [](const base::Json& inner) { return value_contains_responses_api(inner); });
  }
  return false;
}

void push_candidate(std::vector<DatabricksUpstreamModel>& out, std::optional<std::string> name,
                    std::optional<std::string> provider) {
  if (!name) return;
  if (std::ranges::any_of(out, [&](const auto& c) { return c.name == *name; })) return;
  out.push_back({std::move(*name), std::move(provider)});
}

ProviderError metadata_failure(std::string detail) {
  return ProviderError::request_failed("Failed to fetch Databricks endpoint metadata: " + detail);
}

ProviderResult<DatabricksEndpointInfo> fetch_endpoint_info(const ApiClient& client, std::string_view name,
                                                           const base::CancellationToken& token) {
  const std::string path = databricks_endpoints::metadata_path(name);
  auto sent = client.request(path).response_get(token);
  if (!sent) return std::unexpected(metadata_failure(sent.error().full_message()));
  const int status = sent->status;
  auto content_type = sent->header("content-type");
  const std::string type = content_type ? std::string(*content_type) : std::string();
  auto body = read_response_body_with_limit(std::move(*sent), kDefaultBodyLimit, token);
  const std::string text = body ? decode_body_text(*body, type.empty() ? std::nullopt : std::optional<std::string_view>(type))
                                : std::string();
  if (status < 200 || status > 299) {
    return std::unexpected(metadata_failure(fmt::format("{} {} {}", status, net::reason_phrase(status), text)));
  }
  auto document = base::parse_json(text);
  if (!document) {
    return std::unexpected(
        ProviderError::request_failed("Failed to parse Databricks endpoint metadata: " + document.error().message()));
  }
  auto info = databricks_endpoints::endpoint_info_from_value(*document);
  if (!info) return std::unexpected(ProviderError::request_failed("Unexpected response format from Databricks endpoint metadata"));
  return std::move(*info);
}

}  // namespace

std::shared_ptr<DatabricksEndpointCache> DatabricksEndpointCache::shared() {
  static const auto cache = std::make_shared<DatabricksEndpointCache>();
  return cache;
}

std::optional<DatabricksEndpointCache::Entry> DatabricksEndpointCache::fresh(const std::string& key) const {
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    entry = it->second;
  }
  if (now_() - entry->fetched_at >= kFreshFor) return std::nullopt;
  return entry;
}

void DatabricksEndpointCache::store(const std::string& key, std::optional<DatabricksEndpointInfo> info) {
  Entry entry{std::move(info), now_()};
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(key, std::move(entry));
}

namespace databricks_endpoints {

bool is_claude_model(std::string_view model_name) {
  return base::ascii_lower(model_name).find("claude") != std::string::npos;
}

std::string metadata_path(std::string_view endpoint_name) {
  return "api/2.0/serving-endpoints/" + net::percent_encode(endpoint_name);
}

std::vector<DatabricksUpstreamModel> endpoint_model_candidates(const base::Json& endpoint) {
  std::vector<DatabricksUpstreamModel> out;
  for (const char* section_key : {"config", "pending_config"}) {
    const base::Json* section = member(endpoint, section_key);
    for (const char* list_key : {"served_entities", "served_models"}) {
      const auto* list = array_member(section, list_key);
      if (!list) continue;
      for (const auto& entity : *list) {
        for (const char* kind : {"external_model", "foundation_model"}) {
          const base::Json* model = member(entity, kind);
          if (!model) continue;
          push_candidate(out, non_empty_text(member(*model, "name")), non_empty_text(member(*model, "provider")));
        }
        push_candidate(out, non_empty_text(member(entity, "entity_name")), std::nullopt);
      }
    }
  }
  return out;
}

bool endpoint_supports_responses_api(const base::Json& endpoint) {
  const base::Json* config = member(endpoint, "config");
  for (const char* list_key : {"served_entities", "served_models"}) {
    const auto* list = array_member(config, list_key);
    if (list && std::ranges::any_of(*list, [](const base::Json& e) { return value_contains_responses_api(e); }))
      return true;
  }
  return false;
}

std::optional<DatabricksEndpointInfo> endpoint_info_from_value(const base::Json& endpoint) {
  const base::Json* name = member(endpoint, "name");
  if (!name || !name->is_string()) return std::nullopt;
  DatabricksEndpointInfo info;
  info.name = name->get<std::string>();
  info.supports_responses_api = endpoint_supports_responses_api(endpoint);
  for (auto& candidate : endpoint_model_candidates(endpoint)) {
    if (candidate.name == info.name) continue;
    info.upstream_model = std::move(candidate.name);
    info.upstream_provider = std::move(candidate.provider);
    break;
  }
  const std::string& judged = info.upstream_model ? *info.upstream_model : info.name;
  info.reasoning = is_claude_model(judged) || provider_types::is_openai_responses_model(judged);
  return info;
}

ProviderResult<DatabricksEndpointInfo> resolve_endpoint_info(const ApiClient& client, std::string_view endpoint_name,
                                                             const base::CancellationToken& token) {
  std::string current(endpoint_name);
  std::set<std::string, std::less<>> visited;
  std::optional<DatabricksEndpointInfo> best;
  std::optional<bool> responses;
  int hops = 0;
  while (true) {
    ++hops;
    if (!visited.insert(current).second) break;
    auto info = NUVEX_TRY(fetch_endpoint_info(client, current, token));
    if (!responses) responses = info.supports_responses_api;
    if (info.upstream_provider == kModelServingProvider && info.upstream_model &&
        !visited.contains(*info.upstream_model)) {
      current = *info.upstream_model;
      best = std::move(info);
      if (hops >= kMaxLookups) break;
      continue;
    }
    if (info.name == endpoint_name) {
      info.supports_responses_api = *responses;
      return info;
    }
    return DatabricksEndpointInfo{.name = std::string(endpoint_name),
                                  .upstream_model = info.upstream_model ? info.upstream_model : info.name,
                                  .upstream_provider = info.upstream_provider,
                                  .supports_responses_api = *responses,
                                  .reasoning = info.reasoning};
  }
  if (!best) return std::unexpected(ProviderError::request_failed("Failed to resolve Databricks endpoint metadata"));
  return DatabricksEndpointInfo{.name = std::string(endpoint_name),
                                .upstream_model = best->upstream_model,
                                .upstream_provider = best->upstream_provider,
                                .supports_responses_api = responses.value_or(false),
                                .reasoning = best->reasoning};
}

ProviderResult<DatabricksEndpointInfo> resolve_endpoint_info_cached(DatabricksEndpointCache& cache,
                                                                    const ApiClient& client, std::string_view host,
                                                                    std::string_view endpoint_name,
                                                                    bool retry_unavailable,
                                                                    const base::CancellationToken& token) {
  const std::string key = fmt::format("{}:{}", host, endpoint_name);
  if (auto entry = cache.fresh(key)) {
    if (entry->info) return std::move(*entry->info);
    if (!retry_unavailable) {
      return std::unexpected(ProviderError::request_failed("Databricks endpoint metadata is unavailable"));
    }
  }
  const base::CancellationToken bounded = token.child_with_deadline(base::deadline_after(kResolutionLimit));
  std::optional<DatabricksEndpointInfo> kept;
  if (auto resolved = resolve_endpoint_info(client, endpoint_name, bounded)) kept = std::move(*resolved);
  cache.store(key, kept);
  if (!kept) return std::unexpected(ProviderError::request_failed("Databricks endpoint metadata is unavailable"));
  return std::move(*kept);
}

provider_types::ModelInfo model_info_from_endpoint(const DatabricksEndpointInfo& info) {
  const std::string& lookup = info.upstream_model ? *info.upstream_model : info.name;
  provider_types::ModelInfo out{.name = info.name, .resolved_model = info.upstream_model};
  if (auto record = canonical::maybe_get_canonical_model("databricks", lookup)) out.context_limit = record->limit.context;
  out.reasoning = info.reasoning ? *info.reasoning : provider_types::ModelConfig(lookup).is_reasoning_model();
  return out;
}

}  // namespace databricks_endpoints

}  // namespace nuvex::providers
