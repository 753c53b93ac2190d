#pragma once

// The agent side of one ACP connection. The server factory builds one per
// connection; the connection's handler routes every message to one of its
// operations. It owns the connection's session table and closed-session set,
// the connection's own stores and agent manager, what the client declared at
// "initialize", and the queue through which thinking-effort changes reach
// the client.
//
// Operations run either in place on the connection's reader thread (they
// must not wait for the client) or as connection tasks, each holding its own
// shared handle. The table and the closed set are guarded by plain mutexes
// held only for one map operation.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "acp/client_capabilities.hpp"
#include "acp/custom_methods.hpp"
#include "acp/live_voice.hpp"
#include "acp/onboarding.hpp"
#include "acp/recipe.hpp"
#include "acp/result_ext.hpp"
#include "acp/run_guard.hpp"
#include "acp/session_extensions.hpp"
#include "acp/set_once.hpp"
#include "acp/turn_records.hpp"
#include "acp_sdk/agent_side.hpp"
#include "acp_sdk/errors.hpp"
#include "acp_sdk/types/authenticate.hpp"
#include "acp_sdk/types/capabilities.hpp"
#include "acp_sdk/types/initialize.hpp"
#include "acp_sdk/types/mcp_server.hpp"
#include "acp_sdk/types/prompt.hpp"
#include "acp_sdk/types/session.hpp"
#include "base/cancellation.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "core/agents/agent.hpp"
#include "core/agents/extension_manager/schedule_tool.hpp"
#include "core/agents/mcp_client/connect_context.hpp"
#include "core/execution/active_run.hpp"
#include "core/execution/manager.hpp"
#include "core/inventory/refresh.hpp"
#include "core/inventory/service.hpp"
#include "core/recipe/recipe.hpp"
#include "core/scheduler_trait/scheduler_trait.hpp"
#include "core/session/session_manager.hpp"
#include "core/turn/turn_handle.hpp"
#include "jsonrpc/peer.hpp"
#include "provider_types/provider.hpp"
#include "store/config/extension_config.hpp"
#include "store/config/permission_file.hpp"
#include "turn_types/events.hpp"

namespace nuvex::acp {

using base::Json;

namespace new_session {
struct MetaFields;
}  // namespace new_session

// Creates the model providers of a connection's agents: provider name, the
// session's extensions, an optional working directory and whether to use
// the provider's default model.
using ProviderFactory = std::function<base::Result<std::shared_ptr<provider_types::Provider>>(
    std::string_view provider, std::vector<config::ExtensionConfig> extensions,
    std::optional<std::filesystem::path> working_dir, bool use_default_model)>;

// A folder in which agent files may lie, besides the usual ones.
struct SourceRoot {
  std::filesystem::path path;
  bool writable = false;
  bool operator==(const SourceRoot&) const = default;
};

// The session-table entry of an ACP session. The agent manager's cache and
// running tasks hold the agent too: dropping the entry does not stop it.
struct NuvexAcpSession {
  std::shared_ptr<agents::Agent> agent;
};

// What a connection's agent is built from (the server factory fills it).
struct NuvexAcpAgentParts {
  ProviderFactory provider_factory;
  AcpBuiltinSelection builtins;
  std::vector<SourceRoot> source_roots;
  // When set, every session of the connection works there and the cwd of
  // "session/new" and "session/load" is ignored.
  std::optional<std::filesystem::path> session_cwd;
  std::shared_ptr<execution::ActiveRunRegistry> active_runs;
  std::shared_ptr<LiveVoiceService> live_voice;
  bool disable_session_naming = false;
  std::shared_ptr<session::SessionStorage> session_storage;
  std::shared_ptr<session::SessionManager> session_manager;
  std::shared_ptr<config::PermissionManager> permission_manager;
  std::shared_ptr<inventory::ProviderInventoryService> provider_inventory;
  std::shared_ptr<execution::AgentManager> agent_manager;
  // The server's job scheduler; none when scheduled recipe execution is off.
  std::shared_ptr<scheduler::SchedulerTrait> scheduler;
  // agentInfo.version of the initialize reply.
  std::string agent_version;
};

class NuvexAcpAgent : public std::enable_shared_from_this<NuvexAcpAgent> {
 public:
  // Starts the warm-up of the session database (a failure there is left for
  // the first session operation to meet); never fails.
  static std::shared_ptr<NuvexAcpAgent> create(NuvexAcpAgentParts parts);

