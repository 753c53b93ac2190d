#pragma once

// The terminal front end's session object: one agent, the in-memory
// conversation of one stored session and the settings of the run. The
// builder makes it; the start-up code then drives either the interactive
// loop or one headless run.
//
// Threading: a `CliSession` is driven from one thread (the program's main
// thread). The background extension load and the completion refresh after
// it run on the task pool and share only the agent (which locks itself) and
// the completion cache (behind its own lock) with it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "cli/session/completion_cache.hpp"
#include "cli/session/input.hpp"
#include "cli/session/output/attention.hpp"
#include "core/agents/agent.hpp"
#include "core/agents/types.hpp"
#include "core/session/session.hpp"
#include "core/turn/turn_handle.hpp"
#include "provider_types/conversation/conversation.hpp"
#include "providers/workspace_oauth/workspace_oauth.hpp"
#include "store/config/extension_config.hpp"
#include "term/line_editor.hpp"

namespace nuvex::cli {

// One extension the background load could not connect (the renderer
// prints them).
using ExtensionFailure = output::ExtensionFailure;

// A background extension load on the task pool. Dropping the handle cancels
// the token the work was given and waits, up to a few seconds, until the work
// has returned (it stops at its next cancellation point), so nothing outlives
// the session.
class ExtensionsTask {
 public:
  using Output = base::Result<std::vector<ExtensionFailure>>;
  using Work = std::move_only_function<Output(const base::CancellationToken& abort)>;

  static ExtensionsTask spawn(Work work);

  ExtensionsTask(ExtensionsTask&&) noexcept = default;
  ExtensionsTask& operator=(ExtensionsTask&&) noexcept = default;
  ~ExtensionsTask();

  bool is_finished() const;
  // Cancels the work's token; `wait` then returns as soon as the work does.
  void abort();
  // Waits for the work. An exception escaping it, or a cancelled wait,
  // comes back as "Extension loading task failed: " and the cause.
  Output wait();

 private:
  struct State;
  explicit ExtensionsTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The command history file of the line editor: "history.txt" in the state
// directory, read from the configuration directory's older copy until the
// first save, which then removes that copy.
class HistoryManager {
 public:
  HistoryManager();
  HistoryManager(std::filesystem::path history_file, std::filesystem::path legacy_history_file);
  // Problems are printed as warnings on standard error; never fails.
  void load(term::LineEditor& editor) const;
  void save(const term::LineEditor& editor) const;

  const std::filesystem::path& history_file() const { return history_file_; }
  const std::filesystem::path& legacy_history_file() const { return legacy_history_file_; }

 private:
  std::filesystem::path history_file_;
  std::filesystem::path legacy_history_file_;
};

struct CliSessionOptions {
  std::string session_id;
  bool debug = false;
  std::optional<std::string> schedule_id;
  std::optional<agents::types::RetryConfig> retry_config;
  // "text", "json" or "stream-json".
  std::string output_format = "text";
  std::optional<std::uint32_t> max_turns;
  // Absent means the editor's default (emacs).
  std::optional<term::EditMode> edit_mode;
  bool show_stats = false;
  // A person is at the terminal.
  bool interactive = false;
  // Held for as long as the session lives: someone at the terminal may
  // finish a browser sign-in that a provider needs.
  std::shared_ptr<const providers::workspace_oauth::InteractiveLoginScope> interactive_login;
  // The text form of a headless run prints the answer and nothing else.
  bool quiet = false;
  // The session with its messages as the builder holds it; absent: read.
  std::optional<session::Session> stored;
};

class CliSession final {
 public:
  // Reads the stored session with its messages (unless the options hold
  // it); starts, when `extensions`
  // is given, the wrapper that waits for it and then (interactive only)
  // refreshes the completion cache.
  static base::Result<std::unique_ptr<CliSession>> create(std::shared_ptr<agents::Agent> agent,
                                                          CliSessionOptions options,
                                                          std::optional<ExtensionsTask> extensions);
  ~CliSession();

  // The interactive loop: start hooks, an optional first message, then
  // read, handle, repeat until the user leaves; end hooks; closing line.
  base::Result<void> interactive(std::optional<std::string> prompt);
  // One prompt without asking anybody; then the session-end hooks.
  base::Result<void> headless(std::string prompt);
  // The stored record of the session, without its messages.
  base::Result<session::Session> get_session();

  // Appends to the conversation, merging a streamed chunk into the message
  // with the same id.
  void push_message(conversation::Message message);
  // A line editor with the completer, hinter and history attached.
  base::Result<std::unique_ptr<term::LineEditor>> create_editor();

  // ---- completion data ----
  base::Result<void> refresh_completion_cache();

