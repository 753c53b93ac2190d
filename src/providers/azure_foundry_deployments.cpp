#include "providers/azure_foundry_deployments.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/ascii.hpp"
#include "base/record_codec.hpp"
#include "net/url.hpp"
#include "provider_types/canonical/canonical.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/model_families.hpp"
#include "providers/http_status.hpp"
#include "providers/replies/reply_records.hpp"

namespace nuvex::providers::azure_foundry {

namespace {

using base::Json;
using provider_types::ProviderError;
using provider_types::ProviderResult;

constexpr const char* kName = "azure_foundry";
constexpr auto kFresh = std::chrono::seconds(60);
constexpr auto kRefreshBound = std::chrono::seconds(5);

namespace codec = base::codec;

// One page of the project's deployment list.
struct Deployment {
  Loose<std::string> name;
  Loose<std::string> modelName;
  Loose<std::string> modelPublisher;
};
struct DeploymentList {
  Loose<std::vector<Loose<Deployment>>> value;
  Loose<std::string> nextLink;
};
constexpr auto kDeployment =
    codec::record<Deployment>("Deployment", codec::defaulted("name", &Deployment::name),
                              codec::defaulted("modelName", &Deployment::modelName),
                              codec::defaulted("modelPublisher", &Deployment::modelPublisher))
        .objects_only();
constexpr auto kDeploymentList =
    codec::record<DeploymentList>("DeploymentList", codec::defaulted("value", &DeploymentList::value),
                                  codec::defaulted("nextLink", &DeploymentList::nextLink))
        .objects_only();
base::Result<Deployment> from_json(Json& v, base::Tag<Deployment>) { return codec::read(kDeployment, v); }
base::Result<DeploymentList> from_json(Json& v, base::Tag<DeploymentList>) { return codec::read(kDeploymentList, v); }

// Scheme, host and port with the scheme's default filled in.
std::optional<std::tuple<std::string, std::string, std::string>> origin_of(std::string_view url) {
  auto parsed = net::Url::parse(url);
  if (!parsed || !parsed->host()) return std::nullopt;
  return std::tuple{parsed->scheme(), base::ascii_lower(*parsed->host()), parsed->port_or_default().value_or("")};
}

ProviderError listing_error(std::string_view why) {
  return ProviderError::request_failed(std::string("Azure Foundry deployment listing ") + std::string(why));
}

}  // namespace

ModelPublisher publisher_from_azure(std::string_view publisher) {
  const std::string lower = base::ascii_lower(publisher);
  if (lower == "openai") return ModelPublisher::OpenAi;
  if (lower == "anthropic") return ModelPublisher::Anthropic;
  return ModelPublisher::Other;
}

ModelPublisher publisher_from_model_name(std::string_view model_name) {
  const std::string lower = base::ascii_lower(model_name);
  if (lower.starts_with("claude")) return ModelPublisher::Anthropic;
  if (provider_types::is_openai_responses_model(lower)) return ModelPublisher::OpenAi;
  return ModelPublisher::Other;
}

std::string with_api_version(std::string_view url, const std::optional<std::string>& version) {
  std::string out(url);
  if (!version || out.find("api-version=") != std::string::npos) return out;
  out += out.find('?') != std::string::npos ? '&' : '?';
  out += "api-version=";
  out += *version;
  return out;
}

DeploymentPage parse_deployment_page(const Json& page) {
  DeploymentPage out;
  auto list = read_loose<DeploymentList>(page);
  if (!list) return out;
  if (list->value) {
    for (auto& element : *list->value) {
      if (!element || !element->name) continue;
      DeploymentMetadata meta{element->modelName ? *element->modelName : *element->name, ModelPublisher::Other};
      meta.publisher = element->modelPublisher ? publisher_from_azure(*element->modelPublisher)
                                               : publisher_from_model_name(meta.model_name);
      out.entries.emplace_back(std::move(*element->name), std::move(meta));
    }
  }
  if (list->nextLink) out.next_link = std::move(*list->nextLink);
  return out;
}

ProviderResult<DeploymentListing> fetch_deployments(const ApiClient& management,
                                                    const std::optional<std::string>& api_version,
                                                    const base::CancellationToken& token) {
  const std::string version = api_version.value_or("v1");
  const auto home = origin_of(management.base_url());
  DeploymentListing listing;
  std::set<std::string> seen;
  std::optional<std::string> next = "deployments?api-version=" + version;
  std::size_t pages = 0;
  while (next) {
    // The key goes wherever a page points: only this endpoint, only once.
    auto absolute = management.build_url(*next);
    if (!absolute) return std::unexpected(ProviderError::from_error(absolute.error()));
    if (!home || origin_of(*absolute) != home) return std::unexpected(listing_error("left the endpoint"));
    if (!seen.insert(*absolute).second) return std::unexpected(listing_error("repeated a page link"));
    if (++pages > kMaxDeploymentPages) return std::unexpected(listing_error("exceeded 100 pages"));
    auto sent = management.request(*next).response_get(token);
    if (!sent) return std::unexpected(ProviderError::from_error(sent.error()));
    auto page = NUVEX_TRY(handle_response(std::move(*sent), token));
    auto parsed = parse_deployment_page(page);
    for (auto& [name, meta] : parsed.entries) {
      listing.names.push_back(name);
      listing.deployments.insert_or_assign(std::move(name), std::move(meta));
    }
    next.reset();
    if (parsed.next_link) next = with_api_version(*parsed.next_link, version);
  }
  std::sort(listing.names.begin(), listing.names.end());
  listing.names.erase(std::unique(listing.names.begin(), listing.names.end()), listing.names.end());
  return listing;
}

provider_types::ModelInfo model_info_for_deployment(std::string_view deployment, std::string_view model_name) {
  std::vector<std::string> candidates{std::string(model_name), base::ascii_lower(model_name)};
  if (auto split = provider_types::extract_reasoning_effort(model_name); split.effort) {
    candidates.push_back(split.base);
    candidates.push_back(base::ascii_lower(split.base));
  }
  std::shared_ptr<const canonical::CanonicalModel> entry;
  for (const auto& candidate : candidates) {
    if ((entry = canonical::maybe_get_canonical_model(kName, candidate))) break;
  }
  provider_types::ModelInfo info;
  info.name = std::string(deployment);
  info.resolved_model = std::string(model_name);
  if (entry) info.context_limit = static_cast<std::size_t>(entry->limit.context);
  if (entry && entry->reasoning) {
    info.reasoning = *entry->reasoning;
  } else {
    info.reasoning = provider_types::ModelConfig(std::string(model_name)).is_reasoning_model();
  }
  return info;
}

base::Result<ApiClient> configured_client(std::string base_url, AuthMethod auth,
                                          std::optional<provider_types::TlsConfig> tls, RequestFunction hook) {
  const bool key_header = std::holds_alternative<AuthMethod::ApiKey>(auth.value);
  auto client = NUVEX_TRY(ApiClient::with_timeout_and_tls(std::move(base_url), std::move(auth), kDefaultApiTimeout,
                                                          std::move(tls)));
  if (key_header) client = NUVEX_TRY(std::move(client).with_same_origin_redirects());
  if (hook) client = std::move(client).with_request_builder(std::move(hook));
  return client;
}

std::optional<DeploymentMetadata> DeploymentCache::deployment_for(
    std::string_view name, bool retry_failed,
    const std::function<ProviderResult<DeploymentListing>(const base::CancellationToken&)>& refresh,
    const base::CancellationToken& token) {
  const auto find = [&](const std::unordered_map<std::string, DeploymentMetadata>& map)
      -> std::optional<DeploymentMetadata> {
    auto it = map.find(std::string(name));
    if (it == map.end()) return std::nullopt;
    return it->second;
  };
  {
    std::lock_guard lock(mutex_);
    if (state_.fetched_at &&
        std::chrono::duration_cast<std::chrono::seconds>(clock_() - *state_.fetched_at) < kFresh &&
        !(retry_failed && state_.last_refresh_failed)) {
      return find(state_.deployments);
    }
  }
  const base::CancellationToken bounded = token.child_with_deadline(base::Clock::now() + kRefreshBound);
  State fresh;
  if (auto listing = refresh(bounded)) {
    fresh.deployments = std::move(listing->deployments);
  } else {
    fresh.last_refresh_failed = true;
  }
  fresh.fetched_at = clock_();
  auto found = find(fresh.deployments);
  std::lock_guard lock(mutex_);
  state_ = std::move(fresh);
  return found;
}

void DeploymentCache::replace(const DeploymentListing& listing) {
  State fresh;
  fresh.deployments = listing.deployments;
  fresh.fetched_at = clock_();
  std::lock_guard lock(mutex_);
  state_ = std::move(fresh);
}

RouteChoice choose_route(std::string request_model, const std::optional<DeploymentMetadata>& deployment,
                         bool has_responses) {
  RouteChoice out;
  out.underlying_model = deployment ? deployment->model_name : request_model;
  const ModelPublisher publisher = deployment ? deployment->publisher : publisher_from_model_name(request_model);
  out.request_model = std::move(request_model);
  if (!has_responses) {
    out.route = FoundryRoute::ChatCompletions;
  } else if (publisher == ModelPublisher::Anthropic) {
    out.route = FoundryRoute::AnthropicMessages;
  } else if (publisher == ModelPublisher::OpenAi && provider_types::is_openai_responses_model(out.underlying_model)) {
    out.route = FoundryRoute::Responses;
  } else {
    out.route = FoundryRoute::ChatCompletions;
  }
  return out;
}

}  // namespace nuvex::providers::azure_foundry
