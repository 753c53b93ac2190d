#include "core/session/model_config.hpp"

#include "core/session/session_manager.hpp"
#include "providers/model_setup.hpp"
#include "store/config/config.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::session {

base::Result<provider_types::ModelConfig> configured_model_config() {
  const auto& settings = config::Config::global();
  auto provider = config::providers::get_active_provider(settings);
  if (!provider) return base::fail("missing provider");
  auto model = config::providers::get_active_model(settings);
  if (!model) return base::fail("missing model");
  // With the catalog's limits and vision support, except for providers whose
  // model names are deployment names.
  return providers::model_config_from_user_config(*provider, *model);
}

base::Result<provider_types::ModelConfig> model_config_of(const Session* session) {
  if (session && session->model_config) return *session->model_config;
  return configured_model_config();
}

base::Result<provider_types::ModelConfig> model_config_of(const SessionManager& sessions, std::string_view session_id,
                                                          const base::CancellationToken& token) {
  if (session_id.empty()) return configured_model_config();
  auto session = sessions.get_session(session_id, false, token);
  return model_config_of(session ? &*session : nullptr);
}

}  // namespace nuvex::session
