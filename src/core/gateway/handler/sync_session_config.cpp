#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/execution/manager.hpp"
#include "core/gateway/handler/gateway_handler.hpp"
#include "core/gateway/handler/session_extensions.hpp"
#include "core/session/extension_data.hpp"
#include "core/session/session_manager.hpp"
#include "providers/model_setup.hpp"
#include "store/config/config.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::gateway {

namespace {

std::string_view flag(bool value) { return value ? "true" : "false"; }

}  // namespace

base::Result<bool> GatewayHandler::sync_session_config(const std::string& session_id) {
  const auto& sessions = agent_manager_->sessions();
  if (!sessions) return base::fail("The agent manager has no session store");
  const session::Session stored = NUVEX_TRY(sessions->get_session(session_id, false, {}));

  const auto& settings = config::Config::global();
  const std::optional<std::string> provider = config::providers::get_active_provider(settings);
  const std::optional<std::string> model = config::providers::get_active_model(settings);
  const std::vector<config::ExtensionConfig> extensions = configured_session_extensions(stored.working_dir);
  // A mode setting that is there but cannot be read may have meant an
  // approval mode, and a chat user's tools are not let run unasked on a
  // guess: such a setting counts as approve.
  const conversation::NuvexMode mode = settings.effective_nuvex_mode();

  std::vector<config::ExtensionConfig> stored_extensions;
  if (auto state = session::EnabledExtensionsState::from_extension_data(stored.extension_data))
    stored_extensions = std::move(state->extensions);
  std::optional<std::string> stored_model;
  if (stored.model_config) stored_model = stored.model_config->model_name;

  const bool provider_changed = provider != stored.provider_name;
  const bool model_changed = model != stored_model;
  const bool extensions_changed = extensions != stored_extensions;
  const bool mode_changed = mode != stored.nuvex_mode;
  if (!provider_changed && !model_changed && !extensions_changed && !mode_changed) return false;

  base::log::info("syncing gateway session with current config", {{"session_id", session_id},
                                                                   {"provider_changed", flag(provider_changed)},
                                                                   {"model_changed", flag(model_changed)},
                                                                   {"extensions_changed", flag(extensions_changed)},
                                                                   {"mode_changed", flag(mode_changed)}});
  auto update = sessions->update(session_id);
  if (provider) {
    update = std::move(update).provider_name(*provider);
    if (model) {
      // A model the settings cannot describe leaves the stored one; the
      // provider falls back to its own default when the agent restores it.
      if (auto config = providers::model_config_from_user_config(*provider, *model))
        update = std::move(update).model_config(std::move(*config));
    }
  }
  if (extensions_changed) {
    session::ExtensionData data = stored.extension_data;
    if (auto wrote = session::EnabledExtensionsState(extensions).to_extension_data(data); wrote)
      update = std::move(update).extension_data(std::move(data));
    else
      base::log::warn("failed to update gateway session extensions", {{"error", wrote.error().message()}});
  }
  if (mode_changed) update = std::move(update).nuvex_mode(mode);
  NUVEX_TRY(std::move(update).apply({}));
  return extensions_changed;
}

}  // namespace nuvex::gateway
