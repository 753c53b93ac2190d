#pragma once

// The agent of one conversation: its provider slot, extensions, prompt,
// tool-call inspectors, hook rules, approval mode and the small per-session
// state the turn loop, the slash commands and the tool dispatcher share.
//
// The operations live in files by area (tool dispatch, approvals, session
// provider and extensions, the turn loop); this file holds the state they
// read and construction.
//
// Threading: an agent is shared between threads through a shared handle.
// Every mutable part sits behind its own lock, taken for one read or change
// and never held while a provider or an extension is called, except where an
// operation says so. Construction takes no lock, reads two settings at most
// and contacts nothing.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_engine/events.hpp"
#include "base/channel.hpp"
#include "core/agents/agent_prompt_state.hpp"
#include "core/agents/extension_manager/manager.hpp"
#include "core/agents/mcp_client/connect_context.hpp"
#include "core/agents/slash_command_resolvers.hpp"
#include "core/agents/tool_execution.hpp"
#include "core/agents/turn_preparation.hpp"
#include "core/agents/types.hpp"
#include "core/hooks/hook_context.hpp"
#include "core/providers/provider_slot.hpp"
#include "core/session/session_manager.hpp"
#include "core/tool_inspection/tool_inspection.hpp"
#include "provider_types/conversation/conversation.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/permission.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"
#include "store/config/permission_file.hpp"

namespace nuvex::hooks {
class HookManager;
enum class HookEvent;
}  // namespace nuvex::hooks

namespace nuvex::tool_monitor {
class RepetitionTracker;
}

namespace nuvex::agents {

class ToolConfirmationRouter;
class ToolConfirmationCoordinator;

// What a recipe asks of its final answer.
struct RecipeResponse {
  std::optional<base::Json> json_schema;
};

// The "response" of a recipe in its stored JSON form, when it has one.
std::optional<RecipeResponse> recipe_response(const base::Json& recipe);

// The outcome of one extension of a bulk add or a restore.
struct ExtensionLoadResult {
  std::string name;
  bool success = false;
  std::optional<std::string> error;
  bool operator==(const ExtensionLoadResult&) const = default;
};

// {"name", "success", "error"}, the error null when absent.
base::Json to_json(const ExtensionLoadResult& result);

// Whether `key` names one entry of a stored list; a second fails with
// "Duplicate session extension key '<key>'".
base::Result<bool> has_unique_persisted_extension(const std::vector<config::ExtensionConfig>& extensions,
                                                  std::string_view key);

// A stored "thinking_effort" that is no effort name, on a provider that
// reports no levels of its own, gives way to the configured default.
provider_types::ModelConfig normalize_legacy_provider_thinking_effort(
    provider_types::ModelConfig config, const provider_types::ThinkingEffortSupport& support);

// "<context>: <error>", keeping `error` as the cause.
base::Error provider_creation_error(base::Error error, std::string_view context);

// The session's stored model configuration, else the configured provider's
// and model's.
base::Result<provider_types::ModelConfig> model_config_of_session_record(const session::Session* session);

// The caller's choices for one agent, kept unchanged as `Agent::config`.
struct AgentConfig {
  std::shared_ptr<session::SessionManager> session_manager;
  std::shared_ptr<config::PermissionManager> permission_manager;
  // The scheduler service, offered to the platform extension that needs it.
  std::shared_ptr<platform_extensions::scheduler::ScheduleTool> scheduler;
  std::optional<mcp_client::NuvexMcpHostInfo> host_info;
  // Empty when absent.
  mcp_client::ElicitationHandler elicitation_handler;
  std::optional<std::string> mcp_protocol_version;
  std::optional<base::Sender<session::SessionNameUpdate>> session_name_sender;
  bool disable_session_naming = false;
  // Command-line host (true) or desktop/server host (false).
  bool cli_host = true;
  // Subagents load no plugin hooks.
  bool disable_hooks = false;
  // Absent: true exactly for desktop/server hosts.
  std::optional<bool> mcp_apps_enabled;
  conversation::NuvexMode nuvex_mode = conversation::NuvexMode::Auto;
  // How many identical consecutive tool calls a turn may make; absent means
  // no limit.
  std::optional<std::uint32_t> max_tool_repetitions;
};

// The attempt counter of recipe retries and the repetition guard a reply
// resets.
struct RetryManager {
  std::mutex mu;
  std::uint32_t attempts = 0;
  // The same guard the inspection manager runs as "repetition": dispatch
  // records each call to run on it, a reply resets it.
  std::shared_ptr<tool_monitor::RepetitionTracker> repetition;
};

struct ContainerSlot {
  std::mutex mu;
  std::optional<extension_manager::Container> container;
};

struct TextSlot {
  std::mutex mu;
  std::optional<std::string> text;
};

// Messages waiting to be put into one session's running turn.
struct MessageQueue {
  std::mutex mu;
  std::deque<conversation::Message> messages;

