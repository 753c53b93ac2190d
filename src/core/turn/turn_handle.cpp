#include "core/turn/turn_handle.hpp"

#include <set>
#include <utility>

#include "base/log.hpp"
#include "core/agents/agent.hpp"
#include "core/turn/persistence.hpp"
#include "core/turn/tool_approval.hpp"
#include "core/turn/turn_handle_parts.hpp"
#include "provider_types/session_context/session_context.hpp"

namespace nuvex::turn {

using conversation::Message;
using conversation::Role;

namespace {

constexpr std::string_view kCorrectionQuestion = "Yes — what would you like me to do?";

Message cancelled_tool_call_message(std::string_view request_id) {
  return Message::user().with_tool_response(std::string(request_id), cancelled_by_user_result());
}

// What the store already holds of the session: message ids and the ids of
// answered tool calls. A turn cut off while its tools ran usually stored
// none of that iteration, but it may have stored all of it.
struct StoredState {
  std::set<std::string> message_ids;
  std::set<std::string> answered_calls;
};

std::optional<StoredState> read_stored_state(const session::SessionManager& sessions, const std::string& id) {
  auto stored = sessions.get_session(id, true, {});
  if (!stored) {
    base::log::warn("Could not read the session to store the repair of an interrupted turn: " +
                    stored.error().message());
    return std::nullopt;
  }
  StoredState state;
  if (stored->conversation)
    for (const auto& message : stored->conversation->messages()) {
      if (message.id) state.message_ids.insert(*message.id);
      for (auto& call : message.get_tool_response_ids()) state.answered_calls.insert(call);
    }
  return state;
}

}  // namespace

TurnAnswers::TurnAnswers(std::shared_ptr<Agent> agent, std::string session_id)
    : agent_(std::move(agent)), session_id_(std::move(session_id)) {}

TurnAnswers TurnAnswers::for_session(Agent& agent, std::string session_id) {
  return TurnAnswers(agent.shared_from_this(), std::move(session_id));
}

base::Result<void> TurnAnswers::deliver_confirmation(std::string_view request_id,
                                                     conversation::Permission permission) const {
  return submit_tool_confirmation(*agent_, session_id_, request_id, permission);
}

base::Result<void> TurnAnswers::deliver_elicitation(const Message& answer) const {
  return deliver_elicitation_answer(*agent_, session_id_, answer);
}

struct TurnHandle::State {
  std::shared_ptr<Agent> agent;
  std::string session_id;
  base::CancellationToken cancel;
  AfterCancel after_cancel = AfterCancel::Stop;
  std::optional<turn_types::AgentEventStream> stream;
  std::optional<std::string> prompt_id;
};

TurnHandle::TurnHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
TurnHandle::TurnHandle(TurnHandle&&) noexcept = default;
TurnHandle& TurnHandle::operator=(TurnHandle&&) noexcept = default;
TurnHandle::~TurnHandle() = default;

TurnHandle TurnHandle::over(Agent& agent, std::string session_id, base::CancellationToken cancel,
                            AfterCancel after_cancel, turn_types::AgentEventStream stream) {
  auto state = std::make_unique<State>();
  state->agent = agent.shared_from_this();
  state->cancel = std::move(cancel);
  state->after_cancel = after_cancel;
  // Whichever thread pulls, the work a pull does runs for this session.
  state->stream.emplace(session_context::with_session_id_stream(session_id, std::move(stream)));
  state->session_id = std::move(session_id);
  return TurnHandle(std::move(state));
}

TurnHandle handle_over(Agent& agent, std::string session_id, base::CancellationToken cancel, AfterCancel after_cancel,
                       turn_types::AgentEventStream stream) {
  return TurnHandle::over(agent, std::move(session_id), std::move(cancel), after_cancel, std::move(stream));
}

base::Result<TurnHandle> TurnHandle::start(Agent& agent, Message user_message, types::SessionConfig session_config,
                                           base::CancellationToken cancel, bool use_state_machine,
                                           AfterCancel after_cancel) {
  std::string id = session_config.id;
  user_message = std::move(user_message).with_generated_id_if_missing();
  std::optional<std::string> prompt_id = user_message.id;
  auto stream = NUVEX_TRY(session_context::with_session_id(id, [&] {
    return reply(agent, std::move(user_message), std::move(session_config), cancel, use_state_machine,
                 after_cancel == AfterCancel::Drain);
  }));
  TurnHandle handle = over(agent, std::move(id), std::move(cancel), after_cancel, std::move(stream));
  handle.state_->prompt_id = std::move(prompt_id);
  return handle;
}

base::Result<std::optional<TurnHandle>> TurnHandle::resume(Agent& agent, types::SessionConfig session_config,
                                                           base::CancellationToken cancel) {
  std::string id = session_config.id;
  auto resumed = NUVEX_TRY(session_context::with_session_id(
      id, [&] { return seam::resume_turn(agent.shared_from_this(), session_config, cancel); }));
  if (!resumed) return std::optional<TurnHandle>();
  return std::optional<TurnHandle>(
      over(agent, std::move(id), std::move(cancel), AfterCancel::Stop, std::move(*resumed)));
}

std::optional<base::Result<turn_types::AgentEvent>> TurnHandle::next() {
  if (!state_->stream) return std::nullopt;
  std::optional<base::Result<turn_types::AgentEvent>> item;
  if (state_->after_cancel == AfterCancel::Drain) {
    // The turn sees the cancel itself and ends its stream when it has
    // stopped; the pull must not give up before that.
    item = state_->stream->next();
  } else if (state_->cancel.is_cancelled()) {
    state_->stream.reset();
    return std::nullopt;
  } else {
    item = state_->stream->next(state_->cancel);
  }
  if (!item) state_->stream.reset();
  return item;
}

base::Result<std::optional<Message>> TurnHandle::answer_confirmation(std::string_view request_id,
                                                                     conversation::Permission permission) {
  NUVEX_TRY(answers().deliver_confirmation(request_id, permission));
  if (permission != conversation::Permission::Cancel) return std::optional<Message>();
  // The turn would take the cancel as a refusal and go on to the next model
  // call. Ended here, it is waited for: the classic loop then stores the
  // model's request with the cancelled answer, and nothing of the turn
  // lands after what is stored below.
  cancel_and_wait();
  const auto& sessions = *state_->agent->sessions();
  auto session = NUVEX_TRY(sessions.get_session(state_->session_id, true, {}));
  const std::string id(request_id);
  bool requested = false;
  if (session.conversation) {
    // From the end: a model may repeat the id of an earlier call.
    const auto& list = session.conversation->messages();
    for (auto it = list.rbegin(); it != list.rend() && !requested; ++it) {
      if (it->get_tool_response_ids().contains(id)) return std::optional<Message>(*it);
      requested = it->get_tool_request_ids().contains(id);
    }
  }
  // A paused machine turn stored the request, and the question's answer
  // only as the user's decision: the call's answer goes after them. Without
  // the request the answer would stand alone, and the next request's repair
  // would drop it.
  Message cancelled = cancelled_tool_call_message(request_id);
  if (!requested) {
    base::log::warn("The cancelled tool call's request is not stored; its answer is not stored either",
                    {{"request_id", std::string(request_id)}});
    return std::optional<Message>(std::move(cancelled));
  }
  auto stored = persist_message_with_id(sessions, state_->session_id, std::move(cancelled));
  if (!stored) return std::unexpected(stored.error());
  return std::optional<Message>(std::move(*stored));
}

base::Result<Message> TurnHandle::answer_elicitation(std::string_view request_id, base::Json data,
                                                     conversation::ElicitationAction action) {
  Message answer = Message::user()
                       .with_content(conversation::ActionRequired{
                           conversation::ElicitationResponseAction{std::string(request_id), std::move(data), action}})
                       .with_generated_id_if_missing();
  if (auto delivered = answers().deliver_elicitation(answer); !delivered) {
    const std::string failure = "Failed to submit elicitation response: " + delivered.error().message();
    base::log::error(failure);
    return base::fail(failure);
  }
  if (action == conversation::ElicitationAction::Cancel) cancel();
  return answer;
}

TurnAnswers TurnHandle::answers() const { return TurnAnswers(state_->agent, state_->session_id); }

void TurnHandle::cancel() {
  state_->cancel.cancel();
  state_->stream.reset();
}

void TurnHandle::cancel_and_wait() {
  state_->cancel.cancel();
  if (state_->stream)
    while (state_->stream->next()) {
    }
  cancel();
}

void TurnHandle::cancel_with_subagents() {
  cancel();
  cancel_foreground_subagents(*state_->agent, state_->session_id);
}

const base::CancellationToken& TurnHandle::cancel_token() const { return state_->cancel; }

bool TurnHandle::cancelled() const { return state_->cancel.is_cancelled(); }

const std::optional<std::string>& TurnHandle::prompt_id() const { return state_->prompt_id; }

std::optional<Message> TurnHandle::finish_interrupted(bool by_user, conversation::Conversation& shown,
                                                      UnansweredPrompt unanswered) {
  return finish_interrupted_turn(*state_->agent, state_->session_id, by_user, shown, state_->prompt_id, unanswered);
}

std::optional<Message> finish_interrupted_turn(Agent& agent, const std::string& session_id, bool by_user,
                                               conversation::Conversation& shown,
                                               const std::optional<std::string>& prompt_id,
                                               UnansweredPrompt unanswered) {
  // The next turn is built from the store, not from `shown`, so what the
  // repair adds is stored too; without that the model would never hear of
  // the cut-off calls or the question.
  const auto& sessions = *agent.sessions();
  const std::optional<StoredState> stored = read_stored_state(sessions, session_id);
  auto& list = shown.messages();

  if (prompt_id && !(stored && stored->message_ids.contains(*prompt_id))) {
    // The turn's first write stores its prompt before any model call: without
    // it the turn wrote nothing, and the session may be another turn's now.
    // What this turn had added on screen goes; nothing is written.
    while (!list.empty() && list.back().metadata.turn_context) list.pop_back();
    if (!list.empty() && list.back().role == Role::User && !list.back().content.empty() &&
        list.back().content.front().as<conversation::ToolResponse>() == nullptr)
      list.pop_back();
    return std::nullopt;
  }
  auto store = [&](Message message) {
    if (!stored) return message;
    auto kept = persist_message_with_id(sessions, session_id, message);
    if (!kept) {
      base::log::warn("Could not store the repair of an interrupted turn: " + kept.error().message());
      return message;
    }
    return std::move(*kept);
  };
  auto close_turn = [&] {
    Message question = store(Message::assistant().with_text(kCorrectionQuestion));
    shown.push(question);
    return question;
  };

  if (!list.empty() && list.back().role == Role::Assistant) {
    std::vector<std::string> pending;
    for (const auto& block : list.back().content)
      if (const auto* request = block.as<conversation::ToolRequest>()) pending.push_back(request->id);
    if (!pending.empty()) {
      const std::string reason =
          by_user ? "Interrupted by the user to make a correction" : "An uncaught error happened during tool use";
      if (stored && !(list.back().id && stored->message_ids.contains(*list.back().id))) store(list.back());
      Message responses = Message::user();
      Message unstored = Message::user();
      for (auto& id : pending) {
        const bool answered = stored && stored->answered_calls.contains(id);
        auto error = std::unexpected(mcp::ErrorData{mcp::kInternalErrorCode, reason, std::nullopt});
        if (!answered) unstored = std::move(unstored).with_tool_response(id, error);
        responses = std::move(responses).with_tool_response(std::move(id), std::move(error));
      }
      if (!unstored.content.empty()) {
        unstored = store(std::move(unstored));
        if (unstored.content.size() == responses.content.size()) responses.id = unstored.id;
      }
      shown.push(std::move(responses));
      return close_turn();
    }
  }

  while (!list.empty()) {
    const Message& last = list.back();
    if (last.metadata.turn_context) {
      list.pop_back();
      continue;
    }
    if (last.role == Role::Assistant || last.content.empty()) return std::nullopt;
    // A prompt the model never answered goes; answered tool calls stay.
    if (last.content.front().as<conversation::ToolResponse>() == nullptr) {
      if (unanswered == UnansweredPrompt::Leave) return std::nullopt;
      list.pop_back();
    }
    return close_turn();
  }
  return std::nullopt;
}

}  // namespace nuvex::turn
