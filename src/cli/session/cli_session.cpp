#include "cli/session/cli_session.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <system_error>

#include "base/log.hpp"
#include "base/task_pool.hpp"
#include "cli/session/output/attention.hpp"
#include "cli/session/output/message_render.hpp"
#include "cli/session/output/render_support.hpp"
#include "cli/session/output/session_info.hpp"
#include "cli/session/output/status_hook.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "core/context_limit/context_limit.hpp"
#include "core/hooks/hook_manager.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"
#include "term/style.hpp"

namespace nuvex::cli {

// ---- ExtensionsTask ----

// How long dropping a load waits for it to return after cancelling it.
constexpr std::chrono::seconds kDropWait{3};

struct ExtensionsTask::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Output> output;
  base::CancellationToken abort;
};

ExtensionsTask ExtensionsTask::spawn(Work work) {
  auto state = std::make_shared<State>();
  base::spawn([state, work = std::move(work)]() mutable {
    Output output = [&]() -> Output {
      try {
        return work(state->abort);
      } catch (const std::exception& e) {
        return base::fail(std::string("Extension loading task failed: ") + e.what());
      } catch (...) {
        return base::fail("Extension loading task failed: unknown exception");
      }
    }();
    std::lock_guard lock(state->mu);
    state->output = std::move(output);
    state->cv.notify_all();
  }).detach();
  return ExtensionsTask(std::move(state));
}

ExtensionsTask::~ExtensionsTask() {
  if (!state_) return;
  // Cancel, then wait for the work to return: it uses the agent, the store
  // and process-wide tables, none of which may be torn down under it (at
  // exit, say). The load hands the cancellation down to every handshake, so
  // it returns promptly; the bound only guards against work that ignores it.
  state_->abort.cancel();
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, kDropWait, [&] { return state_->output.has_value(); });
}

void ExtensionsTask::abort() { state_->abort.cancel(); }

bool ExtensionsTask::is_finished() const {
  std::lock_guard lock(state_->mu);
  return state_->output.has_value();
}

ExtensionsTask::Output ExtensionsTask::wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->output.has_value(); });
  return std::move(*state_->output);
}

// ---- HistoryManager ----

HistoryManager::HistoryManager()
    : HistoryManager(config::Paths::state_dir() / "history.txt", config::Paths::config_dir() / "history.txt") {}

HistoryManager::HistoryManager(std::filesystem::path history_file, std::filesystem::path legacy_history_file)
    : history_file_(std::move(history_file)), legacy_history_file_(std::move(legacy_history_file)) {}

void HistoryManager::load(term::LineEditor& editor) const {
  std::error_code ec;
  auto parent = history_file_.parent_path();
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    std::filesystem::create_directories(parent, ec);
    if (ec) output::err("Warning: Failed to create history directory: " + ec.message() + "\n");
  }
  std::filesystem::path chosen;
  if (std::filesystem::exists(history_file_, ec)) {
    chosen = history_file_;
  } else if (std::filesystem::exists(legacy_history_file_, ec)) {
    chosen = legacy_history_file_;
  } else {
    return;
  }
  if (auto loaded = editor.history().load(chosen); !loaded) {
    output::err("Warning: Failed to load command history: " + loaded.error().message() + "\n");
  }
}

void HistoryManager::save(const term::LineEditor& editor) const {
  if (auto saved = editor.history().save(history_file_); !saved) {
    output::err("Warning: Failed to save command history: " + saved.error().message() + "\n");
    return;
  }
  std::error_code ec;
  if (std::filesystem::exists(legacy_history_file_, ec)) {
    if (!std::filesystem::remove(legacy_history_file_, ec) && ec) {
      output::err("Warning: Failed to remove old history file: " + ec.message() + "\n");
    }
  }
}

// ---- CliSession ----