  void push(conversation::Message message);
  std::vector<conversation::Message> drain();
};

// One queue per session, created on first use.
class SessionQueues {
 public:
  std::shared_ptr<MessageQueue> for_session(std::string_view session_id);
  // The session's queue when it has one.
  std::shared_ptr<MessageQueue> find(std::string_view session_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<MessageQueue>, std::less<>> queues_;
};

// Marks a session's turn as running while alive; turns may nest (a
// subagent's within its parent's), so sessions are counted.
class ActiveTurns {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(ActiveTurns& turns, std::string session_id);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    ActiveTurns& turns_;
    std::string session_id_;
  };

  Guard begin(std::string session_id) { return Guard(*this, std::move(session_id)); }
  bool contains(std::string_view session_id) const;
  bool any() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::size_t, std::less<>> running_;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // From the settings and the process-wide services, for command-line hosts.
  // Fails only when the process-wide session or permission store cannot be
  // set up (an unusable data or config directory).
  static base::Result<std::shared_ptr<Agent>> create();
  static std::shared_ptr<Agent> with_config(AgentConfig config);

  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  conversation::NuvexMode nuvex_mode() const;

  // ---- provider and model of a session ----
  // The current provider, or "Provider not set".
  base::Result<std::shared_ptr<provider_types::Provider>> get_provider() const;
  // Installs `provider` with `model_config` normalised for it and applies the
  // model selection; returns the configuration a session of it stores.
  // Stores nothing.
  provider_types::ModelConfig install_provider(std::shared_ptr<provider_types::Provider> provider,
                                               provider_types::ModelConfig model_config);
  // `install_provider`, then stores the provider and configuration with the
  // session, unless `held` (the session's row as the caller holds it)
  // already names both.
  base::Result<void> update_provider(std::shared_ptr<provider_types::Provider> provider,
                                     provider_types::ModelConfig model_config, std::string_view session_id,
                                     const session::Session* held = nullptr);
  // The session's provider and model, or the configured ones when the
  // session's provider is gone; true when that fallback was taken.
  base::Result<bool> restore_provider_from_session(const session::Session& session);
  base::Result<void> recreate_provider_for_session(std::string_view session_id, std::string_view provider_name,
                                                   provider_types::ModelConfig model_config);
  // Tells the provider, keeps the mode and stores it with the session unless
  // the session already has it (seen in `held`, the caller's copy of the row,
  // or else read).
  base::Result<void> update_nuvex_mode(conversation::NuvexMode mode, std::string_view session_id,
                                       const session::Session* held = nullptr);
  base::Result<void> update_thinking_effort(std::string_view session_id, std::string_view effort);
  base::Result<provider_types::ModelConfig> model_config_for_session(std::string_view session_id) const;
  base::Result<provider_types::ModelConfig> effective_model_config_for_session(std::string_view session_id) const;

