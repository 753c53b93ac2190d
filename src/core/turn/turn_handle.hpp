#pragma once

// The one way a front end drives a user turn: it starts the turn, pulls its
// events, answers what the turn asks (a tool confirmation, an elicitation),
// and ends it. The terminal drives its turns through it; any other front end
// (an editor's prompt, a schedule, a subagent) needs nothing else.
//
// Threading: a handle belongs to the thread that pulls its events; `next`,
// the answers and `finish_interrupted` are called from that thread only.
// `cancel_token()` may be cancelled from any thread (a Ctrl-C watcher does):
// the pending `next` then returns nothing and the turn stops at its next wait.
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

// Makes the stored conversation of `session_id` consistent again after a
// turn was cut off (by the user when `by_user`, else by an error), so that the next turn
// starts from a history a model accepts: every tool request answered and
// the turn closed by an assistant message. `shown` is the conversation as
// the front end holds it; it gets the same repair. Returns the closing
// question when one was added, for the front end to show.
std::optional<conversation::Message> finish_interrupted_turn(Agent& agent, const std::string& session_id, bool by_user,
                                                             conversation::Conversation& shown);

class TurnHandle {
 public:
  // Sets the turn up (see `turn::reply`) and returns once its events can be
  // pulled. `cancel` is the turn's own token: cancelling it ends the turn.
  static base::Result<TurnHandle> start(Agent& agent, conversation::Message user_message,
                                        types::SessionConfig session_config, base::CancellationToken cancel,
                                        bool use_state_machine);

  TurnHandle(TurnHandle&&) noexcept;
  TurnHandle& operator=(TurnHandle&&) noexcept;
  ~TurnHandle();

  // The next event; nothing once the turn has ended or was cancelled.
  std::optional<base::Result<turn_types::AgentEvent>> next();

  // The user's answer to the tool confirmation `request_id`. A cancel also
  // stores the call's cancelled response and ends the turn; that response is
  // returned for the front end to show.
  base::Result<std::optional<conversation::Message>> answer_confirmation(std::string_view request_id,
                                                                         conversation::Permission permission);

  // The user's answer to the elicitation `request_id`, handed to the tool
  // call waiting for it; the running turn goes on producing events. A cancel
  // ends the turn. Returns the answer as stored, for the front end to show.
  base::Result<conversation::Message> answer_elicitation(std::string_view request_id, base::Json data,
                                                         conversation::ElicitationAction action);

  // Ends the turn: the stream stops at its next wait.
  void cancel();
  // Ends the turn and also stops the session's foreground subagents; for a
  // cancel by the user.
  void cancel_with_subagents();
  const base::CancellationToken& cancel_token() const;
  bool cancelled() const;

  // The repair below, for this turn's session.
  std::optional<conversation::Message> finish_interrupted(bool by_user, conversation::Conversation& shown);

 private:
  struct State;
  explicit TurnHandle(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace nuvex::turn
