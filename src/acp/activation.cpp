#include "acp/activation.hpp"

#include <system_error>
#include <utility>

#include "acp/extensions.hpp"
#include "acp/fs/acp_tools.hpp"
#include "acp/response_builder.hpp"
#include "acp/session_names.hpp"
#include "acp/session_table.hpp"
#include "acp_sdk/errors.hpp"
#include "base/log.hpp"
#include "base/task_pool.hpp"
#include "base/watch.hpp"
#include "core/context_limit/context_limit.hpp"
#include "core/inventory/refresh.hpp"
#include "providers/model_setup.hpp"
#include "store/config/config.hpp"

namespace nuvex::acp {

namespace {

// Routes the developer tools through the client's own file and terminal
// methods when it offers them; on every activation, so a cached agent gets
// this connection's client. Never fails.
void apply_acp_extension_overrides(const std::shared_ptr<agents::Agent>& agent,
                                   const acp_sdk::ClientConnection& connection, const session::Session& session,
                                   fs::ClientToolCapabilities capabilities, bool login_path_probe) {
  if (agent) fs::install_acp_tools(*agent, connection, session.id, capabilities, login_path_probe);
}

}  // namespace

bool is_auth_required(const base::Error& error) { return provider_types::is_auth_required(error); }

jsonrpc::ErrorObject agent_creation_error(const base::Error& error, std::string_view context) {
  if (is_auth_required(error)) return acp_sdk::auth_required();
  return internal_error_with_data(detail::with_context(context, failure_text(error)));
}

AcpResult<void> validate_absolute_cwd(const std::filesystem::path& cwd) {
  if (!cwd.is_absolute()) return std::unexpected(invalid_params_with_data("cwd must be an absolute path"));
  std::error_code ec;
  if (!std::filesystem::is_directory(cwd, ec))
    return std::unexpected(invalid_params_with_data("invalid directory path"));
  return {};
}

AcpResult<ProviderAndModel> resolve_default_provider_model_config() {
  const auto& config = config::Config::global();
  auto provider = NUVEX_TRY(internal_err_ctx(config.get_nuvex_provider(), "Failed to resolve provider"));
  auto model = NUVEX_TRY(internal_err_ctx(config.get_nuvex_model(), "Failed to resolve model"));
  auto model_config =
      NUVEX_TRY(internal_err_ctx(providers::model_config_from_user_config(provider, model), "Failed to resolve model"));
  return ProviderAndModel{std::move(provider), std::move(model_config)};
}

void resume_saved_provider_session(const provider_types::Provider& provider,
                                   const std::optional<conversation::Conversation>& conversation,
                                   const base::CancellationToken& token) {
  if (!conversation || conversation->messages().empty()) return;
  const auto& messages = conversation->messages();
  const conversation::InferenceMetadata* inference = nullptr;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->metadata.inference) {
      inference = &*it->metadata.inference;
      break;
    }
  }
  if (!inference || !inference->provider_session_id) return;
  const std::string name = provider.get_name();
  if (inference->provider != name) return;
  if (auto resumed = provider.resume(*inference->provider_session_id, token); !resumed) {
    base::log::warn("Could not resume provider session during ACP session setup",
                    {{"provider", name}, {"error", failure_text(resumed.error())}});
  }
}

void spawn_provider_inventory_refresh(const MethodContext& ctx, const session::Session& session,
                                      const std::shared_ptr<agents::Agent>& agent) {
  if (!session.provider_name || !ctx.provider_inventory || !agent) return;
  base::spawn([provider_name = *session.provider_name, session_id = session.id, service = ctx.provider_inventory,
               agent] {
    // Every session start asks; only the model list's age and setup matter
    // here, so the list itself is not read.
    auto state = service->refresh_state(provider_name);
    if (!state) {
      base::log::warn("failed to look up provider inventory entry",
                      {{"provider", provider_name}, {"error", state.error().full_message()}});
      return;
    }
    if (!*state || !(*state)->configured || !(*state)->supports_refresh) return;
    if ((*state)->last_updated_at &&
        std::chrono::system_clock::now() - *(*state)->last_updated_at <= kInventoryStaleAfter)
      return;
    auto provider = agent->get_provider();
    if (!provider) {
      base::log::warn("agent has no provider available for inventory refresh",
                      {{"provider", provider_name}, {"session", session_id}, {"error", provider.error().message()}});
      return;
    }
    // A refresh of this key under way (another session's) is this one's.
    if ((*state)->refreshing) return;
    inventory::run_refresh_with_provider(*service, provider_name, *provider, "session init");
  }).detach();
}

AcpResult<session::ExtensionData> build_enabled_extensions_data(
    const MethodContext& ctx, const config::Config& config, const session::Session& session,
    const std::vector<acp_sdk::McpServer>& mcp_servers,
    const std::optional<std::vector<protocol_types::NuvexExtension>>& requested,
    const std::optional<std::vector<config::ExtensionConfig>>& recipe_extensions) {
  return build_enabled_extensions_data(ctx.builtins, config, session, mcp_servers, requested, recipe_extensions,
                                       extensions::nuvex_extensions_to_configs);
}

// ---- SessionTable: activation ----

