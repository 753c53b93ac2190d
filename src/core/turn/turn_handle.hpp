#pragma once

// The one way a front end drives a user turn: it starts the turn (or takes
// up one paused for stored confirmations), pulls its events, answers what
// the turn asks (a tool confirmation, an elicitation), and ends it. The
// terminal, the scheduler, the editor's server (a prompt, a live voice
// delegation, a turn taken up on load) and the subagent handler drive their
// turns through it, and the front ends of the coming work (subagents and
// the orchestrator, local review, the messaging gateway, live voice) will
// have this door only: the entry, the answers and the take-up behind it are
// private to core/turn (turn_handle_parts.hpp). The handle also puts the
// session id in the task-local the providers read (session_context), for
// the turn's set-up and for every pull, so no front end sets it.
//
// Threading: a handle belongs to the thread that pulls its events; `next`,
// `answer_confirmation`, `answer_elicitation`, `cancel`,
// `cancel_with_subagents` and `finish_interrupted` are called from that
// thread only. Two things may come from any thread:
// - cancelling the token the turn was started with (`cancel_token()`; a
//   Ctrl-C watcher does, or an editor's cancel that finds the token in the
//   server's table of running turns): the pending `next` then returns
//   nothing and the turn stops at its next wait;
// - answers through `answers()`, a small copyable port: an editor's
//   permission or form answer arrives as a request of its own, on another
//   thread than the one pulling, and goes in there while the turn streams.
// Dropping the handle drops the stream, which stops the turn the same way.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "core/turn/agent_names.hpp"
#include "provider_types/conversation/conversation.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/permission.hpp"
#include "turn_types/events.hpp"

namespace nuvex::turn {

// What `finish_interrupted_turn` does with a turn cut off before the model
// answered its prompt.
enum class UnansweredPrompt {
  // Someone goes on with the conversation: the prompt leaves `shown` and
  // the question closes the turn.
  Ask,
  // Nobody does (a headless run): the turn stays as stored, and nothing
  // reads as an answer the model never gave.
  Leave,
};

// Makes the stored conversation of `session_id` consistent again after a
// turn was cut off (by the user when `by_user`, else by an error), so that the next turn
// starts from a history a model accepts: every tool request answered and
// the turn closed by an assistant message. `shown` is the conversation as
// the front end holds it; it gets the same repair. Returns the closing
// question when one was added, for the front end to show.
//
// `prompt_id` names the message the turn was started with. A turn whose
// prompt the store does not hold stored nothing (another turn had the
// session, or its first write failed) and never reached the model: there is
// nothing to close, so nothing is stored and no question is asked; the
// prompt only leaves `shown`.
std::optional<conversation::Message> finish_interrupted_turn(Agent& agent, const std::string& session_id, bool by_user,
                                                             conversation::Conversation& shown,
                                                             const std::optional<std::string>& prompt_id = std::nullopt,
                                                             UnansweredPrompt unanswered = UnansweredPrompt::Ask);

// Where the answers to one session's questions go. Copies share nothing but
// the agent and the session id, and every delivery may be made from any
// thread, also after the handle it came from is gone (an answer to a turn
// that ended is refused as stale). A delivery only hands the answer over:
// unlike the handle's own answers, a cancel here neither ends the turn nor
// stores anything besides what the turn stores.
class TurnAnswers {
 public:
  // For questions no handle of this process asked: a machine turn paused in
  // the store, asked again after a restart, takes its answers through the
  // session.
  static TurnAnswers for_session(Agent& agent, std::string session_id);

  const std::string& session_id() const { return session_id_; }

  // The user's answer to the tool confirmation `request_id`: to a provider
  // that answers permissions itself, the waiting turn, or a paused machine
  // turn through the session. Fails for a request unknown, stale, or
  // answered differently before.
  base::Result<void> deliver_confirmation(std::string_view request_id, conversation::Permission permission) const;

  // Hands the elicitation answer `answer` carries to the tool call waiting
  // for it, storing the answer once the claim is made.
  base::Result<void> deliver_elicitation(const conversation::Message& answer) const;

