#include "acp/sessions/config_options.hpp"

#include <string>
#include <utility>
#include <variant>

#include "acp/response_builder.hpp"
#include "acp/session_table.hpp"
#include "acp/sessions/modes.hpp"
#include "base/log.hpp"
#include "provider_types/provider_error.hpp"
#include "providers/init/create.hpp"
#include "providers/model_setup.hpp"
#include "store/config/config.hpp"

namespace nuvex::acp {

namespace {

constexpr std::string_view kDefaultProviderChoice = "nuvex";

bool refused_as_invalid_value(const base::Error& error) {
  for (const auto& link : error.chain()) {
    if (!link.type || *link.type != typeid(provider_types::ProviderError)) continue;
    if (static_cast<const provider_types::ProviderError*>(link.payload.get())->kind() ==
        provider_types::ProviderError::Kind::InvalidValue)
      return true;
  }
  return false;
}

std::string error_text(const jsonrpc::ErrorObject& error) { return base::to_compact(jsonrpc::to_json(error)); }

}  // namespace

jsonrpc::ErrorObject thinking_effort_error(const base::Error& error) {
  std::string data = "Failed to update thinking effort: " + error.full_message();
  if (refused_as_invalid_value(error)) return invalid_params_with_data(std::move(data));
  return internal_error_with_data(std::move(data));
}

acp_sdk::SessionNotification config_option_notification(const std::string& session_id,
                                                        std::vector<acp_sdk::SessionConfigOption> options) {
  return acp_sdk::SessionNotification{session_id, acp_sdk::ConfigOptionUpdate{std::move(options), std::nullopt},
                                      std::nullopt};
}

AcpResult<acp_sdk::SetSessionConfigOptionResponse> set_config_option(
    const MethodContext& ctx, SessionTable& table, const acp_sdk::SetSessionConfigOptionRequest& request,
    const acp_sdk::ClientConnection& connection, const base::CancellationToken& token) {
  // Refused before anything is looked up: no option here takes a boolean.
  const auto* value = std::get_if<std::string>(&request.value);
  if (!value) return std::unexpected(invalid_params_with_data("Expected a value ID"));

  const std::string& option = request.config_id;
  const std::string& session_id = request.session_id;
  AcpResult<void> applied;
  if (option == "provider") {
    // Credentials saved just before this request must be seen by the new
    // provider.
    config::Config::global().invalidate_secrets_cache();
    applied = update_provider(table, session_id, *value, token);
  } else if (option == "mode") {
    applied = set_session_mode(table, session_id, *value, token);
  } else if (option == "model") {
    applied = set_model(table, session_id, *value, token);
  } else if (option == "thinking_effort") {
    applied = set_thinking_effort(table, session_id, *value, token);
  } else {
    return std::unexpected(invalid_params_with_data("Unsupported config option: " + option));
  }
  if (!applied) return std::unexpected(std::move(applied).error());

  // The change stays in force whatever happens from here on.
  auto options = build_config_update(ctx, table, session_id, token);
  if (!options) {
    base::log::warn("failed to build config update after config change",
                    {{"session_id", session_id}, {"option", option}, {"error", error_text(options.error())}});
    return std::unexpected(std::move(options).error());
  }
  if (auto sent = connection.session_update(config_option_notification(session_id, *options)); !sent)
    return std::unexpected(internal_error_with_data("Failed to send the config option update"));
  return acp_sdk::SetSessionConfigOptionResponse{std::move(*options), std::nullopt};
}

AcpResult<void> set_model(SessionTable& table, std::string_view session_id, std::string_view model_id,
                          const base::CancellationToken& token) {
  auto agent = NUVEX_TRY(table.get_session_agent(session_id, token));
  auto provider = NUVEX_TRY(internal_err_ctx(agent->get_provider(), "Failed to get provider"));
  const std::string provider_name = provider->get_name();
  auto current =
      NUVEX_TRY(internal_err_ctx(agent->model_config_for_session(session_id), "Failed to resolve model config"));
  // Any model id is taken as given: only building its configuration or its
  // provider can refuse it.
  auto next = NUVEX_TRY(invalid_params_err_ctx(
      providers::model_config_from_user_config_with_session_settings(provider_name, model_id, &current),
      "Invalid model config"));
  NUVEX_TRY(internal_err_ctx(agent->recreate_provider_for_session(session_id, provider_name, std::move(next)),
                             "Failed to recreate provider"));
  table.subscribe_thinking_effort_updates(std::string(session_id), agent);
  return {};
}

AcpResult<void> update_provider(SessionTable& table, std::string_view session_id, std::string_view provider_id,
                                const base::CancellationToken& token) {
  auto agent = NUVEX_TRY(table.get_session_agent(session_id, token));
  auto provider = NUVEX_TRY(internal_err_ctx(agent->get_provider(), "Failed to get provider"));
  const std::string current_provider = provider->get_name();
  auto current =
      NUVEX_TRY(internal_err_ctx(agent->model_config_for_session(session_id), "Failed to resolve model config"));

  std::string target;
  std::string model;
  if (provider_id == kDefaultProviderChoice) {
    // The configured default model, even when the default provider is the
    // one the session already has.
    const auto& config = config::Config::global();
    target = NUVEX_TRY(internal_err_ctx(config.get_nuvex_provider(), "Failed to resolve default provider from config"));
    model = NUVEX_TRY(internal_err_ctx(config.get_nuvex_model(), "Failed to resolve default model from config"));
  } else {
    target = std::string(provider_id);
    if (target == current_provider) {
      model = current.model_name;
    } else if (auto entry = providers::init::get_from_registry(target)) {
      model = entry->metadata.default_model;
    } else {
      // An unknown provider is refused further on, by the configuration or
      // the creation of its provider.
      model = "current";
    }
  }

  auto next = NUVEX_TRY(invalid_params_err_ctx(
      providers::model_config_from_user_config_with_session_settings(target, model, &current), "Invalid model config"));
  NUVEX_TRY(internal_err_ctx(agent->recreate_provider_for_session(session_id, target, std::move(next)),
                             "Failed to recreate provider"));
  table.subscribe_thinking_effort_updates(std::string(session_id), agent);
  return {};
}

AcpResult<void> set_thinking_effort(SessionTable& table, std::string_view session_id, std::string_view value,
                                    const base::CancellationToken& token) {
  auto agent = NUVEX_TRY(table.get_session_agent(session_id, token));
  if (auto changed = agent->update_thinking_effort(session_id, value); !changed)
    return std::unexpected(thinking_effort_error(changed.error()));
  return {};
}

AcpResult<std::vector<acp_sdk::SessionConfigOption>> build_config_update(const MethodContext& ctx, SessionTable& table,
                                                                         std::string_view session_id,
                                                                         const base::CancellationToken& token) {
  auto session = NUVEX_TRY(internal_err(ctx.session_manager->get_session(session_id, false, token)));
  auto agent = NUVEX_TRY(table.get_session_agent(session_id, token));
  auto provider = NUVEX_TRY(internal_err_ctx(agent->get_provider(), "Failed to get provider"));
  auto model_config =
      NUVEX_TRY(internal_err_ctx(agent->model_config_for_session(session_id), "Failed to resolve model config"));
  const auto mode = agent->nuvex_mode();

  const std::string provider_id = provider->get_name();
  std::optional<inventory::ProviderInventoryEntry> entry;
  if (ctx.provider_inventory) entry = NUVEX_TRY(internal_err(ctx.provider_inventory->entry_for_provider(provider_id)));
  if (!entry) return std::unexpected(internal_error_with_data("Unknown provider inventory: " + provider_id));

  auto models = response_builder::build_model_state(model_config.model_name, *entry);
  auto modes = NUVEX_TRY(response_builder::build_mode_state(mode));
  auto providers = response_builder::build_provider_options(session.provider_name);
  return response_builder::build_config_options(modes, models, model_config,
                                                session.provider_name.value_or(std::string(kDefaultProviderChoice)),
                                                providers, provider->thinking_effort_support());
}

}  // namespace nuvex::acp
