// One reply of the agent as the terminal session consumes it: the event
// loop, the answers to confirmations and elicitations, and what is written
// when the reply ends.

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "cli/session/agent_errors.hpp"
#include "cli/session/cli_session.hpp"
#include "cli/session/elicitation.hpp"
#include "cli/session/headless_confirmation.hpp"
#include "cli/session/interrupt_watcher.hpp"
#include "cli/session/notifications.hpp"
#include "cli/session/output/attention.hpp"
#include "cli/session/output/markdown.hpp"
#include "cli/session/output/markdown_buffer.hpp"
#include "cli/session/output/mcp_spinners.hpp"
#include "cli/session/output/message_render.hpp"
#include "cli/session/output/render_support.hpp"
#include "cli/session/output/status_hook.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "cli/session/output/thinking.hpp"
#include "cli/session/output_formats.hpp"
#include "cli/session/reply_messages.hpp"
#include "cli/session/run_stats.hpp"
#include "cli/session/tool_confirmation_prompt.hpp"
#include "cli/session/top_up_url.hpp"
#include "core/context_management/prompt_size.hpp"
#include "core/session/turn_lease.hpp"
#include "core/turn/seam/engine.hpp"
#include "core/turn/turn_handle.hpp"
#include "provider_types/retry_wait.hpp"
#include "providers/interactive_login.hpp"
#include "store/config/config.hpp"
#include "term/terminal.hpp"

namespace nuvex::cli {

using conversation::Message;
using conversation::Permission;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kStreamErrorExplanation =
    "The error above was an exception we were not able to handle.\n"
    "These errors are often related to connection or authentication\n"
    "We've removed the conversation up to the most recent user message\n"
    "- depending on the error you may be able to continue";

// What the text form shows of a message in a run nobody watches. Its error
// blocks are held back in `held_errors`: the last one is the run's error,
// which the program prints once on standard error as it exits. A quiet run
// shows the assistant's answer text and nothing else.
Message headless_view(const Message& message, bool quiet, std::vector<std::string>& held_errors) {
  Message shown = message;
  shown.content.clear();
  for (const auto& block : message.content) {
    if (const auto* error = block.as<conversation::ErrorContent>()) {
      if (message.metadata.user_visible) held_errors.push_back(error->message);
      continue;
    }
    if (quiet && (message.role != conversation::Role::Assistant || block.as<mcp::TextContent>() == nullptr)) continue;
    shown.content.push_back(block);
  }
  if (quiet && shown.metadata.output_token_limit_reached) {
    shown.metadata.output_token_limit_reached = false;
    output::render_output_token_limit_warning(term::Stream::Err);
  }
  return shown;
}

// A long wait before a model call is tried again: on the chat's status
// line, where the spinner's text goes; otherwise (a run nobody watches, or a
// chat whose output is no terminal) as a line on standard error, which
// leaves standard output to the answer and its documents.
void show_retry_wait(const provider_types::RetryWait& wait, bool interactive, output::McpSpinners& spinners) {
  const std::string notice = provider_types::retry_wait_notice(wait);
  if (interactive && output::stdout_is_terminal()) {
    if (!output::is_showing_thinking()) output::show_thinking();
    output::set_thinking_message(notice);
    return;
  }
  spinners.hide();
  output::err(notice + "\n");
}

}  // namespace

base::Result<void> CliSession::process_message(Message message, base::CancellationToken token, bool interactive) {
  NUVEX_TRY(ensure_extensions_loaded(interactive));
  push_message(std::move(message));
  return process_agent_response(interactive, std::move(token));
}

base::Result<void> CliSession::handle_message_input(std::string text, const HistoryManager& history,
                                                    const term::LineEditor& editor) {
  history.save(editor);
  push_message(Message::user().with_text(text));
  NUVEX_TRY(agent_->get_provider());
  output::out("\n");
  output::run_status_hook("thinking");
  output::show_thinking();
  const auto start = Clock::now();
  auto replied = process_agent_response(true, base::CancellationToken());
  output::hide_thinking();
  if (!replied) return go_on_after_refusal(std::move(replied));
  output::out(
      term::paint_for(term::Stream::Out, term::Style{}.dim(), "  ⏱ " + format_elapsed_time(Clock::now() - start)) +
      "\n");
  return {};
}

base::Result<void> CliSession::go_on_after_refusal(base::Result<void> replied) {
  if (replied) return replied;
  const base::Error& error = replied.error();
  if (!error.find<context_management::PromptRefused>() && !session::is_active_turn_error(error)) return replied;
  // Neither sent nor stored: the prompt leaves the conversation shown too.
  if (!messages_.empty()) messages_.truncate(messages_.size() - 1);
  output::render_error(error.full_message());
  return {};
}