  NuvexAcpAgent(const NuvexAcpAgent&) = delete;
  NuvexAcpAgent& operator=(const NuvexAcpAgent&) = delete;
  ~NuvexAcpAgent();

  // ---- connection ----

  // The first call fills the slot; later ones change nothing.
  void remember_client_connection(const acp_sdk::ClientConnection& connection);
  std::optional<acp_sdk::ClientConnection> client_connection() const { return client_connection_.get(); }
  // Names the connection the thinking-effort forwarder serves (the first
  // call's; later ones change nothing). The forwarder (holding only a weak
  // handle to this agent) takes the receiver and starts once the connection
  // is named and a session has subscribed: most providers offer no such
  // changes, and a parked forwarder would hold a pool thread for as long as
  // the client stays.
  void start_thinking_effort_update_forwarder(const acp_sdk::ClientConnection& connection);
  // The sending end every thinking-effort subscription gets a copy of.
  const base::Sender<std::string>& thinking_effort_sender() const { return thinking_effort_sender_; }
  // A copy of the sending end of this client's generated-name notifier. The
  // first call starts the one forwarding task of the connection: a task per
  // session would hold a pool thread for as long as its agent lives, and a
  // client may keep thousands of sessions open.
  base::Sender<session::SessionNameUpdate> session_name_sender(const acp_sdk::ClientConnection& connection);
  // Starts the summary of a chain of tool calls whose calls are all
  // answered, for a client that asked for labels; drops it otherwise.
  void spawn_ready_chain_summary(std::vector<conversation::ToolRequest> chain, std::shared_ptr<agents::Agent> agent,
                                 std::shared_ptr<const std::string> session_id,
                                 const acp_sdk::ClientConnection& connection) const;

  // Relays a tool's form question to the client, or answers it "cancel" at
  // once when the client shows no forms or the question wants a URL. Does
  // not wait for the user: the answer is recorded when it comes.
  AcpResult<void> handle_form_elicitation(const acp_sdk::ClientConnection& connection, const std::string& session_id,
                                          const turn::TurnAnswers& answers,
                                          const conversation::ElicitationRequestAction& question) const;
  AcpResult<void> send_form_elicitation(const acp_sdk::ClientConnection& connection, const std::string& session_id,
                                        const turn::TurnAnswers& answers,
                                        const conversation::ElicitationRequestAction& question) const;

  // ---- standard methods ----

  // Records the client's declarations (first call only) and answers with
  // this agent's capabilities and identity (`initialize_response`); never
  // fails.
  Json on_initialize(const acp_sdk::InitializeRequest& request);
  // Accepted whatever its method; nothing is stored.
  acp_sdk::AuthenticateResponse on_authenticate(const acp_sdk::AuthenticateRequest& request);

  // Connection tasks: each answers its request with what it returns.
  AcpResult<acp_sdk::NewSessionResponse> on_new_session(const acp_sdk::NewSessionRequest& request,
                                                        const acp_sdk::ClientConnection& connection,
                                                        const base::CancellationToken& token);
  AcpResult<acp_sdk::LoadSessionResponse> on_load_session(const acp_sdk::LoadSessionRequest& request,
                                                          const acp_sdk::ClientConnection& connection,
                                                          const base::CancellationToken& token);
  AcpResult<acp_sdk::PromptResponse> on_prompt(const acp_sdk::PromptRequest& request,
                                               const acp_sdk::ClientConnection& connection,
                                               const base::CancellationToken& token);
  AcpResult<acp_sdk::SetSessionConfigOptionResponse> on_set_config_option(
      const acp_sdk::SetSessionConfigOptionRequest& request, const acp_sdk::ClientConnection& connection,
      const base::CancellationToken& token);
  AcpResult<acp_sdk::SetSessionModeResponse> on_set_mode(const acp_sdk::SetSessionModeRequest& request,
                                                         const acp_sdk::ClientConnection& connection,
                                                         const base::CancellationToken& token);
  AcpResult<acp_sdk::ListSessionsResponse> on_list_sessions(const acp_sdk::ListSessionsRequest& request,
                                                            const base::CancellationToken& token);
  AcpResult<acp_sdk::DeleteSessionResponse> on_delete_session(const acp_sdk::DeleteSessionRequest& request,
                                                              const base::CancellationToken& token);
  AcpResult<acp_sdk::CloseSessionResponse> on_close_session(const acp_sdk::CloseSessionRequest& request,
                                                            const base::CancellationToken& token);
  AcpResult<acp_sdk::ForkSessionResponse> on_fork_session(const acp_sdk::ForkSessionRequest& request,
                                                          const acp_sdk::ClientConnection& connection,
                                                          const base::CancellationToken& token);
  // In place, before the next message is read; reports nothing to the client.
  void on_cancel(const acp_sdk::CancelNotification& notification);

