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

#include "base/channel.hpp"
#include "core/agents/agent_prompt_state.hpp"
#include "core/agents/agent_slots.hpp"
#include "core/agents/extension_manager/manager.hpp"
#include "core/agents/mcp_client/connect_context.hpp"
#include "core/agents/tool_call_context.hpp"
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
#include "turn_types/events.hpp"

namespace nuvex::hooks {
class HookManager;
enum class HookEvent;
}  // namespace nuvex::hooks

namespace nuvex::recipe {
struct Recipe;
}  // namespace nuvex::recipe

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
// The same of a recipe record.
std::optional<RecipeResponse> recipe_record_response(const recipe::Recipe& recipe);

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

// The caller's choices for one agent, taken when it is built; afterwards the
// agent answers for them through its accessors.
struct AgentConfig {
  std::shared_ptr<session::SessionManager> session_manager;
  std::shared_ptr<config::PermissionManager> permission_manager;
  // The scheduler service, offered to the platform extension that needs it.
  std::shared_ptr<extension_manager::ScheduleTool> scheduler;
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
  // The client's wish to run shell commands with the login shell's PATH;
  // absent when it said nothing.
  std::optional<bool> use_login_shell_path;
};

// Messages waiting to be put into one session's running turn.
class MessageQueue {
 public:
  void push(conversation::Message message);
  std::vector<conversation::Message> drain();
  bool empty() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::deque<conversation::Message> messages_;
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
  void enter(const std::string& session_id);
  void leave(const std::string& session_id);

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
  // The model the current provider was installed for (the name the session
  // stores); empty when none was installed through `install_provider`.
  std::string model_name() const;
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

  // Fires one session event (SessionEnd, ...) to the hooks that want it. A
  // SessionEnd also removes the responses the session spilled to files.
  void emit_hook(hooks::HookEvent event, std::string_view session_id);
  // ---- recipe components ----
  // Gives the agent the final-output tool of the response's schema and its
  // prompt section "final_output". Without a response, or with
  // `include_final_output` false, nothing changes; a schema the tool refuses
  // fails and leaves the earlier tool and section in place.
  base::Result<void> apply_recipe_components(const std::optional<RecipeResponse>& response, bool include_final_output);

  // Queues a user message for the session's running turn, which takes it
  // in before its next model call.
  void steer(std::string_view session_id, conversation::Message message);
  // The session's steering queue, created empty when it has none; the
  // state machine's steer operation drains it at its safe points.
  std::shared_ptr<MessageQueue> steering_queue(std::string_view session_id) {
    return pending_steers_.for_session(session_id);
  }
  bool has_pending_steers(std::string_view session_id) const;
  // Drops what is still queued for the session.
  void discard_pending_steers(std::string_view session_id);
  // The session's stated goal (`/goal`) and grind goal (`/grind`); absent
  // clears.
  std::optional<std::string> goal() const;
  void set_goal(std::optional<std::string> goal);
  std::optional<std::string> grind() const;
  void set_grind(std::optional<std::string> grind);

  // Notices for the user that the session's next turn shows and stores (a
  // provider fallback, for example), in the order given.
  void add_user_notice(std::string_view session_id, conversation::Message notice);
  std::vector<conversation::Message> take_user_notices(std::string_view session_id);
  // The messages steered into the session's running turn, handed over.
  std::vector<conversation::Message> take_pending_steers(std::string_view session_id);

  void override_system_prompt(std::string text);

  // Whether a turn of the session is running on this agent now.
  bool has_active_turn(std::string_view session_id) const { return active_turns_.contains(session_id); }

  // ---- the session's shared collaborators, fixed at construction ----
  const std::shared_ptr<session::SessionManager>& sessions() const { return config_.session_manager; }
  const std::shared_ptr<config::PermissionManager>& permissions() const { return config_.permission_manager; }
  const std::shared_ptr<extension_manager::ExtensionManager>& extensions() const { return extension_manager_; }
  const std::shared_ptr<providers::ProviderSlot>& provider_slot() const { return provider_; }
  const std::shared_ptr<AgentPromptState>& prompt() const { return prompt_; }
  const std::shared_ptr<FinalOutputSlot>& final_output() const { return final_output_; }
  const std::shared_ptr<ModeSlot>& mode_slot() const { return mode_; }
  // Learns, in smart-approve mode, which tools the next model call offers.
  const std::shared_ptr<ToolAnnotationSink>& tool_annotations() const { return tool_annotations_; }
  // Where approval answers go to the turn that waits for them.
  const std::shared_ptr<ToolConfirmationRouter>& confirmation_router() const { return confirmation_router_; }
  const std::shared_ptr<ToolConfirmationCoordinator>& confirmation_coordinator() const {
    return confirmation_coordinator_;
  }
  const tool_inspection::ToolInspectionManager& inspection() const { return inspection_; }
  // Adds an inspector after the built-in ones; only before any turn runs.
  void add_inspector(std::unique_ptr<tool_inspection::ToolInspector> inspector);
  // The guard against identical consecutive tool calls, which dispatch feeds
  // and the "repetition" inspector reads.
  tool_monitor::RepetitionTracker& repetition() const { return *repetition_; }
  ActiveTurns& active_turns() { return active_turns_; }
  const ActiveTurns& active_turns() const { return active_turns_; }
  // The sessions whose running turns nobody can answer an approval request
  // for (delegated runs); their approval stages refuse at once.
  ActiveTurns& unattended_turns() { return unattended_turns_; }
  const ActiveTurns& unattended_turns() const { return unattended_turns_; }

