// The model list: the known models narrowed by the project's organisation
// policy on which Vertex AI models may be used.

#include <fmt/format.h>

#include <utility>

#include "base/log.hpp"
#include "net/form_query.hpp"
#include "providers/gcp_vertex_ai/provider.hpp"

namespace nuvex::providers::gcp_vertex_ai {

namespace {

namespace log = base::log;

constexpr const char* kConstraint = "constraints/vertexai.allowedModels";

std::string_view strip_suffixes(std::string_view id) {
  while (id.ends_with(":predict")) id.remove_suffix(8);
  while (id.ends_with(":*")) id.remove_suffix(2);
  return id;
}

}  // namespace

bool is_model_allowed(std::string_view model, const std::vector<std::string>& allowed_values) {
  std::string_view publisher;
  if (model.starts_with("claude-")) {
    publisher = "anthropic";
  } else if (model.starts_with("gemini-")) {
    publisher = "google";
  } else {
    return true;
  }
  const std::string whole_publisher = fmt::format("publishers/{}/models/*", publisher);
  constexpr std::string_view kModels = "/models/";
  for (const std::string_view value : allowed_values) {
    if (value.find(whole_publisher) != std::string_view::npos) return true;
    const auto at = value.find(kModels);
    if (at == std::string_view::npos) continue;
    std::string_view id = value.substr(at + kModels.size());
    if (const auto next = id.find(kModels); next != std::string_view::npos) id = id.substr(0, next);
    id = strip_suffixes(id);
    if (id == model) return true;
    if (model.size() > id.size() && model.starts_with(id) && model[id.size()] == '@') return true;
  }
  return false;
}

std::vector<std::string> GcpVertexAIProvider::filter_by_org_policy(std::vector<std::string> models,
                                                                   const base::CancellationToken& token) const {
  auto header = get_auth_header(token);
  if (!header) {
    log::debug("Could not get auth header for org policy check, returning all models");
    return models;
  }
  net::HttpRequest request{
      .method = "POST",
      .url = fmt::format("{}/v1/projects/{}:getEffectiveOrgPolicy", settings_.resource_manager_host,
                         net::percent_encode(settings_.project_id)),
      .headers = {{"Authorization", *header}, {"Content-Type", "application/json"}},
      .body = base::to_compact(base::Json{{"constraint", kConstraint}}),
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout),
      .connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout)};
  auto reply = client_.send(request, token);
  if (!reply) {
    log::debug(fmt::format("Failed to fetch org policy: {}, returning all models", reply.error().message()));
    return models;
  }
  auto json = base::parse_json(reply->body);
  if (!json) {
    log::debug(fmt::format("Failed to parse org policy response: {}, returning all models", json.error().message()));
    return models;
  }
  std::vector<std::string> allowed;
  if (json->is_object()) {
    auto policy = json->find("listPolicy");
    if (policy != json->end() && policy->is_object()) {
      auto values = policy->find("allowedValues");
      if (values != policy->end() && values->is_array()) {
        for (const auto& value : *values) {
          if (value.is_string()) allowed.push_back(value.get<std::string>());
        }
      }
    }
  }
  if (allowed.empty()) return models;
  std::vector<std::string> kept;
  for (auto& model : models) {
    if (is_model_allowed(model, allowed)) kept.push_back(std::move(model));
  }
  return kept;
}

provider_types::ProviderResult<std::vector<std::string>> GcpVertexAIProvider::fetch_supported_models(
    const base::CancellationToken& token) const {
  return filter_by_org_policy(known_models(), token);
}

}  // namespace nuvex::providers::gcp_vertex_ai