  // ---- session table (each call one map operation under the lock) ----

  // Inserts or replaces; a replaced entry's agent handle is released.
  void register_acp_session(const std::string& session_id, NuvexAcpSession session);
  std::optional<NuvexAcpSession> remove_acp_session(std::string_view session_id);
  std::optional<NuvexAcpSession> find_acp_session(std::string_view session_id) const;

  // ---- closed sessions ----

  // True when the id was not in the set yet.
  bool mark_session_closed(const std::string& session_id);
  // True when the id was in the set.
  bool unmark_session_closed(std::string_view session_id);
  bool is_session_closed(std::string_view session_id) const;

  // ---- what the client declared at "initialize" (absent / false until then) ----

  std::optional<acp_sdk::FileSystemCapabilities> client_fs_capabilities() const {
    return client_fs_capabilities_.get();
  }
  std::optional<agents::mcp_client::NuvexMcpHostInfo> client_mcp_host_info() const {
    return client_mcp_host_info_.get();
  }
  bool client_terminal() const { return client_terminal_.get(); }
  bool client_form_elicitation() const { return client_form_elicitation_.get(); }
  bool custom_notifications() const { return custom_notifications_.get(); }
  bool recipe_parameter_requests() const { return recipe_parameter_requests_.get(); }
  bool tool_call_label_enrichment() const { return tool_call_label_enrichment_.get(); }
  bool use_login_shell_path() const { return use_login_shell_path_.get(); }

  // ---- shared services and settings ----

  const ProviderFactory& provider_factory() const { return provider_factory_; }
  const AcpBuiltinSelection& builtins() const { return builtins_; }
  const std::vector<SourceRoot>& source_roots() const { return source_roots_; }
  const std::optional<std::filesystem::path>& session_cwd() const { return session_cwd_; }
  const std::shared_ptr<execution::ActiveRunRegistry>& active_runs() const { return active_runs_; }
  const std::shared_ptr<LiveVoiceService>& live_voice() const { return live_voice_; }
  const std::shared_ptr<execution::AgentManager>& agent_manager() const { return agent_manager_; }
  const std::shared_ptr<session::SessionStorage>& session_storage() const { return session_storage_; }
  const std::shared_ptr<session::SessionManager>& session_manager() const { return session_manager_; }
  const std::shared_ptr<config::PermissionManager>& permission_manager() const { return permission_manager_; }
  const std::shared_ptr<inventory::ProviderInventoryService>& provider_inventory() const { return provider_inventory_; }
  bool disable_session_naming() const { return disable_session_naming_; }
  const std::string& agent_version() const { return agent_version_; }
  const std::shared_ptr<scheduler::SchedulerTrait>& scheduler() const { return scheduler_; }

  // The extension data of a new session, from this server's built-ins, the
  // configuration and the client's servers.
  AcpResult<session::ExtensionData> build_enabled_extensions_data(
      const config::Config& config, const session::Session& session, const std::vector<acp_sdk::McpServer>& mcp_servers,
      const std::optional<std::vector<protocol_types::NuvexExtension>>& requested,
      const std::optional<std::vector<config::ExtensionConfig>>& recipe_extensions) const;

  // ---- activation (activation.cpp) ----

