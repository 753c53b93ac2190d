#include "core/agents/extension_manager/client_factories.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/session/session_manager.hpp"
#include "providers/model_setup.hpp"
#include "store/config/config.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::agents::extension_manager {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, PlatformExtensionFactory, std::less<>> factories;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void register_platform_extension_factory(std::string key, PlatformExtensionFactory factory) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  r.factories.insert_or_assign(std::move(key), std::move(factory));
}

bool register_platform_extension_factory_if_absent(std::string key, PlatformExtensionFactory factory) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  return r.factories.try_emplace(std::move(key), std::move(factory)).second;
}

std::optional<PlatformExtensionFactory> platform_extension_factory(std::string_view key) {
  auto& r = registry();
  std::shared_lock lk(r.mu);
  auto it = r.factories.find(key);
  if (it == r.factories.end()) return std::nullopt;
  return it->second;
}

mcp::CallToolResult PlatformExtensionContext::result_with_platform_notification(mcp::CallToolResult result,
                                                                                std::string_view extension_name,
                                                                                std::string_view event_type,
                                                                                base::Json params) {
  if (!params.is_object()) params = base::Json::object();
  params["extension"] = std::string(extension_name);
  params["event_type"] = std::string(event_type);
  base::Json notification = base::Json::object();
  notification["method"] = "platform_event";
  notification["params"] = std::move(params);
  if (!result.meta || !result.meta->is_object()) result.meta = base::Json::object();
  (*result.meta)["platform_notification"] = std::move(notification);
  return result;
}

namespace {

// The active provider's and model's settings.
base::Expected<provider_types::ModelConfig, std::string> configured_model_config() {
  const auto& settings = config::Config::global();
  auto provider_name = config::providers::get_active_provider(settings);
  if (!provider_name) return std::unexpected("Could not resolve model config: missing provider");
  auto model_name = config::providers::get_active_model(settings);
  if (!model_name) return std::unexpected("Could not resolve model config: missing model");
  auto base = providers::base_model_config_from_user_config(*provider_name, *model_name);
  if (!base) return std::unexpected("Could not resolve model config: " + base.error().full_message());
  auto materialized = providers::materialize_model_config(*provider_name, std::move(*base));
  if (!materialized) return std::unexpected("Could not resolve model config: " + materialized.error().full_message());
  return std::move(*materialized);
}

}  // namespace

base::Expected<provider_types::ModelConfig, std::string> PlatformExtensionContext::model_config_for_session(
    std::string_view session_id) const {
  if (session_manager) {
    // A session that cannot be read counts as one without stored settings.
    if (auto session = session_manager->get_session_record(session_id, {}); session && session->model_config) {
      return *session->model_config;
    }
  }
  return configured_model_config();
}

base::Expected<provider_types::ModelConfig, std::string> PlatformExtensionContext::model_config_for_call(
    const ToolCallContext& context) const {
  const auto& turn = context.turn;
  if (!turn || turn->session_id != context.session_id) return model_config_for_session(context.session_id);
  if (turn->model_config) return *turn->model_config;
  const config::Config::Pin pin(config::Config::global(), turn->settings);
  return configured_model_config();
}

}  // namespace nuvex::agents::extension_manager