base::Result<std::unique_ptr<CliSession>> CliSession::create(std::shared_ptr<agents::Agent> agent,
                                                             CliSessionOptions options,
                                                             std::optional<ExtensionsTask> extensions) {
  auto stored = options.stored ? std::move(*options.stored)
                               : NUVEX_TRY(agent->sessions()->get_session(options.session_id, true, {}));
  std::unique_ptr<CliSession> session(new CliSession());
  session->agent_ = std::move(agent);
  session->messages_ = stored.conversation ? std::move(*stored.conversation) : conversation::Conversation();
  session->session_id_ = std::move(options.session_id);
  session->completion_cache_ = std::make_shared<SharedCompletionCache>();
  session->schedule_id_ = std::move(options.schedule_id);
  session->retry_config_ = std::move(options.retry_config);
  session->output_format_ = std::move(options.output_format);
  session->max_turns_ = options.max_turns;
  session->debug_ = options.debug;
  session->show_stats_ = options.show_stats;
  session->edit_mode_ = options.edit_mode;
  session->interactive_ = options.interactive;
  session->quiet_ = options.quiet;
  session->interactive_login_ = std::move(options.interactive_login);
  if (extensions) {
    // The wrapper waits for the load and then, for a person at the
    // terminal, fills the completion data; dropping it aborts the load.
    session->extensions_task_ = ExtensionsTask::spawn(
        [inner = std::make_shared<ExtensionsTask>(std::move(*extensions)), id = session->session_id_,
         agent = session->agent_, cache = session->completion_cache_,
         interactive = options.interactive](const base::CancellationToken& abort) mutable -> ExtensionsTask::Output {
          auto forward = abort.on_cancel([inner] { inner->abort(); });
          auto failures = NUVEX_TRY(inner->wait());
          if (interactive) NUVEX_TRY(cli::refresh_completion_cache(id, *agent, cache));
          return failures;
        });
  }
  return session;
}

CliSession::~CliSession() = default;

void CliSession::push_message(conversation::Message message) { messages_.push(std::move(message)); }

base::Result<session::Session> CliSession::get_session() {
  return agent_->sessions()->get_session(session_id_, false, {});
}

void CliSession::display_context_usage() {
  auto provider = agent_->get_provider();
  if (!provider || !*provider) return;
  auto model_config = agent_->model_config_for_session(session_id_);
  if (!model_config) return;
  auto limit = context_limit::get_context_limit(**provider, model_config->model_name, {});
  if (!limit) return;
  auto& config = config::Config::global();
  bool show_cost = config.get_param<bool>("NUVEX_CLI_SHOW_COST").value_or(false);
  auto provider_name = config.get_nuvex_provider().value_or("unknown");
  auto stored = get_session();
  if (!stored) {
    output::display_context_usage(0, *limit);
    return;
  }
  auto total = stored->usage.total_tokens.value_or(0);
  output::display_context_usage(total < 0 ? 0 : static_cast<std::uint64_t>(total), *limit);
  if (show_cost) output::display_cost_usage(provider_name, model_config->model_name, stored->usage);
}

base::Result<void> CliSession::interactive(std::optional<std::string> prompt) {
  auto hooks = agent_->hook_manager();
  // The terminal's start is the session's start: claimed here, the first
  // prompt's turn does not announce it a second time.
  if (agent_->claim_session_start() && hooks && hooks->has_hooks(hooks::HookEvent::SessionStart)) {
    // A banner is a plugin's text: only our own styles reach the screen.
    std::vector<std::string> banners;
    for (const auto& banner : hooks->emit_collecting_banners(hooks::HookEvent::SessionStart, session_id_))
      banners.push_back(output::clean_terminal_text(banner));
    output::display_banner(banners);
  }
  auto result = run_interactive(std::move(prompt));
  agent_->emit_hook(hooks::HookEvent::SessionEnd, session_id_);
  if (!result) return result;
  output::out("\n  " + term::paint_for(term::Stream::Out, term::Style{}.dim(), "●") + " " +
              term::paint_for(term::Stream::Out, term::Style{}.dim(), "session closed · " + session_id_) + "\n");
  return {};
}

namespace {
std::vector<std::string> conversation_texts(const conversation::Conversation& messages) {
  std::vector<std::string> texts;
  for (const auto& message : messages.user_visible_messages()) {
    texts.push_back(std::string("## ") + (message.role == conversation::Role::User ? "User" : "Assistant") + ": " +
                    message.as_concat_text());
  }
  return texts;
}
}  // namespace

base::Result<void> CliSession::run_interactive(std::optional<std::string> prompt) {
  if (prompt) {
    NUVEX_TRY(go_on_after_refusal(
        process_message(conversation::Message::user().with_text(*prompt), base::CancellationToken(), true)));
  } else if (extensions_task_ && !extensions_task_->is_finished()) {
    loading_notice_shown_ = true;
    output::show_loading_extensions_background();
  }
  auto editor = NUVEX_TRY(create_editor());
  HistoryManager history;
  history.load(*editor);
  for (;;) {
    if (extensions_task_ && extensions_task_->is_finished()) NUVEX_TRY(ensure_extensions_loaded(true));
    display_context_usage();
    auto texts = conversation_texts(messages_);
    output::run_status_hook("waiting");
    auto input = NUVEX_TRY(get_input(*editor, completion_cache_, texts));
    if (std::holds_alternative<input::Exit>(input)) return {};
    NUVEX_TRY(handle_input(std::move(input), history, *editor, texts));
  }
}

}  // namespace nuvex::cli
