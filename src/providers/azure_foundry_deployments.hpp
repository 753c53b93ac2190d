#pragma once

// What the Azure AI Foundry provider knows of an endpoint before it sends a
// request: who publishes the model behind a deployment, the project's
// deployment listing (followed page by page, only on the endpoint itself)
// and the minute-long cache of it, the route a request takes, a
// deployment's model information, and how its clients are made.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/api_client.hpp"

namespace nuvex::providers::azure_foundry {

enum class ModelPublisher { OpenAi, Anthropic, Other };

// "openai" and "anthropic" in any ASCII case; anything else is Other.
ModelPublisher publisher_from_azure(std::string_view publisher);
// A "claude" name is Anthropic, a Responses-API name OpenAI, the rest Other.
ModelPublisher publisher_from_model_name(std::string_view model_name);

struct DeploymentMetadata {
  std::string model_name;
  ModelPublisher publisher = ModelPublisher::Other;
  bool operator==(const DeploymentMetadata&) const = default;
};

struct DeploymentListing {
  // Sorted by byte order, each name once.
  std::vector<std::string> names;
  std::unordered_map<std::string, DeploymentMetadata> deployments;
};

enum class FoundryRoute { ChatCompletions, Responses, AnthropicMessages };

// The URL with "api-version=<version>" added unless it names a version
// already; the version as given, unescaped.
std::string with_api_version(std::string_view url, const std::optional<std::string>& version);

struct DeploymentPage {
  std::vector<std::pair<std::string, DeploymentMetadata>> entries;
  std::optional<std::string> next_link;
};
// One listing page: elements of "value" without a text "name" are skipped.
DeploymentPage parse_deployment_page(const base::Json& page);

// At most this many pages are read for one listing.
inline constexpr std::size_t kMaxDeploymentPages = 100;

// Every page of a project's listing through `management`, whose base URL is
// the endpoint. A next link is followed only to the endpoint's own scheme,
// host and port, never twice.
provider_types::ProviderResult<DeploymentListing> fetch_deployments(const ApiClient& management,
                                                                    const std::optional<std::string>& api_version,
                                                                    const base::CancellationToken& token);

// The catalog's entry for `model_name` as named, lower-cased, and without a
// reasoning-effort suffix; its limit and reasoning flag, else the name's own
// reasoning test.
provider_types::ModelInfo model_info_for_deployment(std::string_view deployment, std::string_view model_name);

// A client with a 600 s time-out; a key header keeps redirects on the base
// URL's origin; `hook` replaces any request hook.
base::Result<ApiClient> configured_client(std::string base_url, AuthMethod auth,
                                          std::optional<provider_types::TlsConfig> tls, RequestFunction hook);

using Clock = std::function<base::Clock::time_point()>;

// The last listing of one provider, fresh for 60 seconds; the lock is held
// only to read or replace it, never across a request.
class DeploymentCache {
 public:
  explicit DeploymentCache(Clock clock = {}) : clock_(clock ? std::move(clock) : Clock(&base::Clock::now)) {}

  // The cached entry of `name` while fresh (and, with `retry_failed`, not a
  // failed refresh); else `refresh` is run (bounded by 5 s) and its result,
  // failures as an empty listing, replaces the cache. Never fails.
  std::optional<DeploymentMetadata> deployment_for(
      std::string_view name, bool retry_failed,
      const std::function<provider_types::ProviderResult<DeploymentListing>(const base::CancellationToken&)>& refresh,
      const base::CancellationToken& token);
  // A listing made elsewhere, as a successful refresh.
  void replace(const DeploymentListing& listing);

 private:
  struct State {
    std::optional<base::Clock::time_point> fetched_at;
    std::unordered_map<std::string, DeploymentMetadata> deployments;
    bool last_refresh_failed = false;
  };

  Clock clock_;
  std::mutex mutex_;
  State state_;
};

// The route of a request and the names it goes by.
struct RouteChoice {
  FoundryRoute route = FoundryRoute::ChatCompletions;
  // The deployment, sent as "model".
  std::string request_model;
  // The model the deployment serves: the model-dependent choices and usage.
  std::string underlying_model;
};
RouteChoice choose_route(std::string request_model, const std::optional<DeploymentMetadata>& deployment,
                         bool has_responses);

}  // namespace nuvex::providers::azure_foundry