  // The session's agent on this connection: the table's, or, for a stored
  // session not bound here yet, prepared and registered. -32002 "Session not
  // found: <id>" while the session is closed here, before the first message
  // of the connection, and when no such session is stored.
  AcpResult<std::shared_ptr<agents::Agent>> get_session_agent(std::string_view session_id,
                                                              const base::CancellationToken& token = {});

  struct AgentPreparation {
    std::shared_ptr<agents::Agent> agent;
    // Empty when the agent already existed.
    std::vector<agents::ExtensionLoadResult> extension_results;
  };
  // Brings the stored session in line with the client's working directory
  // and MCP servers and fills in a missing provider and model; writes (and
  // evicts the cached agent) only when something changed.
  AcpResult<session::Session> prepare_session_for_activation(const session::Session& session,
                                                             const std::filesystem::path& working_dir,
                                                             const std::vector<acp_sdk::McpServer>& mcp_servers,
                                                             bool include_messages,
                                                             const base::CancellationToken& token);
  // `fresh`: the row was written by this very request (a new session), so
  // an agent built now needs no second read of it.
  AcpResult<AgentPreparation> prepare_acp_session_agent(const acp_sdk::ClientConnection& connection,
                                                        const session::Session& session, bool fresh = false);
  // `prepare_acp_session_agent`, then `register_acp_session_agent`.
  AcpResult<AgentPreparation> activate_acp_session(const acp_sdk::ClientConnection& connection,
                                                   const session::Session& session, bool fresh = false);
  // Enters the agent in the table and subscribes the client to its
  // provider's thinking-effort changes; never fails.
  void register_acp_session_agent(const std::string& session_id, const std::shared_ptr<agents::Agent>& agent);
  void subscribe_thinking_effort_updates(const std::string& session_id, const std::shared_ptr<agents::Agent>& agent);
  // The session without its messages; internal "Failed to reload session: ...".
  AcpResult<session::Session> reload_session(std::string_view session_id, const base::CancellationToken& token);

  struct SessionSetupData {
    session::Session session;
    std::optional<session::SessionUsageTotals> usage_totals;
    std::size_t context_limit = 0;
  };
  // What the set-up notifications need, read until the stored provider and
  // model agree with the agent's (at most `kSetupPasses` passes).
  AcpResult<SessionSetupData> prepare_session_setup_by_id(std::string_view session_id,
                                                          const base::CancellationToken& token);
  // After a reply of session/new, load or fork: the set-up notifications;
  // failures are logged only.
  void send_setup_notifications_after_reply(
      const acp_sdk::ClientConnection& connection, const std::string& session_id, const base::CancellationToken& token,
      std::string_view failure_log = "Failed to send ACP session setup notifications");

  // ---- session/new (new_session.cpp) ----

  // Everything after the row was stored; a failure here makes the caller
  // run `cleanup_failed_new_session`. A given recipe is applied to the
  // session's agent once it is activated.
  AcpResult<acp_sdk::NewSessionResponse> finish_new_session_setup(const acp_sdk::ClientConnection& connection,
                                                                  const session::Session& created,
                                                                  const base::CancellationToken& token,
                                                                  const recipe::Recipe* recipe = nullptr);

  // ---- the recipe of a new session (new_session_recipe.cpp) ----

  struct NewSessionRecipe {
    recipe::Recipe recipe;
    // Where the template's includes are looked up.
    std::filesystem::path dir;
  };
  // The recipe of "recipeDeeplink", else of "recipeId", validated; none
  // when neither is given.
  AcpResult<std::optional<NewSessionRecipe>> resolve_recipe_from_meta(const std::optional<Json>& meta);
  struct RenderedRecipe {
    recipe::Recipe recipe;
    // Only what the client submitted.
    std::optional<std::map<std::string, std::string>> values;
  };
  // Renders the recipe, asking the client for the values when it declares
  // parameters and the client takes such requests.
  AcpResult<RenderedRecipe> request_recipe_params(const acp_sdk::ClientConnection& connection,
                                                  const std::string& session_id, const NewSessionRecipe& recipe,
                                                  const std::optional<Json>& meta,
                                                  const base::CancellationToken& token);
  // For a new row of a recipe session: values, provider and model,
  // extensions and the recipe stored in one update, then the common set-up.
  AcpResult<acp_sdk::NewSessionResponse> finish_recipe_session_setup(const acp_sdk::ClientConnection& connection,
                                                                     const session::Session& created,
                                                                     const acp_sdk::NewSessionRequest& request,
                                                                     NewSessionRecipe recipe,
                                                                     const new_session::MetaFields& fields,
                                                                     const base::CancellationToken& token);
  // Deletes the row, the table entry and the cached agent; never fails.
  void cleanup_failed_new_session(const std::string& session_id,
                                  std::string_view failure_log = "Failed to delete session during new-session cleanup");

