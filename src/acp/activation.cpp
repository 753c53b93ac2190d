#include "acp/activation.hpp"

#include <system_error>
#include <utility>

#include "acp/agent.hpp"
#include "acp/fs/acp_tools.hpp"
#include "acp/response_builder.hpp"
#include "acp/session_names.hpp"
#include "acp_sdk/errors.hpp"
#include "base/log.hpp"
#include "base/task_pool.hpp"
#include "base/watch.hpp"
#include "core/context_limit/context_limit.hpp"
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

std::string call_error_text(const jsonrpc::CallError& error) {
  switch (error.kind) {
    case jsonrpc::CallError::Kind::Remote: return base::to_compact(jsonrpc::to_json(error.remote));
    case jsonrpc::CallError::Kind::Send: return error.detail;
    case jsonrpc::CallError::Kind::Closed: return "connection closed";
    case jsonrpc::CallError::Kind::Cancelled: return "cancelled";
  }
  return error.detail;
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

// ---- NuvexAcpAgent: activation ----

AcpResult<std::shared_ptr<agents::Agent>> NuvexAcpAgent::get_session_agent(std::string_view session_id,
                                                                           const base::CancellationToken& token) {
  if (is_session_closed(session_id)) return std::unexpected(session_not_found(session_id));
  if (auto entry = find_acp_session(session_id)) return entry->agent;
  auto connection = client_connection();
  if (!connection || !session_manager_) return std::unexpected(session_not_found(session_id));
  auto session = session_manager_->get_session(session_id, false, token);
  if (!session) return std::unexpected(session_not_found(session_id));
  auto prepared = NUVEX_TRY(activate_acp_session(*connection, *session));
  return std::move(prepared.agent);
}

AcpResult<session::Session> NuvexAcpAgent::prepare_session_for_activation(
    const session::Session& session, const std::filesystem::path& working_dir,
    const std::vector<acp_sdk::McpServer>& mcp_servers, bool include_messages, const base::CancellationToken& token) {
  auto update = session_manager_->update(session.id);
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
  if (agent_manager_) agent_manager_->remove_session_if_loaded(session.id);
  return internal_err_ctx(session_manager_->get_session(session.id, include_messages, token),
                          "Failed to reload session");
}

base::Sender<session::SessionNameUpdate> NuvexAcpAgent::session_name_sender(
    const acp_sdk::ClientConnection& connection) {
  std::lock_guard lock(session_names_mu_);
  if (!session_name_sender_) session_name_sender_ = spawn_session_name_update_notifier(connection);
  return *session_name_sender_;
}

AcpResult<NuvexAcpAgent::AgentPreparation> NuvexAcpAgent::prepare_acp_session_agent(
    const acp_sdk::ClientConnection& connection, const session::Session& session, bool fresh) {
  execution::RuntimeContext context;
  if (fresh) context.stored_session.emplace(session);
  context.host_info = client_mcp_host_info();
  if (use_login_shell_path_.is_set()) context.use_login_shell_path = use_login_shell_path();
  if (!disable_session_naming_) context.session_name_sender = session_name_sender(connection);
  if (!agent_manager_) return std::unexpected(internal_error_with_data("Failed to create agent: no agent manager"));
  auto got = agent_manager_->get_or_create_agent_with_runtime_context(session.id, std::move(context));
  if (!got) return std::unexpected(agent_creation_error(got.error(), "Failed to create agent"));
  const auto fs_capabilities = client_fs_capabilities().value_or(acp_sdk::FileSystemCapabilities{});
  apply_acp_extension_overrides(
      got->agent, connection, session,
      {fs_capabilities.read_text_file, fs_capabilities.write_text_file, client_terminal()}, use_login_shell_path());
  spawn_provider_inventory_refresh(session, got->agent);
  return AgentPreparation{std::move(got->agent), std::move(got->extension_results)};
}

AcpResult<NuvexAcpAgent::AgentPreparation> NuvexAcpAgent::activate_acp_session(
    const acp_sdk::ClientConnection& connection, const session::Session& session, bool fresh) {
  auto prepared = NUVEX_TRY(prepare_acp_session_agent(connection, session, fresh));
  register_acp_session_agent(session.id, prepared.agent);
  return prepared;
}

void NuvexAcpAgent::register_acp_session_agent(const std::string& session_id,
                                               const std::shared_ptr<agents::Agent>& agent) {
  register_acp_session(session_id, NuvexAcpSession{agent});
  subscribe_thinking_effort_updates(session_id, agent);
}

void NuvexAcpAgent::subscribe_thinking_effort_updates(const std::string& session_id,
                                                      const std::shared_ptr<agents::Agent>& agent) {
  if (!agent) return;
  auto provider = agent->get_provider();
  if (!provider || !*provider) return;
  auto watch = (*provider)->subscribe_thinking_effort_support();
  if (!watch) return;
  {
    std::lock_guard lock(thinking_effort_mu_);
    thinking_effort_subscribed_ = true;
    start_thinking_effort_forwarder_locked();
  }
  // The task keeps only the watch and a sender: it ends when the provider
  // drops its end or when the queue's forwarder is gone.
  base::spawn([session_id, watch = std::move(*watch), sender = thinking_effort_sender_]() mutable {
    while (watch.changed()) {
      if (!sender.send(session_id)) return;
    }
  }).detach();
}

AcpResult<session::Session> NuvexAcpAgent::reload_session(std::string_view session_id,
                                                          const base::CancellationToken& token) {
  return internal_err_ctx(session_manager_->get_session(session_id, false, token), "Failed to reload session");
}

AcpResult<NuvexAcpAgent::SessionSetupData> NuvexAcpAgent::prepare_session_setup_by_id(
    std::string_view session_id, const base::CancellationToken& token) {
  std::optional<SessionSetupData> last;
  for (int pass = 0; pass < kSetupPasses; ++pass) {
    // Only an agent built during this pass writes the row between the two
    // reads; one already serving the session was built on what is stored.
    // The read whose row the pass keeps brings the usage totals with it.
    const bool builds_agent = !find_acp_session(session_id);
    std::optional<session::SessionUsageTotals> totals;
    session::Session first;
    if (builds_agent) {
      first = NUVEX_TRY(internal_err_ctx(session_manager_->get_session(session_id, false, token),
                                         "Failed to load session for setup notifications"));
    } else {
      auto read = NUVEX_TRY(internal_err_ctx(session_manager_->get_session_with_usage_totals(session_id, token),
                                             "Failed to load session for setup notifications"));
      first = std::move(read.session);
      totals = std::move(read.usage_totals);
    }
    if (!first.model_config) return std::unexpected(internal_error_with_data("Session has no model"));
    const std::string model_name = first.model_config->model_name;
    auto agent = NUVEX_TRY(get_session_agent(session_id, token));
    auto provider = NUVEX_TRY(internal_err_ctx(agent->get_provider(), "Failed to resolve session provider"));
    auto limit = NUVEX_TRY(internal_err_ctx(context_limit::get_context_limit(*provider, model_name, token),
                                            "Failed to resolve context limit"));
    std::optional<session::Session> reread;
    if (builds_agent) {
      auto read = NUVEX_TRY(internal_err_ctx(session_manager_->get_session_with_usage_totals(session_id, token),
                                             "Failed to refresh session for setup notifications"));
      reread = std::move(read.session);
      totals = std::move(read.usage_totals);
    }
    const session::Session& second = reread ? *reread : first;
    auto provider_again = NUVEX_TRY(internal_err_ctx(agent->get_provider(), "Failed to refresh session provider"));

    // Building the agent may store its provider settings in between; such a
    // pass reads two different rows and is repeated.
    const bool consistent = provider_again == provider && first.provider_name &&
                            provider->get_name() == *first.provider_name &&
                            first.provider_name == second.provider_name && second.model_config &&
                            second.model_config->model_name == model_name;
    last = SessionSetupData{reread ? std::move(*reread) : std::move(first), std::move(totals), limit};
    if (consistent) break;
    if (pass + 1 == kSetupPasses) {
      base::log::warn("Session setup did not settle after 3 passes", {{"session_id", std::string(session_id)}});
    }
  }
  return std::move(*last);
}

void NuvexAcpAgent::send_setup_notifications_after_reply(const acp_sdk::ClientConnection& connection,
                                                         const std::string& session_id,
                                                         const base::CancellationToken& token,
                                                         std::string_view failure_log) {
  auto warn = [&](const std::string& error) {
    base::log::warn(failure_log, {{"session_id", session_id}, {"error", error}});
  };
  auto setup = prepare_session_setup_by_id(session_id, token);
  if (!setup) {
    warn(base::to_compact(jsonrpc::to_json(setup.error())));
    return;
  }
  auto sent = response_builder::send_session_setup_notifications(connection, setup->session, setup->usage_totals,
                                                                 setup->context_limit, custom_notifications());
  if (!sent) warn(call_error_text(sent.error()));
}

}  // namespace nuvex::acp
