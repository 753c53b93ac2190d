#pragma once

// What stands behind a Databricks serving endpoint: the model that really
// answers (an external or foundation model, or another endpoint followed
// along its chain) and whether the endpoint takes the Responses API, read
// from the workspace's serving-endpoints API and kept for 60 seconds.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/deadline.hpp"
#include "base/json.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/provider_error.hpp"
#include "providers/api_client.hpp"

namespace nuvex::providers {

struct DatabricksEndpointInfo {
  std::string name;
  std::optional<std::string> upstream_model;
  std::optional<std::string> upstream_provider;
  bool supports_responses_api = false;
  std::optional<bool> reasoning;
  bool operator==(const DatabricksEndpointInfo&) const = default;
};

struct DatabricksUpstreamModel {
  std::string name;
  std::optional<std::string> provider;
  bool operator==(const DatabricksUpstreamModel&) const = default;
};

// Lookups per workspace and endpoint, failures included, each good for 60
// seconds. The lock is held only to copy an entry out or to store one.
class DatabricksEndpointCache {
 public:
  using Now = std::function<base::Clock::time_point()>;
  explicit DatabricksEndpointCache(Now now = [] { return base::Clock::now(); }) : now_(std::move(now)) {}

  // The one the providers of this process share.
  static std::shared_ptr<DatabricksEndpointCache> shared();

  struct Entry {
    std::optional<DatabricksEndpointInfo> info;  // none: the lookup failed
    base::Clock::time_point fetched_at;
  };
  // The entry when it is younger than 60 seconds.
  std::optional<Entry> fresh(const std::string& key) const;
  void store(const std::string& key, std::optional<DatabricksEndpointInfo> info);

 private:
  Now now_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

namespace databricks_endpoints {

inline constexpr std::string_view kModelServingProvider = "databricks-model-serving";
inline constexpr std::string_view kResponsesApiType = "openai/v1/responses";
inline constexpr int kMaxLookups = 4;

// None when the object has no text "name".
std::optional<DatabricksEndpointInfo> endpoint_info_from_value(const base::Json& endpoint);
// External, foundation and entity names of the served entities and models
// of "config", then "pending_config"; the first of a name wins.
std::vector<DatabricksUpstreamModel> endpoint_model_candidates(const base::Json& endpoint);
// The Responses marker at any depth below a served entity or model of
// "config".
bool endpoint_supports_responses_api(const base::Json& endpoint);
bool is_claude_model(std::string_view model_name);

// "api/2.0/serving-endpoints/<name>" with the name as one path segment.
std::string metadata_path(std::string_view endpoint_name);

// Follows an endpoint served by another endpoint for at most four lookups,
// stopping at a loop; the named endpoint decides Responses support.
provider_types::ProviderResult<DatabricksEndpointInfo> resolve_endpoint_info(const ApiClient& client,
                                                                             std::string_view endpoint_name,
                                                                             const base::CancellationToken& token);
// `resolve_endpoint_info` within 5 seconds, through the cache; a failed
// lookup is remembered too and, unless `retry_unavailable`, answered from
// the cache while fresh.
provider_types::ProviderResult<DatabricksEndpointInfo> resolve_endpoint_info_cached(
    DatabricksEndpointCache& cache, const ApiClient& client, std::string_view host, std::string_view endpoint_name,
    bool retry_unavailable, const base::CancellationToken& token);

// Described by the catalog's record of the upstream model (else the
// endpoint's own name) under "databricks".
provider_types::ModelInfo model_info_from_endpoint(const DatabricksEndpointInfo& info);

}  // namespace databricks_endpoints

}  // namespace nuvex::providers