  // ---- session/load, session/fork (load_session.cpp, fork_session.cpp) ----

  AcpResult<acp_sdk::LoadSessionResponse> handle_load_session(const acp_sdk::LoadSessionRequest& request,
                                                              const acp_sdk::ClientConnection& connection,
                                                              const base::CancellationToken& token);
  // Everything after the copy was stored; a failure here makes the caller
  // delete the copy again.
  AcpResult<acp_sdk::ForkSessionResponse> finish_fork(const acp_sdk::ClientConnection& connection,
                                                      const std::string& copy_id,
                                                      const acp_sdk::ForkSessionRequest& request,
                                                      std::optional<std::int64_t> before,
                                                      const std::filesystem::path& working_dir,
                                                      const base::CancellationToken& token);

  // ---- session/set_mode (modes.cpp) ----

  // Parses the mode id exactly and hands it to the session's agent, which
  // offers it to the provider and stores it.
  AcpResult<void> set_session_mode(std::string_view session_id, std::string_view mode_id,
                                   const base::CancellationToken& token);

  // ---- session/set_config_option (config_options.cpp) ----

  // Each applies one option's change to the session's agent, which stores
  // it with the session. A provider or model change replaces the session's
  // provider and subscribes the client to the new one's thinking-effort
  // changes.
  AcpResult<void> on_set_model(std::string_view session_id, std::string_view model_id,
                               const base::CancellationToken& token = {});
  // "nuvex" stands for the configured default provider and model.
  AcpResult<void> update_provider(std::string_view session_id, std::string_view provider_id,
                                  const base::CancellationToken& token = {});
  AcpResult<void> on_set_thinking_effort(std::string_view session_id, std::string_view value,
                                         const base::CancellationToken& token = {});
  // The session's four options as they are stored and served now.
  AcpResult<std::vector<acp_sdk::SessionConfigOption>> build_config_update(std::string_view session_id,
                                                                           const base::CancellationToken& token = {});

  // ---- prompt turn (prompt.cpp, active_runs.cpp, forward.cpp, usage.cpp, permission.cpp) ----

  // The session's run, unless it is closed here or already runs a turn or a
  // live interaction (-32002 / -32602).
  AcpResult<void> start_active_run(const std::string& session_id, std::string run_id, base::CancellationToken token,
                                   std::shared_ptr<agents::Agent> agent);
  // Ends the run with exactly `run_id` and drops its unused steers; for a
  // session closed meanwhile, also its table entry and cached agent.
  void clear_active_run(const std::string& session_id, std::string_view run_id);
  ActiveRunDropGuard active_run_guard(std::string session_id, std::string run_id, base::CancellationToken token) const;
  // The prompt as one new user message (no id).
  conversation::Message convert_acp_prompt_to_message(const std::vector<acp_sdk::ContentBlock>& prompt) const;
  // Runs one turn's events to the client until the turn ends, the token
  // fires or a send fails; the turn is dropped on return. `context_limit`,
  // when given, keeps the limit the usage updates looked up, for the
  // caller's updates after the turn.
  AcpResult<ForwardOutcome> forward_agent_stream(const std::string& session_id, turn::TurnHandle handle,
                                                 const acp_sdk::ClientConnection& connection,
                                                 const std::shared_ptr<agents::Agent>& agent,
                                                 const base::CancellationToken& token,
                                                 std::optional<std::size_t>* context_limit = nullptr);
  // Loads the session, sends the product's and the standard usage update,
  // and returns the session. The cache keeps the context limit for a turn.
  AcpResult<session::Session> send_session_usage_updates(const std::string& session_id,
                                                         const std::shared_ptr<agents::Agent>& agent,
                                                         const acp_sdk::ClientConnection& connection,
                                                         std::optional<std::size_t>& context_limit_cache,
                                                         const base::CancellationToken& token = {});
  // Sends session/request_permission; the answer reaches the agent later,
  // on a connection task.
  AcpResult<void> handle_tool_permission_request(const acp_sdk::ClientConnection& connection,
                                                 const std::string& session_id, const PendingToolPermission& request,
                                                 PermissionAnswerContext context);
  // In order; stops at the first that cannot be sent.
  AcpResult<void> resend_pending_tool_permissions(const acp_sdk::ClientConnection& connection,
                                                  const turn::TurnAnswers& answers,
                                                  const std::vector<PendingToolPermission>& pending,
                                                  const std::optional<base::CancellationToken>& run_token);
  // After a load: takes up a state-machine turn that stopped for tool
  // confirmations (on a connection task), else asks the pending ones again.
  AcpResult<void> start_resumed_state_machine_turn(const session::Session& session,
                                                   const acp_sdk::ClientConnection& connection,
                                                   const std::shared_ptr<agents::Agent>& agent);