base::Result<void> CliSession::process_agent_response(bool interactive, base::CancellationToken token) {
  const bool json_mode = output_format_ == "json";
  const bool stream_json = output_format_ == "stream-json";
  const bool text_mode = !json_mode && !stream_json;
  agents::types::SessionConfig turn;
  turn.id = session_id_;
  turn.schedule_id = schedule_id_;
  turn.max_turns = max_turns_;
  turn.retry_config = retry_config_;

  if (messages_.empty()) return base::fail("No user message");
  Message user_message = messages_.messages().back();

  // Keys typed during the reply are neither echoed into it nor lost: they
  // wait for the next prompt. Ctrl-C from here to the end of the reply
  // cancels it instead of ending the process.
  term::SilentInput silent = interactive ? term::SilentInput::enter(STDIN_FILENO) : term::SilentInput();
  // Someone watches this turn and can finish a browser sign-in it needs.
  const base::TaskLocal<bool>::Scope login_scope(providers::INTERACTIVE_LOGIN,
                                                 interactive ? std::optional<bool>(true) : std::nullopt);
  InterruptWatcher watcher(token);
  auto started = turn::TurnHandle::start(*agent_, std::move(user_message), turn, token, turn::seam::enabled());
  if (!started) return std::unexpected(std::move(started).error());
  turn::TurnHandle& handle = *started;

  output::McpSpinners spinners;
  output::MarkdownBuffer markdown;
  output::ThinkingStream thinking;
  std::set<std::string> offered_urls;
  const auto start = Clock::now();
  std::optional<Clock::time_point> first_token;
  std::optional<conversation::ProviderUsage> latest_usage;
  std::optional<base::Error> turn_error;
  bool error_cancelled = false;
  std::vector<std::string> held_errors;
  // Whether this reply put anything on standard output in the text form.
  bool rendered = false;
  // A cut-off run nobody goes on with prints no question the model never asked.
  const auto unanswered = interactive ? turn::UnansweredPrompt::Ask : turn::UnansweredPrompt::Leave;

  // A failure that ends the turn early still ends the run as a failed run
  // does: with the error document or event, then the error.
  auto end_with_error = [&](base::Error error) {
    error_cancelled = true;
    handle.cancel();
    turn_error = std::move(error);
  };

  while (true) {
    auto item = handle.next();
    if (!item || !*item) {
      // What ends the reply here (the interrupted turn's text, an error)
      // goes on lines of its own, with no spinner line left before it.
      if (interactive) output::hide_thinking();
      spinners.hide();
    }
    if (!item) {
      if (handle.cancelled()) handle_interrupted_messages(true, handle.prompt_id(), unanswered);
      break;
    }

    if (!*item) {
      base::Error error = std::move(*item).error();
      handle_agent_error(error, !interactive  ? AgentErrorReport::RunError
                                : stream_json ? AgentErrorReport::StreamEvent
                                              : AgentErrorReport::Terminal);
      if (!handle.cancelled()) error_cancelled = true;
      handle.cancel();
      handle_interrupted_messages(false, handle.prompt_id(), unanswered);
      // Advice for the person who may go on with the conversation.
      if (interactive && !stream_json) output::render_error(kStreamErrorExplanation);
      turn_error = std::move(error);
      break;
    }

    auto& event = **item;
    if (auto* usage = std::get_if<turn_types::UsageUpdate>(&event)) {
      latest_usage = std::move(usage->usage);
      continue;
    }
    if (std::holds_alternative<turn_types::MessageUsageEvent>(event)) continue;
    if (auto* notification = std::get_if<turn_types::ExtensionNotification>(&event)) {
      // A quiet run prints the model's reply and nothing else: not what its
      // tools or subagents tell along the way.
      if (quiet_ && !interactive && text_mode) continue;
      handle_mcp_notification(notification->request_id, notification->notification, spinners, stream_json, interactive,
                              json_mode, debug_);
      continue;
    }
    if (auto* replaced = std::get_if<turn_types::ConversationReplaced>(&event)) {
      messages_ = std::move(replaced->conversation);
      continue;
    }
    if (auto* retry_wait = std::get_if<turn_types::RetryWaitEvent>(&event)) {
      show_retry_wait(retry_wait->wait, interactive, spinners);
      continue;
    }

    const Message& message = std::get<turn_types::MessageEvent>(event).message;
    if (!first_token && message_has_text(message)) first_token = Clock::now();

    if (auto confirmation = find_tool_confirmation(message)) {
      Permission answer = Permission::Cancel;
      if (interactive) {
        answer = NUVEX_TRY(prompt_tool_confirmation(*confirmation));
        if (answer == Permission::Cancel)
          output::render_text("Tool call cancelled. Returning to chat...", term::Color::Yellow, true);
      } else {
        auto decided = headless_confirmation_answer(config::Config::global().get_nuvex_mode());
        if (!decided) {
          // The run ends on this question. Waited for before anything lets
          // go of its stream, the turn stores what it keeps of the call the
          // same way whichever thread is quicker.
          handle.cancel_and_wait();
          end_with_error(std::move(decided).error());
          break;
        }
        answer = *decided;
        base::log::write(kSessionLogTarget, base::log::Level::Warn,
                         "Tool confirmation required in non-interactive mode, denying",
                         {{"tool_name", confirmation->tool_name}});
      }
      // A cancel ends the turn, with the call's cancelled response stored.
      auto cancelled = handle.answer_confirmation(confirmation->id, answer);
      if (!cancelled) {
        if (interactive) return std::unexpected(std::move(cancelled).error());
        end_with_error(std::move(cancelled).error());
        break;
      }
      if (!*cancelled) continue;
      push_message(std::move(**cancelled));
      break;
    }

    if (auto elicitation = find_elicitation_request(message)) {
      if (!interactive) {
        base::log::write(kSessionLogTarget, base::log::Level::Warn,
                         "Elicitation requested in non-interactive mode, cancelling");
        end_with_error(
            base::Error("Elicitation requested but no interactive terminal is available to collect user input"));
        break;
      }
      output::hide_thinking();
      spinners.hide();
      auto outcome =
          collect_elicitation_input(elicitation->message, elicitation->requested_schema, handle.cancel_token());
      if (!outcome) {
        output::render_error("Failed to collect input: " + outcome.error().message());
        handle.cancel();
        break;
      }
      if (outcome->action == conversation::ElicitationAction::Decline)
        output::render_text("Information request declined.", term::Color::Yellow, true);
      else if (outcome->action == conversation::ElicitationAction::Cancel)
        output::render_text("Information request cancelled.", term::Color::Yellow, true);
      base::Json user_data = outcome->content.is_object() ? outcome->content : base::Json::object();
      // The running turn takes the answer and goes on producing events.
      push_message(NUVEX_TRY(handle.answer_elicitation(elicitation->id, std::move(user_data), outcome->action)));
      if (outcome->action == conversation::ElicitationAction::Cancel) break;
      continue;
    }

    log_tool_metrics(message, messages_);
    push_message(message);
    if (interactive) output::hide_thinking();
    spinners.hide();
    if (stream_json) {
      emit_stream_event(MessageStreamEvent{message});
    } else if (text_mode) {
      if (interactive) {
        output::render_message_streaming(message, markdown, thinking, debug_);
        rendered = true;
      } else {
        Message view = headless_view(message, quiet_, held_errors);
        rendered = rendered || !view.content.empty();
        output::render_message_streaming(view, markdown, thinking, debug_);
      }
      maybe_open_credits_top_up_url(message, interactive, offered_urls);
    }
  }

  const bool cancelled = handle.cancelled();
  if (cancelled && !error_cancelled) handle.cancel_with_subagents();
  auto reply_error = headless_run_error(interactive, cancelled, turn_error, messages_);
  if (stream_json && reply_error) emit_stream_event(ErrorStreamEvent{reply_error->message()});
  if (json_mode) {
    JsonOutput document;
    document.messages = messages_.user_visible_messages();
    document.metadata.usage = read_usage_figures(*agent_->sessions(), session_id_);
    document.metadata.status = reply_error ? "error" : "completed";
    print_json_output(document);
  } else if (stream_json) {
    if (!reply_error) emit_stream_event(CompleteStreamEvent{read_usage_figures(*agent_->sessions(), session_id_)});
  } else {
    output::flush_markdown_buffer_current_theme(markdown);
    // A run that failed before any of its reply was shown leaves standard
    // output empty: its error is on standard error.
    if (rendered || !reply_error) output::out("\n");
    // Error blocks that did not become the run's error are still shown.
    for (const auto& held : held_errors)
      if (!reply_error || reply_error->message() != held)
        output::err("error: " + output::clean_terminal_text(held) + "\n");
    if (show_stats_) print_run_stats(start, first_token, latest_usage);
  }
  if (interactive) output::emit_attention_bell();
  if (reply_error) return std::unexpected(std::move(*reply_error));
  return {};
}

}  // namespace nuvex::cli