 private:
  friend class TurnHandle;
  TurnAnswers(std::shared_ptr<Agent> agent, std::string session_id);
  std::shared_ptr<Agent> agent_;
  std::string session_id_;
};

// How `next` reads a cancelled turn.
enum class AfterCancel {
  // Nothing more at once; the turn stops at its next wait. For a front end
  // whose user has moved on.
  Stop,
  // What the turn still yields until it has stopped by itself (the running
  // iteration, stored). For a subagent, whose run keeps what it said.
  Drain,
};

class TurnHandle {
 public:
  // Sets the turn up (stores the message, given an id when it has none,
  // fires the hooks, runs a slash command, loads the conversation) and
  // returns once its events can be pulled. `cancel` is the turn's own token: cancelling it ends the turn
  // after the running iteration is stored. One turn per session at a time:
  // a second fails with "session already has an active turn".
  static base::Result<TurnHandle> start(Agent& agent, conversation::Message user_message,
                                        types::SessionConfig session_config, base::CancellationToken cancel,
                                        bool use_state_machine, AfterCancel after_cancel = AfterCancel::Stop);

  // Takes up the session's machine turn that stopped for tool confirmations:
  // it asks nothing again itself (the front end shows the stored questions),
  // and runs on once the answers are in, at once when one already waits to
  // be applied. Nothing while the state machine is switched off, no engine
  // is registered, or no question and no answer waits. Takes the session's
  // turn slot as `start` does.
  static base::Result<std::optional<TurnHandle>> resume(Agent& agent, types::SessionConfig session_config,
                                                        base::CancellationToken cancel);

  TurnHandle(TurnHandle&&) noexcept;
  TurnHandle& operator=(TurnHandle&&) noexcept;
  ~TurnHandle();

  // The next event; nothing once the turn has ended or was cancelled.
  std::optional<base::Result<turn_types::AgentEvent>> next();

  // The user's answer to the tool confirmation `request_id`. A cancel also
  // ends the turn and returns once it has stopped, with the model's request
  // and the call's cancelled response stored in that order; that response is
  // returned for the front end to show.
  base::Result<std::optional<conversation::Message>> answer_confirmation(std::string_view request_id,
                                                                         conversation::Permission permission);

  // The user's answer to the elicitation `request_id`, handed to the tool
  // call waiting for it; the running turn goes on producing events. A cancel
  // ends the turn. Returns the answer as stored, for the front end to show.
  base::Result<conversation::Message> answer_elicitation(std::string_view request_id, base::Json data,
                                                         conversation::ElicitationAction action);

  // The port for answers from other threads (see the top of this file).
  TurnAnswers answers() const;

  // Ends the turn: the stream stops at its next wait.
  void cancel();
  // Ends the turn and waits for it to stop, so that what it stores of the
  // cut-off iteration is stored before this returns.
  void cancel_and_wait();
  // Ends the turn and records the session's foreground subagents it cut off
  // as cancelled; for a cancel by the user.
  void cancel_with_subagents();
  const base::CancellationToken& cancel_token() const;
  bool cancelled() const;

  // The id the turn's user message is stored under; none for a turn taken up.
  const std::optional<std::string>& prompt_id() const;

  // `finish_interrupted_turn`, for this turn's session and prompt.
  std::optional<conversation::Message> finish_interrupted(bool by_user, conversation::Conversation& shown,
                                                          UnansweredPrompt unanswered = UnansweredPrompt::Ask);

 private:
  struct State;
  explicit TurnHandle(std::unique_ptr<State> state);
  static TurnHandle over(Agent& agent, std::string session_id, base::CancellationToken cancel, AfterCancel after_cancel,
                         turn_types::AgentEventStream stream);
  friend TurnHandle handle_over(Agent& agent, std::string session_id, base::CancellationToken cancel,
                                AfterCancel after_cancel, turn_types::AgentEventStream stream);
  std::unique_ptr<State> state_;
};

}  // namespace nuvex::turn