  // ---- extensions of a session ----
  // Connects one extension in the session's directory, then stores the set.
  extension::ExtensionResult<void> add_extension(const config::ExtensionConfig& extension, std::string_view session_id);
  // Connects them side by side; the set is stored whatever they did.
  // Cancelling `token` ends the handshakes still running, each as a failure.
  // `working_dir`: the session's directory when the caller holds its row,
  // which is then not read again.
  base::Result<std::vector<ExtensionLoadResult>> add_extensions_bulk(
      const std::vector<config::ExtensionConfig>& extensions, std::string_view session_id,
      const base::CancellationToken& token = {}, std::optional<std::filesystem::path> working_dir = std::nullopt);
  // The session's stored set, one result per extension tried; never fails.
  std::vector<ExtensionLoadResult> load_extensions_from_session(const session::Session& session);
  base::Result<void> persist_extension_state(std::string_view session_id);
  base::Result<void> persist_extension_configs(const std::vector<config::ExtensionConfig>& extensions,
                                               std::string_view session_id);
  extension::ExtensionResult<void> update_extension_working_dir(std::string_view session_id,
                                                                const std::filesystem::path& working_dir);
  std::vector<config::ExtensionConfig> get_extension_configs() const;
  std::map<std::string, std::vector<mcp::Prompt>> list_extension_prompts() const;
  // The prompt `name` of the first extension that offers one of that name,
  // asked with `arguments`; "Prompt '<name>' not found" when none does.
  base::Result<mcp::GetPromptResult> get_prompt(std::string_view name, const base::Json& arguments,
                                                std::string_view session_id) const;
  // Removes the extension when the session's stored set records its key
  // exactly once, then stores the set again; one not recorded stays loaded.
  base::Result<void> remove_extension(std::string_view name, std::string_view session_id);

  // ---- tool calls ----
  // Runs one approved call: policy hooks may refuse it; the final-output tool
  // is answered here, every other tool through `lease`. The call itself runs
  // when the returned result is run. Without `token` the call cannot be
  // cancelled from outside.
  std::pair<std::string, std::expected<ToolCallResult, mcp::ErrorData>> dispatch_tool_call_on(
      mcp::CallToolRequestParams call, std::string request_id, std::optional<base::CancellationToken> token,
      const session::Session& session, const extension_manager::ExtensionLease& lease);
  // Fires one session event (SessionEnd, ...) to the hooks that want it. A
  // SessionEnd also removes the responses the session spilled to files.
  void emit_hook(hooks::HookEvent event, std::string_view session_id);
  void emit_with_matcher(hooks::HookEvent event, std::string_view session_id, std::string tool_name,
                         std::optional<base::Json> tool_input, std::string matcher, std::string working_dir);
  // The result with long texts moved to files, the span filled and the
  // post-tool hooks run once it completes.
  ToolCallResult with_post_tool_hook(ToolCallResult result, const mcp::CallToolRequestParams& call,
                                     const session::Session& session, std::string request_id);

  // ---- approvals ----
  // Answers every denied request with the refusal.
  void handle_denied_tools(std::span<const conversation::ToolRequest> denied, RequestToResponse& responses);
  // Asks the user about each request in turn: yields the confirmation
  // request, waits for the answer (cancelled through the token given to
  // `next`), then starts the call (its stream appended to `tool_streams`) or
  // writes the refusal, and stores "always" answers. `responses` and
  // `tool_streams` must outlive the stream; both are changed only while the
  // caller pulls it. Approved calls run under `lease` (the turn's), or the
  // session's current lease when none is given.
  base::Stream<base::Result<conversation::Message>> handle_approval_tool_requests(
      std::vector<conversation::ToolRequest> requests, ToolStreams& tool_streams, RequestToResponse& responses,
      std::optional<base::CancellationToken> token, session::Session session,
      std::vector<tool_inspection::InspectionResult> inspection_results,
      std::shared_ptr<const extension_manager::ExtensionLease> lease = nullptr);
  // Brings the user's answer to whoever waits for it: a provider that
  // answers permissions itself, a waiting turn, or a paused state-machine
  // turn through the session.
  base::Result<void> submit_tool_confirmation(std::string_view session_id, std::string_view request_id,
                                              conversation::Permission permission);

  // ---- recipe components ----
  // Gives the agent the final-output tool of the response's schema and its
  // prompt section "final_output". Without a response, or with
  // `include_final_output` false, nothing changes; a schema the tool refuses
  // fails and leaves the earlier tool and section in place.
  base::Result<void> apply_recipe_components(const std::optional<RecipeResponse>& response, bool include_final_output);

