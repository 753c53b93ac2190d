#pragma once

// The classic turn engine: one model call per iteration, the tools each
// answer asks for, and the decisions at the end of an answer, until the turn
// ends normally (cancelled, turn limit, final output, nothing more to do) or
// after an error item.
//
// Threading: a loop lives on the task-pool thread that runs its turn and is
// touched by nothing else. It waits on `wait_`, a child of the turn's token
// that dropping the stream also cancels: a cancelled turn finishes and
// stores its iteration, an abandoned one (`TurnSink::dropped`) stops at once:
// the step that finds its consumer gone (an emit that fails, or `gone()`
// before a write) returns `End`, and every step passes `End` straight up.
// A consumer that cancels the turn and then lets go at once (an editor's
// cancel) stops it as an abandonment would, but what the iteration gathered
// is still stored when the loop goes, so the next turn sees the answer that
// had come whichever of the two the loop met first.
// Agent state is locked one piece at a time, never across a wait.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/agents/agent.hpp"
#include "core/agents/final_output_reminders.hpp"
#include "core/context_management/tool_pair_summary.hpp"
#include "core/session/turn_lease.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/tool_execution.hpp"
#include "core/turn/turn_context.hpp"
#include "core/turn/turn_preparation.hpp"
#include "core/turn/turn_stream.hpp"
#include "provider_types/conversation/reply_ids.hpp"

namespace nuvex::turn {

struct ClassicTurnInput {
  // What the turn read when it started; the messages the loop works on are
  // `turn.session.conversation`.
  TurnContext turn;
  types::SessionConfig config;
  base::CancellationToken cancel;
  // The last of the messages is the turn's user message, not stored yet: the
  // loop stores it with the turn context, or on its own when the turn ends
  // before that.
  bool user_message_unstored = false;
  // The turn's lease on the session, when it has one: taken with the first
  // write, if that is the loop's, and given back with the last.
  std::shared_ptr<session::TurnLease> lease = nullptr;
  // Whether a cancel leaves the calls it cut off while they ran to the
  // loop to answer: a consumer that reads the cancelled turn to its end has
  // no answer of its own for them (one that lets go at once, the terminal,
  // answers them in its repair).
  bool answer_calls_cut_running = false;
};

// Names the session with the model beside the turn, when it should get a
// name; never fails the turn. `held`: the session with its messages as the
// turn stored them, which naming then does not read again.
void start_session_title_task(std::shared_ptr<Agent> agent, std::shared_ptr<provider_types::Provider> provider,
                              std::string session_id, std::optional<session::Session> held = std::nullopt);

// Sets the turn up and runs it, emitting into `sink`. A failing set-up is
// emitted as the one error item.
void run_classic_turn(std::shared_ptr<Agent> agent, ClassicTurnInput input, TurnSink& sink);

class ClassicLoop {
 public:
  // `End`: the stream is over (ended normally, after its error item, or
  // its consumer is gone).
  enum class [[nodiscard]] Flow{Continue, End};

  ClassicLoop(std::shared_ptr<Agent> agent, ClassicTurnInput input, TurnSink& sink);
  // Books usage still unbooked, as when the turn is abandoned.
  ~ClassicLoop();
  ClassicLoop(const ClassicLoop&) = delete;
  ClassicLoop& operator=(const ClassicLoop&) = delete;
  void run();