  // ---- Custom methods: custom_dispatch.cpp ----

  // Answers one request that no standard row took, as a connection task,
  // with exactly one reply; a failure is logged ("ACP custom request
  // failed", fields method and error) before it is sent.
  // "_nuvex/unstable/recipes/save" is read here with the path-naming reader
  // and goes to `on_save_recipe`; "_nuvex/unstable/tools/list" to
  // `shared_tools_list_answer`; every other name to `handle_custom_request`.
  void dispatch_custom_request(std::string method, Json params, jsonrpc::Responder responder,
                               acp_sdk::ClientConnection connection, base::CancellationToken token = {});
  // The method table (custom_methods.hpp): the name matched exactly, the
  // params read into the row's request record (-32602 with the reader's
  // message), the handler's answer written as JSON. A name not in the table:
  // -32601 without data.
  AcpResult<Json> handle_custom_request(std::string_view method, Json params,
                                        const acp_sdk::ClientConnection& connection,
                                        const base::CancellationToken& token);
  // "_nuvex/unstable/tools/list" as its row answers it, as the compact text
  // of the result, shared: while a listing reads the same records with the
  // same levels as the one before, the text written then is given again
  // instead of a new tree and a new text (tools.cpp).
  AcpResult<std::shared_ptr<const std::string>> shared_tools_list_answer(custom_records::GetToolsRequest request,
                                                                         const base::CancellationToken& token);
  // Stores a recipe the client sends.
  AcpResult<protocol_types::SaveRecipeResponse> on_save_recipe(protocol_types::SaveRecipeRequest request,
                                                               const acp_sdk::ClientConnection& connection,
                                                               const base::CancellationToken& token);
  // The stored session a live-voice method names; whatever keeps it from
  // being read is -32002 with data "Session is not accessible".
  AcpResult<session::Session> load_live_voice_session(std::string_view session_id,
                                                      const base::CancellationToken& token);

  // ---- live delegation (live_delegation.cpp) ----

  // The callbacks through which a live interaction hands work to the
  // session's agent: start a delegated run, steer the one in progress.
  static LiveMainAgent live_main_agent(std::shared_ptr<NuvexAcpAgent> self, acp_sdk::ClientConnection connection,
                                       std::shared_ptr<agents::Agent> agent);
  // Registers the run as the session's agent run; the run itself does
  // nothing until it is called. "Nuvex is already working on a task." when
  // the session has an agent run or no live run.
  static std::expected<LiveMainAgent::DelegatedRun, std::string> start_live_delegation(
      std::shared_ptr<NuvexAcpAgent> self, std::string session_id, std::string request,
      acp_sdk::ClientConnection connection, std::shared_ptr<agents::Agent> agent);
  // One agent turn for the request, forwarded to the client like a prompt
  // turn; the text the voice model speaks. Never fails.
  std::string run_live_delegation(const std::string& session_id, const std::string& request, const std::string& run_id,
                                  const base::CancellationToken& token, const acp_sdk::ClientConnection& connection,
                                  const std::shared_ptr<agents::Agent>& agent);
  std::expected<std::string, std::string> steer_live_delegation(const std::string& session_id,
                                                                std::string instruction) const;
  // Sends the interaction's spoken messages (one text block each) to the
  // client as message chunks.
  static TranscriptPublisher live_transcript_publisher(acp_sdk::ClientConnection connection, std::string session_id);
  // Spawns the task that announces the interaction's end, or stops the
  // interaction when the client's connection goes away first.
  void watch_live_interaction(const acp_sdk::ClientConnection& connection, std::string session_id,
                              const StartedLiveInteraction& interaction) const;