  // ---- turn entry and loop ----
  // (marker: loop)
  // The one entry of a user turn. Returns once the turn is set up (an
  // elicitation answer delivered, a hidden message stored, hooks fired, a
  // slash command run, the conversation loaded); the turn then runs on the
  // task pool, at most one event ahead of the consumer. Cancelling
  // `cancel_token` ends the turn after the running iteration is stored;
  // dropping the stream stops it at its next wait and stores nothing more.
  // One turn per session at a time: a second fails with "session already
  // has an active turn". The agent must be held by a shared_ptr.
  base::Result<agent_engine::AgentEventStream> reply(conversation::Message user_message,
                                                     types::SessionConfig session_config,
                                                     std::optional<base::CancellationToken> cancel_token = std::nullopt,
                                                     bool use_state_machine = false);
  // Queues a user message for the session's running turn, which takes it
  // in before its next model call.
  void steer(std::string_view session_id, conversation::Message message);
  bool has_pending_steers(std::string_view session_id) const;
  // Drops what is still queued for the session.
  void discard_pending_steers(std::string_view session_id);
  // Absent clears.
  void set_goal(std::optional<std::string> goal);
  void set_grind(std::optional<std::string> grind);

  // ---- recipe retry ----
  // (marker: retry)
  // Runs the success checks of `session_config.retry_config` when the turn
  // would end. When one fails and reruns are left, runs the clean-up
  // command, resets `conversation` to `initial_messages`, counts the rerun
  // and clears the collected final output. Commands run in the session's
  // working directory; outside auto mode each first gets the approval of a
  // "shell" call, asking the user through `turn.emit` where that is needed,
  // and a refusal fails with "Recipe command was not approved: <command>".
  base::Result<RetryOutcome> handle_retry_logic(conversation::Conversation& conversation,
                                                const types::SessionConfig& session_config,
                                                const std::vector<conversation::Message>& initial_messages,
                                                const RetryTurn& turn = {});

  // ---- turn persistence, usage, turn context and stop hooks ----
  // (marker: persist)
  // Books one model call's usage against the session: its current counts
  // (for a compaction, `compaction_count` as input and total), running
  // totals, cost, schedule and one usage-ledger row, in one transaction.
  // Returns the usage with the cost and its source filled in: the
  // provider's, else an estimate from the model's prices, else none.
  base::Result<conversation::ProviderUsage> update_session_metrics(std::string_view session_id,
                                                                   const std::optional<std::string>& schedule_id,
                                                                   const conversation::ProviderUsage& usage,
                                                                   std::optional<std::int32_t> compaction_count,
                                                                   const base::CancellationToken& token = {}) const;
  // The same with the session's row as the caller just read it, which
  // prices the call (its provider), saving the read.
  base::Result<conversation::ProviderUsage> update_session_metrics(const session::Session& session,
                                                                   const std::optional<std::string>& schedule_id,
                                                                   const conversation::ProviderUsage& usage,
                                                                   std::optional<std::int32_t> compaction_count,
                                                                   const base::CancellationToken& token = {}) const;
  // What `update_session_metrics` books for one call, without booking it:
  // the priced usage it returns, and the booking for the session manager.
  struct PricedUsage {
    conversation::ProviderUsage usage;
    session::UsageBooking booking;
  };
  PricedUsage price_session_usage(const session::Session& session, const std::optional<std::string>& schedule_id,
                                  const conversation::ProviderUsage& usage,
                                  std::optional<std::int32_t> compaction_count) const;
  // How often Stop hooks may block one reply from ending:
  // NUVEX_STOP_HOOK_BLOCK_CAP, 8 when unset or unreadable.
  std::uint32_t stop_hook_block_cap() const;
  // The Stop payload: session id, the turn's output text and the working
  // directory (ill-formed UTF-8 replaced, so the payload can be written).
  hooks::HookContext stop_hook_context(std::string_view session_id, std::string_view output_text,
                                       std::string_view working_dir) const;
  // Runs the Stop hooks in order up to the first that blocks; a hook's own
  // failure is the hook manager's to handle.
  hooks::HookChainOutcome emit_stop_hook_blocking(std::string_view session_id, std::string_view output_text,
                                                  std::string_view working_dir) const;

