#include "providers/databricks_endpoints.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/record_codec.hpp"
#include "net/form_query.hpp"
#include "net/http_status.hpp"
#include "provider_types/canonical/canonical.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/model_families.hpp"
#include "providers/http_status.hpp"
#include "providers/replies/reply_records.hpp"

namespace nuvex::providers {

namespace {

using provider_types::ProviderError;
using provider_types::ProviderResult;

constexpr auto kFreshFor = std::chrono::seconds(60);
constexpr auto kResolutionLimit = std::chrono::seconds(5);

namespace codec = base::codec;

// The serving endpoint's metadata, as far as the model behind it goes.
struct ServedModel {
  Loose<std::string> name;
  Loose<std::string> provider;
};
struct ServedEntity {
  Loose<ServedModel> external_model;
  Loose<ServedModel> foundation_model;
  Loose<std::string> entity_name;
};
// The entities stay whole: which API they serve may be said at any depth.
struct EndpointConfig {
  Loose<std::vector<base::Json>> served_entities;
  Loose<std::vector<base::Json>> served_models;
};
struct EndpointMetadata {
  Loose<std::string> name;
  Loose<EndpointConfig> config;
  Loose<EndpointConfig> pending_config;
};

constexpr auto kServedModel = codec::record<ServedModel>("ServedModel", codec::defaulted("name", &ServedModel::name),
                                                         codec::defaulted("provider", &ServedModel::provider))
                                  .objects_only();
constexpr auto kServedEntity =
    codec::record<ServedEntity>("ServedEntity", codec::defaulted("external_model", &ServedEntity::external_model),
                                codec::defaulted("foundation_model", &ServedEntity::foundation_model),
                                codec::defaulted("entity_name", &ServedEntity::entity_name))
        .objects_only();
constexpr auto kEndpointConfig =
    codec::record<EndpointConfig>("EndpointConfig", codec::defaulted("served_entities", &EndpointConfig::served_entities),
                                  codec::defaulted("served_models", &EndpointConfig::served_models))
        .objects_only();
constexpr auto kEndpointMetadata =
    codec::record<EndpointMetadata>("EndpointMetadata", codec::defaulted("name", &EndpointMetadata::name),
                                    codec::defaulted("config", &EndpointMetadata::config),
                                    codec::defaulted("pending_config", &EndpointMetadata::pending_config))
        .objects_only();

base::Result<ServedModel> from_json(base::Json& v, base::Tag<ServedModel>) { return codec::read(kServedModel, v); }
base::Result<ServedEntity> from_json(base::Json& v, base::Tag<ServedEntity>) { return codec::read(kServedEntity, v); }
base::Result<EndpointConfig> from_json(base::Json& v, base::Tag<EndpointConfig>) {
  return codec::read(kEndpointConfig, v);
}
base::Result<EndpointMetadata> from_json(base::Json& v, base::Tag<EndpointMetadata>) {
  return codec::read(kEndpointMetadata, v);
}

std::optional<std::string> non_empty_text(const Loose<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return *value;
}

// The entity lists of a config section, served_entities first.
std::array<const std::vector<base::Json>*, 2> entity_lists(const Loose<EndpointConfig>& section) {
  if (!section) return {nullptr, nullptr};
  return {section->served_entities ? &*section->served_entities : nullptr,
          section->served_models ? &*section->served_models : nullptr};
}

// A search of the whole entity rather than a record: the "api_types" list
// that names the Responses API may sit at any depth.
bool value_contains_responses_api(const base::Json& value) {
  if (value.is_object()) {
    if (auto types = value.find("api_types"); types != value.end() && types->is_array()) {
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

namespace {

std::vector<DatabricksUpstreamModel> model_candidates(const EndpointMetadata& endpoint) {
  std::vector<DatabricksUpstreamModel> out;
  for (const auto* section : {&endpoint.config, &endpoint.pending_config}) {
    for (const auto* list : entity_lists(*section)) {
      if (!list) continue;
      for (const auto& value : *list) {
        const auto entity = read_loose<ServedEntity>(value);
        if (!entity) continue;
        for (const auto* model : {&entity->external_model, &entity->foundation_model}) {
          if (!*model) continue;
          push_candidate(out, non_empty_text((*model)->name), non_empty_text((*model)->provider));
        }
        push_candidate(out, non_empty_text(entity->entity_name), std::nullopt);
      }
    }
  }
  return out;
}

bool supports_responses_api(const EndpointMetadata& endpoint) {
  for (const auto* list : entity_lists(endpoint.config)) {
    if (list && std::ranges::any_of(*list, [](const base::Json& e) { return value_contains_responses_api(e); }))
      return true;
  }
  return false;
}

}  // namespace

std::vector<DatabricksUpstreamModel> endpoint_model_candidates(const base::Json& endpoint) {
  const auto metadata = read_loose<EndpointMetadata>(endpoint);
  return metadata ? model_candidates(*metadata) : std::vector<DatabricksUpstreamModel>{};
}

bool endpoint_supports_responses_api(const base::Json& endpoint) {
  const auto metadata = read_loose<EndpointMetadata>(endpoint);
  return metadata && supports_responses_api(*metadata);
}

std::optional<DatabricksEndpointInfo> endpoint_info_from_value(const base::Json& endpoint) {
  auto metadata = read_loose<EndpointMetadata>(endpoint);
  if (!metadata || !metadata->name) return std::nullopt;
  DatabricksEndpointInfo info;
  info.name = *metadata->name;
  info.supports_responses_api = supports_responses_api(*metadata);
  for (auto& candidate : model_candidates(*metadata)) {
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