  // ---- provider configuration and inventory refresh (custom_methods_providers.cpp) ----

  // Whether the provider is set up: for an ACP provider its `providers`
  // entry is enabled and configured, for any other the registry's configured
  // test passes (run on the pool). Unknown providers and failed checks are
  // not configured; never fails.
  protocol_types::ProviderConfigStatusDto provider_config_status(const std::string& provider_id) const;
  // The given ids, or every registered provider when none are given, checked
  // at most `kProviderStatusConcurrency` at once; sorted by id, no repeats.
  std::vector<protocol_types::ProviderConfigStatusDto> provider_config_statuses(
      std::vector<std::string> provider_ids) const;
  // Plans a refresh of the given providers (every one when none are given),
  // starts the planned jobs as detached tasks and answers at once with what
  // was started and what skipped. A planning failure is -32603 with its text.
  AcpResult<protocol_types::RefreshProviderInventoryResponse> start_provider_inventory_refresh(
      const std::vector<std::string>& provider_ids) const;
  // What a change of the provider's settings or credentials answers: its
  // status now, and the refresh of its model list that the change started.
  AcpResult<protocol_types::ProviderConfigChangeResponse> provider_config_change_response(
      const std::string& provider_id) const;
  // One detached task per job; each holds the job's key until it ends.
  void spawn_provider_inventory_refresh_jobs(const inventory::RefreshJobPlan& plan) const;
  // At a session's set-up: renews the stored model list of the session's
  // provider through the session's own provider when it is older than a day.
  // Returns at once; the refresh runs as a detached task.
  void spawn_provider_inventory_refresh(const session::Session& session,
                                        const std::shared_ptr<agents::Agent>& agent) const;

  // ---- provider sign-in (signin.cpp) ----

  // Signs in to the provider on this machine (its browser), stores what the
  // sign-in yields, and answers with the provider's fresh status and the
  // inventory refresh it started. Hugging Face runs its loopback browser
  // flow; any other provider with an OAuth setting its own `configure_oauth`,
  // with device codes announced to a client that takes custom notifications.
  AcpResult<protocol_types::ProviderConfigChangeResponse> on_authenticate_provider_config(
      const std::string& provider_id, const acp_sdk::ClientConnection& connection,
      const base::CancellationToken& token);

  // One handler per row of the method table.
#define NUVEX_DECLARE_CUSTOM_HANDLER(state, name, Request, Response, handler)              \
  AcpResult<custom_records::Response> handler(custom_records::Request request,             \
                                              const acp_sdk::ClientConnection& connection, \
                                              const base::CancellationToken& token);
  NUVEX_ACP_CUSTOM_METHODS(NUVEX_DECLARE_CUSTOM_HANDLER)
#undef NUVEX_DECLARE_CUSTOM_HANDLER

  // ---- recipes (custom_methods_recipes.cpp) ----