  // ---- the slash commands and typed input ----
  base::Result<void> handle_input(InputResult input, const HistoryManager& history, term::LineEditor& editor,
                                  const std::vector<std::string>& conversation_texts);
  base::Result<void> handle_clear();
  base::Result<void> handle_new();
  base::Result<void> handle_model(std::optional<std::string> provider, std::optional<std::string> model);
  base::Result<void> list_prompts(std::optional<std::string> extension);
  base::Result<void> handle_prompt_command(PromptCommandOptions options);
  base::Result<void> handle_compact();
  base::Result<void> handle_list_skills();
  base::Result<void> handle_load_skills(std::vector<std::string> names);
  base::Result<void> add_builtin(std::string_view names);
  // Prints the restored conversation of a resumed session.
  void render_message_history() const;
  base::Result<void> get_prompt_info(const std::string& name);
  base::Result<mcp::GetPromptResult> get_prompt(const std::string& name, const base::Json& arguments);
  // A new stored session that inherits this one's settings; its id.
  base::Result<std::string> prepare_successor_session();
  // The renderer's own switches; they touch no session state.
  static void handle_toggle_theme();
  static void handle_select_theme(std::string_view name);
  static void handle_toggle_full_tool_output();

  // ---- replies ----
  base::Result<void> process_message(conversation::Message message, base::CancellationToken token, bool interactive);
  base::Result<void> handle_message_input(std::string text, const HistoryManager& history,
                                          const term::LineEditor& editor);
  base::Result<void> process_agent_response(bool interactive, base::CancellationToken token);
  // A chat's reply that was refused before its turn began (a prompt too
  // large for the model, a session another run's turn holds) is told and the
  // chat goes on; any other failure stays the reply's.
  base::Result<void> go_on_after_refusal(base::Result<void> replied);
  base::Result<void> ensure_extensions_loaded(bool notice);
  base::Result<void> add_and_persist_extensions(std::vector<config::ExtensionConfig> extensions);
  // `prompt_id`: the id the cut-off turn's prompt was given, when a turn was
  // started; `unanswered`: Leave for a run nobody goes on with (see
  // `turn::finish_interrupted_turn`).
  void handle_interrupted_messages(bool interrupted, const std::optional<std::string>& prompt_id = std::nullopt,
                                   turn::UnansweredPrompt unanswered = turn::UnansweredPrompt::Ask);
  // The context line (and the cost line when asked for) before a prompt.
  void display_context_usage();

  // ---- extensions named on the command line or after /extension, /builtin ----
  // "[name:][NAME=VALUE ...] command [args ...]": a stdio extension with a
  // five-minute time-out, named by the prefix, else the command's file name.
  static base::Result<config::ExtensionConfig> parse_stdio_extension(std::string_view text);
  // Named after the URL's host, explicit port and path; never fails.
  static config::ExtensionConfig parse_streamable_http_extension(std::string_view url, std::uint64_t timeout);
  // One platform or builtin extension per comma-separated, trimmed piece.
  static std::vector<config::ExtensionConfig> parse_builtin_extensions(std::string_view text);

  // ---- state ----
  const std::shared_ptr<agents::Agent>& agent() const { return agent_; }
  const conversation::Conversation& messages() const { return messages_; }
  conversation::Conversation& messages() { return messages_; }
  const std::string& session_id() const { return session_id_; }
  const CompletionCacheHandle& completion_cache() const { return completion_cache_; }
  const std::string& output_format() const { return output_format_; }
  bool debug() const { return debug_; }
  bool has_pending_extensions() const { return extensions_task_.has_value(); }

 private:
  CliSession() = default;

  base::Result<void> run_interactive(std::optional<std::string> prompt);

  // Owned, released in this order.
  std::shared_ptr<agents::Agent> agent_;
  conversation::Conversation messages_;
  std::string session_id_;
  CompletionCacheHandle completion_cache_;
  std::optional<std::string> schedule_id_;
  std::optional<agents::types::RetryConfig> retry_config_;
  std::string output_format_ = "text";
  std::optional<ExtensionsTask> extensions_task_;
  std::optional<std::uint32_t> max_turns_;
  bool debug_ = false;
  bool show_stats_ = false;
  bool loading_notice_shown_ = false;
  std::optional<term::EditMode> edit_mode_;
  bool interactive_ = false;
  bool quiet_ = false;
  std::shared_ptr<const providers::workspace_oauth::InteractiveLoginScope> interactive_login_;
};

// Reads the completion data for `session_id` and swaps it into `cache`:
// extension prompts, registry providers with their known, stored and
// configured models, and the agent's current provider. Fails with
// "Provider not set" (leaving the cache as it was) when the agent has none.
base::Result<void> refresh_completion_cache(const std::string& session_id, agents::Agent& agent,
                                            const CompletionCacheHandle& cache);

}  // namespace nuvex::cli