AcpResult<std::shared_ptr<agents::Agent>> SessionTable::get_session_agent(std::string_view session_id,
                                                                          const base::CancellationToken& token) {
  if (is_session_closed(session_id)) return std::unexpected(session_not_found(session_id));
  if (auto entry = find_acp_session(session_id)) return entry->agent;
  auto connection = connection_->client_connection();
  if (!connection || !context_->session_manager) return std::unexpected(session_not_found(session_id));
  auto session = context_->session_manager->get_session(session_id, false, token);
  if (!session) return std::unexpected(session_not_found(session_id));
  auto prepared = NUVEX_TRY(activate_acp_session(*connection, *session));
  return std::move(prepared.agent);
}

AcpResult<session::Session> SessionTable::prepare_session_for_activation(
    const session::Session& session, const std::filesystem::path& working_dir,
    const std::vector<acp_sdk::McpServer>& mcp_servers, bool include_messages, const base::CancellationToken& token) {
  auto update = context_->session_manager->update(session.id);
  bool changed = false;
  if (session.working_dir != working_dir) {
    update = std::move(update).working_dir(working_dir);
    changed = true;
  }
  if (!session.provider_name || !session.model_config) {
    auto resolved = NUVEX_TRY(resolve_default_provider_model_config());
    update =
        std::move(update).provider_name(std::move(resolved.provider)).model_config(std::move(resolved.model_config));
    changed = true;
  }
  if (!mcp_servers.empty()) {
    auto state = session::EnabledExtensionsState::from_extension_data(session.extension_data);
    std::vector<config::ExtensionConfig> extensions = state ? std::move(state->extensions) : decltype(extensions){};
    NUVEX_TRY(add_mcp_servers(extensions, mcp_servers));
    auto data = NUVEX_TRY(enabled_extensions_data(session, extensions));
    update = std::move(update).extension_data(std::move(data));
    changed = true;
  }
  if (!changed) return session;
  NUVEX_TRY(internal_err_ctx(std::move(update).apply(token), "Failed to update session"));
  // An agent built on the old settings must not serve the new ones.
  if (context_->agent_manager) context_->agent_manager->remove_session_if_loaded(session.id);
  return internal_err_ctx(context_->session_manager->get_session(session.id, include_messages, token),
                          "Failed to reload session");
}

AcpResult<AgentPreparation> SessionTable::prepare_acp_session_agent(const acp_sdk::ClientConnection& connection,
                                                                    const session::Session& session, bool fresh) {
  execution::RuntimeContext context;
  if (fresh) context.stored_session.emplace(session);
  context.host_info = connection_->client_mcp_host_info();
  if (connection_->use_login_shell_path_declared()) context.use_login_shell_path = connection_->use_login_shell_path();
  if (!context_->disable_session_naming) context.session_name_sender = connection_->session_name_sender(connection);
  if (!context_->agent_manager)
    return std::unexpected(internal_error_with_data("Failed to create agent: no agent manager"));
  auto got = context_->agent_manager->get_or_create_agent_with_runtime_context(session.id, std::move(context));
  if (!got) return std::unexpected(agent_creation_error(got.error(), "Failed to create agent"));
  const auto fs_capabilities = connection_->client_fs_capabilities().value_or(acp_sdk::FileSystemCapabilities{});
  apply_acp_extension_overrides(
      got->agent, connection, session,
      {fs_capabilities.read_text_file, fs_capabilities.write_text_file, connection_->client_terminal()},
      connection_->use_login_shell_path());
  spawn_provider_inventory_refresh(*context_, session, got->agent);
  return AgentPreparation{std::move(got->agent), std::move(got->extension_results)};
}

AcpResult<AgentPreparation> SessionTable::activate_acp_session(const acp_sdk::ClientConnection& connection,
                                                               const session::Session& session, bool fresh) {
  auto prepared = NUVEX_TRY(prepare_acp_session_agent(connection, session, fresh));
  register_acp_session_agent(session.id, prepared.agent);
  return prepared;
}

void SessionTable::register_acp_session_agent(const std::string& session_id,
                                              const std::shared_ptr<agents::Agent>& agent) {
  register_acp_session(session_id, NuvexAcpSession{agent});
  subscribe_thinking_effort_updates(session_id, agent);
}

void SessionTable::subscribe_thinking_effort_updates(const std::string& session_id,
                                                     const std::shared_ptr<agents::Agent>& agent) {
  if (!agent) return;
  auto provider = agent->get_provider();
  if (!provider || !*provider) return;
  auto watch = (*provider)->subscribe_thinking_effort_support();
  if (!watch) return;
  connection_->note_thinking_effort_subscription();
  // The task keeps only the watch and a sender: it ends when the provider
  // drops its end or when the queue's forwarder is gone.
  base::spawn([session_id, watch = std::move(*watch), sender = connection_->thinking_effort_sender()]() mutable {
    while (watch.changed()) {
      if (!sender.send(session_id)) return;
    }
  }).detach();
}

AcpResult<session::Session> SessionTable::reload_session(std::string_view session_id,
                                                         const base::CancellationToken& token) {
  return internal_err_ctx(context_->session_manager->get_session(session_id, false, token), "Failed to reload session");
}

}  // namespace nuvex::acp