 private:
  base::Result<void> set_up();
  // Steps of one iteration; `End` means the stream is over.
  Flow start_of_turn();
  // Builds the turn context block and stores it when its text changed.
  Flow store_turn_context();
  Flow head_of_iteration();
  Flow model_call();
  Flow after_answer();
  Flow handle_item(provider_types::MessageStreamItem item);
  Flow handle_provider_error(const provider_types::ProviderError& error);
  Flow end_of_answer();
  // Counts the iteration's refused final-output calls as failed attempts at
  // the recipe's answer; past the last one the turn ends in error.
  Flow final_output_refused();
  // Ends the turn in error without the recipe's answer, `last` saying why.
  Flow give_up_on_final_output(agents::final_output_tool::FinalOutputMiss last);
  Flow stop_hooks();
  Flow final_output_at_head(std::string output);
  Flow store_summaries();
  Flow handle_tool_requests(std::vector<conversation::ToolRequest> requests, const conversation::Message& answer);
  using RequestMetadata = std::map<std::string, std::optional<base::Json>, std::less<>>;
  Flow run_tool_streams(ToolStreams streams, RequestToResponse& responses, const RequestMetadata& metadata);
  Flow end_normally();
  // The turn's output text and usage on the "reply" span and on this loop's.
  void record_turn_outcome();
  // Books the usage of the model calls seen so far; done before any other
  // write or tool call, and with the iteration's messages when nothing
  // came between.
  Flow book_usage();
  // Writes the unbooked usage (if any) on its own and forgets it, whether or
  // not the write worked.
  base::Result<void> store_unbooked_usage();
  // The unbooked usage is stored: the turn's row takes its counters, as the
  // store's did, and nothing is left to book.
  void unbooked_usage_stored();
  // Stores the turn's user message if it is still unstored; a failure is
  // only logged.
  void store_unstored_user_message();
  // Stores what the iteration gathered (never half a tool call) and forgets
  // it; a failing store is only logged.
  void store_gathered();
  // `store_gathered`, then emits `error`.
  Flow fail(base::Error error);
  // False: the consumer is gone and the step returns `End`.
  [[nodiscard]] bool emit(turn_types::AgentEvent event) { return sink_.emit(std::move(event)); }
  [[nodiscard]] bool emit_message(conversation::Message message) { return sink_.message(std::move(message)); }
  // Asked before a write: an abandoned turn stores nothing more.
  bool gone() const { return sink_.gone(); }

  struct Iteration {
    conversation::Conversation to_add;
    conversation::ReplyIds reply_ids;
    std::optional<std::string> final_output_text;
    std::optional<conversation::ProviderUsage> last_usage;
    std::optional<std::string> response_id;
    bool no_tools_run = true;
    bool exit_requested = false;
    bool error_seen = false;
    bool compacted = false;
    bool output_limit_reached = false;
    bool had_content = false;
    bool had_thinking = false;
    std::size_t tool_calls_this_turn = 0;
  };

  std::shared_ptr<Agent> agent_;
  std::shared_ptr<session::SessionManager> sessions_;
  TurnSink& sink_;
  types::SessionConfig config_;
  std::string session_id_;
  conversation::Conversation conversation_;
  // The turn's user message while it waits to be stored with the turn context.
  std::optional<conversation::Message> unstored_user_message_;
  // Null for a turn that runs without one (a subagent's).
  std::shared_ptr<session::TurnLease> lease_;
  // What the turn read when it started (the row without its messages, which
  // `conversation_` took over); the row's usage follows the turn's bookings.
  TurnContext turn_;
  PreparedTurn prepared_;
  conversation::NuvexMode mode_ = conversation::NuvexMode::Auto;
  base::CancellationToken cancel_;
  bool answer_calls_cut_running_ = false;
  base::CancellationToken wait_;
  base::CancelRegistration drop_link_;
  std::optional<conversation::InferenceMetadata> inference_;
  // "reply_stream", current while the loop runs; null when no span is
  // exported.
  otel::ReplyStreamSpanHandle span_;
  std::size_t tool_requests_at_start_ = 0;
  std::size_t tool_call_cutoff_ = 0;
  std::filesystem::path working_dir_;

  std::uint32_t turns_taken_ = 0;
  std::uint32_t max_turns_ = 1000;
  std::int32_t compaction_attempts_ = 0;
  std::uint32_t empty_retries_ = 0;
  // Failed attempts at the final output in this turn: reminders given and
  // refused calls.
  std::uint32_t final_output_misses_ = 0;
  std::uint32_t stop_hook_blocks_ = 0;
  std::uint32_t stop_hook_block_cap_ = 8;
  std::chrono::system_clock::time_point turn_start_;
  std::string output_text_;
  conversation::Usage turn_usage_;
  std::vector<conversation::Message> initial_messages_;
  std::optional<std::string> compaction_info_;
  bool first_iteration_ = true;
  bool steering_on_ = false;
  bool goal_prompted_ = false;
  bool uncounted_after_stop_hook_ = false;
  bool uncounted_after_empty_answer_ = false;
  bool stop_hook_done_ = false;
  bool summary_awaited_ = false;
  std::optional<context_management::ToolPairSummaryTask> summary_task_;
  // Usage priced and announced but not yet booked, oldest first.
  std::vector<session::UsageBooking> unbooked_usage_;
  Iteration it_;
};

}  // namespace nuvex::turn