  // ---- slash commands ----
  // (marker: commands)
  // Runs `message_text` when it is a slash command: nothing when it is none
  // or names no command of any kind, else the command's reply or its error.
  base::Result<std::optional<conversation::Message>> execute_command(std::string_view message_text,
                                                                     std::string_view session_id);
  // "/prompts [extension]": the prompts the extensions offer.
  conversation::Message handle_prompts_command(const std::vector<std::string_view>& words) const;
  // "/prompt <name> --info" describes a prompt; "/prompt <name> [key=value
  // ...]" stores the prompt's messages in the session and answers the
  // conversation's last message.
  base::Result<conversation::Message> handle_prompt_command(const std::vector<std::string_view>& words,
                                                            std::string_view session_id);
  // Summarises the session's conversation in place of it.
  base::Result<conversation::Message> handle_compact_command(std::string_view session_id);
  // Empties the session's conversation and its current token counts.
  base::Result<conversation::Message> handle_clear_command(std::string_view session_id);
  // `command` is "goal" or "grind": shows, clears or sets that goal.
  conversation::Message handle_goal_command(std::string_view command, std::string_view args);
  base::Result<conversation::Message> handle_status_command(std::string_view session_id);
  // A command bound to a recipe, else a skill; nothing when neither knows it.
  base::Result<std::optional<conversation::Message>> handle_recipe_command(std::string_view command,
                                                                           std::string_view args,
                                                                           std::string_view session_id);
  // Installs the recipe's final-output tool (a schema the tool refuses is
  // the reply), stores the recipe with the session and answers its prompt.
  base::Result<conversation::Message> apply_resolved_recipe_command(
      std::string_view command, const recipe_slash_command::ResolvedRecipeCommand& resolved,
      std::string_view session_id);

  // ---- subagents ----
  // (marker: subagents)
  // Every tool of the session as listed (hidden ones and the final-output
  // tool included).
  std::vector<mcp::Tool> list_tools(std::string_view session_id) const;
  void override_system_prompt(std::string text);
  // Runs the session's stored conversation on: through the state-machine
  // engine when one is registered, else through the classic loop. Both store
  // the messages themselves. Fails when the turn cannot start (another turn
  // of the session is running, the session cannot be read).
  base::Result<agent_engine::AgentEventStream> stream_state_machine_session(types::SessionConfig config,
                                                                            base::CancellationToken token);
  // After the parent's turn was cancelled: records in the parent session
  // which foreground subagents were still pending. Failures are logged.
  void cancel_foreground_subagents(std::string_view parent_session_id);

  // Whether a turn of the session is running on this agent now.
  bool has_active_turn(std::string_view session_id) const { return active_turns.contains(session_id); }

  // ---- state; teardown runs in this order ----
  std::shared_ptr<providers::ProviderSlot> provider;
  AgentConfig config;
  std::shared_ptr<extension_manager::ExtensionManager> extension_manager;
  std::shared_ptr<FinalOutputSlot> final_output_tool;
  std::shared_ptr<AgentPromptState> prompt_manager;
  std::shared_ptr<ToolConfirmationRouter> confirmation_senders;
  std::shared_ptr<ToolConfirmationCoordinator> tool_confirmation_coordinator;
  RetryManager retry_manager;
  tool_inspection::ToolInspectionManager tool_inspection_manager;
  // Replaced whole (atomically), never changed in place, so a holder keeps a
  // snapshot while rules are reloaded.
  std::atomic<std::shared_ptr<const hooks::HookManager>> hook_manager;
  ContainerSlot container;
  TextSlot goal;
  TextSlot grind;
  SessionQueues pending_steers;
  // Notices for the user a turn shows and stores when it next runs (a
  // provider fallback, for example).
  SessionQueues user_notices;
  std::shared_ptr<ModeSlot> mode;
  std::atomic<bool> session_start_emitted{false};
  ActiveTurns active_turns;
  // Serialises provider changes, so the slot and the stored session always
  // name the same provider. Taken before the provider slot's own lock.
  std::mutex provider_change;
  std::unique_ptr<TurnPreparation> turn_preparation;

 private:
  Agent() = default;
};

}  // namespace nuvex::agents