  const std::shared_ptr<RecipePathIndex>& recipe_path_index() const { return recipe_path_index_; }
  // The file of a recipe id: the index's, else the one a fresh listing
  // finds (the index is then replaced by that listing, found or not).
  // Invalid params "recipe not found: <id>".
  AcpResult<std::filesystem::path> resolve_recipe_path_by_id(std::string_view id);
  // The recipe built from its template with the values, includes looked up
  // in `template_dir`. Nothing (and no error) when required values are
  // still missing.
  AcpResult<std::optional<recipe::Recipe>> render_recipe(const recipe::Recipe& recipe,
                                                         const std::filesystem::path& template_dir,
                                                         std::map<std::string, std::string> values) const;
  // The recipe's response schema (with the final-output tool), then its
  // instructions as the system-prompt extension "recipe", on that agent.
  AcpResult<void> apply_recipe(const std::shared_ptr<agents::Agent>& agent, const recipe::Recipe& recipe) const;
  // For a loaded or forked session: its stored recipe rendered with its
  // stored values (a scheduled session's as stored) and applied; nothing
  // when values are missing.
  AcpResult<void> apply_session_recipe(const std::shared_ptr<agents::Agent>& agent,
                                       const session::Session& session) const;

  // ---- schedules (custom_methods_schedules.cpp) ----

  // -32601 with data "Scheduled recipe execution is not enabled" without one.
  AcpResult<std::shared_ptr<scheduler::SchedulerTrait>> require_scheduler() const;

  // ---- end of custom methods ----

 private:
  NuvexAcpAgent(NuvexAcpAgentParts parts, base::Channel<std::string> thinking_effort_queue);
  void start_warm_up();
  // One session id from the thinking-effort queue, while the agent lives.
  void forward_thinking_effort_update(const acp_sdk::ClientConnection& connection, const std::string& session_id);

  // Declaration order is release order in reverse: the table (agent
  // handles) goes before the services those agents were built with.
  ProviderFactory provider_factory_;
  AcpBuiltinSelection builtins_;
  std::vector<SourceRoot> source_roots_;
  std::optional<std::filesystem::path> session_cwd_;
  std::shared_ptr<execution::ActiveRunRegistry> active_runs_;
  std::shared_ptr<LiveVoiceService> live_voice_;
  std::shared_ptr<session::SessionStorage> session_storage_;
  std::shared_ptr<session::SessionManager> session_manager_;
  std::shared_ptr<config::PermissionManager> permission_manager_;
  std::shared_ptr<inventory::ProviderInventoryService> provider_inventory_;
  std::shared_ptr<execution::AgentManager> agent_manager_;
  bool disable_session_naming_ = false;
  std::string agent_version_;
  std::shared_ptr<scheduler::SchedulerTrait> scheduler_;
  std::shared_ptr<RecipePathIndex> recipe_path_index_ = std::make_shared<RecipePathIndex>();

  mutable std::mutex sessions_mu_;
  std::map<std::string, NuvexAcpSession, std::less<>> sessions_;
  mutable std::mutex closed_mu_;
  std::set<std::string, std::less<>> closed_sessions_;
  // What an onboarding import may take from.
  onboarding::ScannedCandidates onboarding_scanned_;

  SetOnce<acp_sdk::FileSystemCapabilities> client_fs_capabilities_;
  SetOnce<agents::mcp_client::NuvexMcpHostInfo> client_mcp_host_info_;
  SetOnce<acp_sdk::ClientConnection> client_connection_;
  SetOnceFlag client_terminal_;
  SetOnceFlag client_form_elicitation_;
  SetOnceFlag custom_notifications_;
  SetOnceFlag recipe_parameter_requests_;
  SetOnceFlag tool_call_label_enrichment_;
  SetOnceFlag use_login_shell_path_;

  std::shared_ptr<SessionSteerLocks> steer_locks_ = std::make_shared<SessionSteerLocks>();

  base::Sender<std::string> thinking_effort_sender_;
  // Starts the forwarder once both of these are there; with the lock held.
  void start_thinking_effort_forwarder_locked();
  std::mutex thinking_effort_mu_;
  std::optional<base::Receiver<std::string>> thinking_effort_updates_;
  std::optional<acp_sdk::ClientConnection> thinking_effort_connection_;
  bool thinking_effort_subscribed_ = false;
  std::mutex session_names_mu_;
  std::optional<base::Sender<session::SessionNameUpdate>> session_name_sender_;
  // The last tools/list answer and what it was written from.
  struct ToolsListMemo;
  std::mutex tools_list_memo_mu_;
  std::shared_ptr<const ToolsListMemo> tools_list_memo_;
};

}  // namespace nuvex::acp