  // The hook rules in force: a snapshot a holder keeps while rules are
  // replaced.
  std::shared_ptr<const hooks::HookManager> hook_manager() const { return hook_manager_.load(); }
  void set_hook_manager(std::shared_ptr<const hooks::HookManager> rules) { hook_manager_.store(std::move(rules)); }

  // ---- the caller's choices ----
  const std::optional<mcp_client::NuvexMcpHostInfo>& host_info() const { return config_.host_info; }
  std::optional<bool> mcp_apps_enabled() const { return config_.mcp_apps_enabled; }
  bool cli_host() const { return config_.cli_host; }
  bool disable_session_naming() const { return config_.disable_session_naming; }
  // For a session that is not kept, which needs no name: set before the
  // first turn.
  void turn_off_session_naming() { config_.disable_session_naming = true; }
  const std::optional<base::Sender<session::SessionNameUpdate>>& session_name_sender() const {
    return config_.session_name_sender;
  }
  std::optional<std::uint32_t> max_tool_repetitions() const;
  // Also changes the limit of the running guard.
  void set_max_tool_repetitions(std::optional<std::uint32_t> limit);

  // ---- per-turn state ----
  // A turn starting: retry attempts back to zero, the repetition guard
  // forgets its calls and takes the current limit.
  void reset_retry_state();
  std::uint32_t retry_attempts() const;
  // Counts one more retry; the new count.
  std::uint32_t bump_retry_attempts();
  std::optional<extension_manager::Container> container() const;
  void set_container(std::optional<extension_manager::Container> container);
  // Whether a SessionStart hook has fired on this agent; `claim_session_start`
  // answers true for the first caller only.
  bool session_start_emitted() const { return session_start_emitted_.load(); }
  bool claim_session_start() { return !session_start_emitted_.exchange(true); }

 private:
  Agent() = default;

  // Connects one extension in the session's stored directory and container.
  extension::ExtensionResult<void> add_extension_in_session(const config::ExtensionConfig& extension,
                                                            std::string_view session_id);

  // ---- state; teardown runs in this order ----
  std::shared_ptr<providers::ProviderSlot> provider_;
  // Unchanged after construction but for `max_tool_repetitions`, which
  // `retry_mu_` guards.
  AgentConfig config_;
  std::shared_ptr<extension_manager::ExtensionManager> extension_manager_;
  std::shared_ptr<FinalOutputSlot> final_output_;
  std::shared_ptr<AgentPromptState> prompt_;
  std::shared_ptr<ToolConfirmationRouter> confirmation_router_;
  std::shared_ptr<ToolConfirmationCoordinator> confirmation_coordinator_;
  // Guards the retry attempt counter of recipe retries and the repetition
  // limit; the tracker has a lock of its own and is never replaced.
  mutable std::mutex retry_mu_;
  std::uint32_t retry_attempts_ = 0;
  std::shared_ptr<tool_monitor::RepetitionTracker> repetition_;
  tool_inspection::ToolInspectionManager inspection_;
  // Replaced whole (atomically), never changed in place, so a holder keeps a
  // snapshot while rules are reloaded.
  std::atomic<std::shared_ptr<const hooks::HookManager>> hook_manager_;
  // Held while a single extension connects, so single adds run one after
  // another, each in the container set then.
  mutable std::mutex container_mu_;
  std::optional<extension_manager::Container> container_;
  mutable std::mutex goal_mu_;
  std::optional<std::string> goal_;
  std::optional<std::string> grind_;
  SessionQueues pending_steers_;
  SessionQueues user_notices_;
  std::shared_ptr<ModeSlot> mode_;
  std::atomic<bool> session_start_emitted_{false};
  ActiveTurns active_turns_;
  ActiveTurns unattended_turns_;
  // Serialises provider changes, so the slot and the stored session always
  // name the same provider. Taken before the provider slot's own lock.
  std::mutex provider_change_;
  std::shared_ptr<ToolAnnotationSink> tool_annotations_;
};

}  // namespace nuvex::agents
