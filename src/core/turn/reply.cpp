// The entry of a user turn: what kind of turn a message starts, and the
// short streams the entry answers itself.

#include <atomic>
#include <span>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/agents/final_output_tool.hpp"
#include "core/agents/tool_confirmation_coordinator.hpp"
#include "core/context_management/compaction.hpp"
#include "core/context_management/compaction_notices.hpp"
#include "core/context_management/prompt_size.hpp"
#include "core/hooks/hook_manager.hpp"
#include "core/otel/gen_ai/gen_ai_telemetry.hpp"
#include "core/otel/turn_span.hpp"
#include "core/session_naming/session_naming.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/classic_loop.hpp"
#include "core/turn/execute_commands.hpp"
#include "core/turn/goal_texts.hpp"
#include "core/turn/moim.hpp"
#include "core/turn/persistence.hpp"
#include "core/turn/seam/engine.hpp"
#include "core/turn/session_metrics.hpp"
#include "core/turn/stop_hooks.hpp"
#include "core/turn/turn_context.hpp"
#include "core/turn/turn_handle_parts.hpp"
#include "provider_types/session_context/session_context.hpp"

namespace nuvex::turn {
namespace {

using conversation::Message;
using conversation::SystemNotificationType;
using turn_types::AgentEventStream;
using turn_types::MessageEvent;

// What a turn holds until its stream ends or is dropped. The agent goes
// last: the guards refer to its state.
struct TurnHold {
  std::shared_ptr<Agent> agent;
  std::unique_ptr<ActiveTurns::Guard> active;
  std::optional<ActiveTurnGuard> turn;
};

AgentEventStream empty_stream() { return AgentEventStream::from_vector({}); }

AgentEventStream events_stream(std::vector<turn_types::AgentEvent> events) {
  std::vector<TurnItem> items;
  for (auto& event : events) items.emplace_back(std::move(event));
  return AgentEventStream::from_vector(std::move(items));
}

// `first`'s items, then `rest`'s.
AgentEventStream concat(AgentEventStream first, AgentEventStream rest) {
  return AgentEventStream([first = std::move(first), rest = std::move(rest),
                           in_rest = false](const base::CancellationToken& token) mutable -> std::optional<TurnItem> {
    if (!in_rest) {
      if (auto item = first.next(token)) return item;
      if (token.is_cancelled()) return std::nullopt;
      in_rest = true;
    }
    return rest.next(token);
  });
}

AgentEventStream chain(std::vector<turn_types::AgentEvent> first, AgentEventStream rest) {
  if (first.empty()) return rest;
  return concat(events_stream(std::move(first)), std::move(rest));
}

std::optional<conversation::ElicitationResponseAction> elicitation_answer(const Message& message) {
  for (const auto& block : message.content)
    if (const auto* action = block.as<conversation::ActionRequired>())
      if (const auto* response = std::get_if<conversation::ElicitationResponseAction>(&action->data)) return *response;
  return std::nullopt;
}

// Hands the answer to the tool call waiting for it; the message is stored
// once the claim is made.
base::Result<void> complete_elicitation(Agent& agent, const std::string& session_id,
                                        const conversation::ElicitationResponseAction& answer, const Message& message) {
  using action_required::ElicitationOutcome;
  ElicitationOutcome outcome =
      answer.action == conversation::ElicitationAction::Accept    ? ElicitationOutcome::accept(answer.user_data)
      : answer.action == conversation::ElicitationAction::Decline ? ElicitationOutcome::decline()
                                                                  : ElicitationOutcome::cancel();
  const auto& sessions = agent.sessions();
  auto claim = NUVEX_TRY(sessions->storage()->action_required_manager()->claim_response(answer.id, session_id));
  NUVEX_TRY(sessions->add_message(session_id, message, {}));
  return std::move(claim).submit(std::move(outcome));
}

bool is_new_conversation(const session::Session& session) {
  if (!session.conversation) return true;
  return std::ranges::none_of(session.conversation->messages(), [](const Message& m) {
    return m.metadata.agent_visible && !agent_visible_message_text(m).empty();
  });
}

// The argument text of a command; empty when the text is no command.
std::string command_argument(std::string_view text) {
  const auto parsed = parse_slash_command(text);
  return parsed ? std::string(parsed->args) : std::string();
}

bool rewrites_history(std::string_view text) {
  const auto trimmed = base::trim_white_space(text);
  return trimmed == "/compact" || trimmed == "/summarize" || trimmed == "Please compact this conversation" ||
         trimmed == "/clear";
}

// Takes the session's one turn; a second fails at once, also when another
// process runs it. The lease that keeps other processes off is only checked
// here: the turn's first write takes it.
base::Result<std::shared_ptr<TurnHold>> take_turn(const std::shared_ptr<Agent>& agent, const std::string& session_id) {
  auto state = agent->confirmation_coordinator()->session(session_id);
  auto guard = NUVEX_TRY(state->try_start_turn());
  guard.hold_lease(NUVEX_TRY(session::TurnLease::check(*agent->sessions(), session_id)));
  state->start_new_turn();
  auto hold = std::make_shared<TurnHold>();
  hold->agent = agent;
  hold->active = std::make_unique<ActiveTurns::Guard>(agent->active_turns(), session_id);
  hold->turn.emplace(std::move(guard));
  return hold;
}

// The notices the agent keeps for the session (a provider fallback), stored
// for the user to see and yielded before anything else of the turn.
base::Result<std::vector<turn_types::AgentEvent>> take_user_notices(Agent& agent, const std::string& session_id,
                                                                    session::TurnLease* lease) {
  std::vector<turn_types::AgentEvent> events;
  for (auto& notice : agent.take_user_notices(session_id)) {
    Message message = user_only(std::move(notice)).with_generated_id_if_missing();
    NUVEX_TRY(add_turn_messages(*agent.sessions(), session_id, std::span(&message, 1), lease));
    events.emplace_back(MessageEvent{std::move(message)});
  }
  return events;
}

// What the turn stored before the machine's first step, kept in the
// context's row, so that the step starts from the row as stored.
void keep_stored(TurnContext& turn, std::span<const Message> messages) {
  for (const auto& message : messages) {
    if (turn.session.conversation && append_as_stored(turn.session, message)) continue;
    // The first load reads the store.
    turn.session.conversation.reset();
    return;
  }
}

base::Result<AgentEventStream> state_machine_turn(const std::shared_ptr<Agent>& agent,
                                                  std::shared_ptr<seam::Engine> engine, TurnContext turn,
                                                  const Message& user_message, const types::SessionConfig& config,
                                                  std::optional<base::CancellationToken> cancel_token) {
  const auto& sessions = agent->sessions();
  auto hold = NUVEX_TRY(take_turn(agent, config.id));
  session::TurnLease* lease = hold->turn->lease().get();
  if (turn.provider) {
    // Refused before it is stored, as on the classic path. A limit that
    // cannot be found is the machine's to report, where it needs one.
    const context_management::SessionTokenState tokens{turn.session.model_config, turn.session.usage.total_tokens};
    auto refusal = context_management::oversized_prompt_refusal(*turn.provider, tokens, user_message);
    if (refusal && *refusal) return std::unexpected(context_management::prompt_refused_error(std::move(**refusal)));
  }
  if (config.schedule_id) {
    NUVEX_TRY(sessions->update(config.id).schedule_id(config.schedule_id).apply({}));
    turn.session.schedule_id = config.schedule_id;
  }
  // Stored on its own, before the machine's first step: the turn does not
  // wait for the disk here but goes on to its model call while the log is
  // flushed, as the classic loop waits only once, for this message and the
  // turn context together.
  NUVEX_TRY(add_turn_messages(*sessions, config.id, std::span(&user_message, 1), lease, session::CommitWait::soon));
  keep_stored(turn, std::span(&user_message, 1));
  auto notices = NUVEX_TRY(take_user_notices(*agent, config.id, lease));
  for (const auto& notice : notices)
    if (const auto* event = std::get_if<MessageEvent>(&notice)) keep_stored(turn, std::span(&event->message, 1));
  if (!agent->disable_session_naming()) {
    if (!turn.provider) return base::fail(std::string(PROVIDER_NOT_SET));
    // Naming reads only the first user messages, from the row as the turn
    // holds it.
    session::Session held = turn.session;
    if (turn.session.conversation)
      held.conversation = conversation::Conversation(
          session_naming::messages_for_naming(std::as_const(*turn.session.conversation).messages()));
    start_session_title_task(agent, turn.provider, config.id,
                             turn.session.conversation ? std::optional(std::move(held)) : std::nullopt);
  }
  auto guard = std::move(*hold->turn);
  hold->turn.reset();
  auto stream = NUVEX_TRY(engine->stream_state_machine_turn(
      agent, std::move(turn), config, cancel_token.value_or(base::CancellationToken()), std::move(guard)));
  return holding(session_context::with_session_id_stream(config.id, chain(std::move(notices), std::move(stream))),
                 std::move(hold));
}

// Stores the turn's user message when the turn ends before the loop gets it
// (which stores it with the turn context): no way out loses it.
class UnstoredUserMessage {
 public:
  UnstoredUserMessage(const session::SessionManager& sessions, std::string_view session_id, const Message& message,
                      session::TurnLease* lease)
      : sessions_(sessions), session_id_(session_id), message_(message), lease_(lease) {}
  UnstoredUserMessage(const UnstoredUserMessage&) = delete;
  UnstoredUserMessage& operator=(const UnstoredUserMessage&) = delete;
  ~UnstoredUserMessage() {
    if (!armed_) return;
    if (auto stored = add_turn_messages(sessions_, session_id_, std::span(&message_, 1), lease_); !stored)
      base::log::warn("Failed to store the turn's user message: " + stored.error().message());
  }
  void arm() { armed_ = true; }
  // The loop has it now, or it was stored.
  void disarm() { armed_ = false; }

 private:
  const session::SessionManager& sessions_;
  std::string_view session_id_;
  const Message& message_;
  session::TurnLease* lease_;
  bool armed_ = false;
};

struct ClassicTurnPlan {
  std::vector<turn_types::AgentEvent> prefix;
  // Without its messages, which are `messages`.
  TurnContext turn;
  std::vector<Message> messages;
  // The last of `messages` is the user's, still to be stored.
  bool user_message_unstored = false;
  bool compact = false;
  std::shared_ptr<session::TurnLease> lease;
};

// The body of the classic turn's stream: the prefix, an automatic
// compaction when due, then the loop.
void classic_turn(const std::shared_ptr<Agent>& agent, ClassicTurnPlan plan, types::SessionConfig config,
                  base::CancellationToken cancel, bool answer_calls_cut_running, TurnSink& sink) {
  for (auto& event : plan.prefix)
    if (!sink.emit(std::move(event))) return;
  if (plan.compact) {
    const auto pin = plan.turn.pin();
    const double threshold = plan.turn.values.auto_compact_threshold;
    if (!sink.message(Message::assistant().with_system_notification(
            SystemNotificationType::InlineMessage, context_management::auto_compact_threshold_notice(threshold))))
      return;
    if (!sink.message(Message::assistant().with_system_notification(
            SystemNotificationType::ProgressMessage, std::string(context_management::kCompactingNotice))))
      return;
    auto model_config = agents::model_config_of_session_record(&plan.turn.session);
    if (!model_config) return sink.error(std::move(model_config).error());
    if (!plan.turn.provider) return sink.error(base::Error(std::string(PROVIDER_NOT_SET)));
    base::CancellationToken wait = cancel.child_token();
    auto link = sink.dropped().on_cancel([wait] { wait.cancel(); });
    auto compacted = context_management::compact_messages(plan.turn.provider, *model_config, config.id,
                                                          conversation::Conversation(plan.messages), false, wait);
    if (sink.gone()) return;
    if (!compacted) {
      // The turn ends with this message whether or not it was taken: an
      // error block, not an answer, so a headless run ends in error.
      (void)sink.message(
          Message::assistant().with_error(context_management::compaction_failed_text(compacted.error().message())));
      return;
    }
    const auto& sessions = agent->sessions();
    if (auto replaced = sessions->replace_conversation(config.id, compacted->conversation, {}); !replaced)
      return sink.error(std::move(replaced).error());
    auto [priced, booking] =
        price_session_usage(plan.turn.session, config.schedule_id, compacted->usage, compacted->retained_tokens);
    if (auto recorded = sessions->record_usage_and_add_messages(config.id, std::span(&booking, 1), {}, {}); !recorded)
      return sink.error(std::move(recorded).error());
    plan.turn.session.usage = booking.current;
    plan.messages = compacted->conversation.messages();
    if (!sink.emit(turn_types::ConversationReplaced{std::move(compacted->conversation)})) return;
    if (!sink.message(Message::assistant().with_system_notification(
            SystemNotificationType::InlineMessage, std::string(context_management::kCompactionCompleteText))))
      return;
  }
  plan.turn.session.conversation = conversation::Conversation(std::move(plan.messages));
  run_classic_turn(agent,
                   {std::move(plan.turn), std::move(config), std::move(cancel), plan.user_message_unstored,
                    std::move(plan.lease), answer_calls_cut_running},
                   sink);
}

void record_agent_name(const otel::ReplySpanHandle& span, const session::Session& session) {
  if (span)
    span->record([&](otel::ReplySpan& s) { s.agent_name = otel::gen_ai_telemetry::agent_name(session.recipe); });
}

// Each pull runs with the turn's span current; the span ends with the
// stream (its end, its error item, or its drop).
AgentEventStream in_span(AgentEventStream inner, otel::ReplySpanHandle span) {
  if (!span) return inner;
  return AgentEventStream([inner = std::move(inner), span = std::move(span)](
                              const base::CancellationToken& token) mutable -> std::optional<TurnItem> {
    if (!span) return inner.next(token);
    std::optional<TurnItem> item;
    {
      const otel::span::Scope scope(&span->context());
      item = inner.next(token);
    }
    // What the turn holds goes with its end, so the span is over before
    // its caller moves on (or shuts the exporters down).
    if ((!item && !token.is_cancelled()) || (item && !item->has_value())) {
      inner = AgentEventStream::from_vector({});
      span.reset();
    }
    return item;
  });
}

base::Result<AgentEventStream> reply_impl(const std::shared_ptr<Agent>& agent, Message user_message,
                                          types::SessionConfig config,
                                          std::optional<base::CancellationToken> cancel_token, bool use_state_machine,
                                          bool drained, const otel::ReplySpanHandle& span) {
  user_message = std::move(user_message).with_generated_id_if_missing();
  const auto sessions = agent->sessions();
  const std::string& id = config.id;
  const std::string text = agent_visible_message_text(user_message);
  if (span && otel::gen_ai_telemetry::capture_message_content())
    span->record([&](otel::ReplySpan& s) {
      s.user_message = text;
      s.trace_input = text;
      s.input_messages = otel::gen_ai_telemetry::simple_input_json(text);
    });

  if (auto answer = elicitation_answer(user_message)) {
    if (auto delivered = complete_elicitation(*agent, id, *answer, user_message); !delivered) {
      const std::string failure = "Failed to submit elicitation response: " + delivered.error().message();
      base::log::error(failure);
      return base::fail(failure);
    }
    return empty_stream();
  }

  // The one read of the session and of the settings for the turn, whichever
  // engine runs it; a command that writes to the conversation makes the
  // classic turn read it again.
  auto turn = NUVEX_TRY(TurnContext::begin(*agent, id));
  const auto pin = turn.pin();
  turn.span = span;

  if (use_state_machine) {
    if (auto engine = seam::registered_engine()) {
      base::log::info("dispatching reply via experimental state machine");
      return state_machine_turn(agent, std::move(engine), std::move(turn), user_message, config,
                                std::move(cancel_token));
    }
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) base::log::warn("state machine engine not built; using the classic loop");
  }
  auto& session = turn.session;
  record_agent_name(span, session);
  if (!user_message.metadata.agent_visible || text.empty()) {
    NUVEX_TRY(sessions->add_message(id, user_message, {}));
    return empty_stream();
  }

  auto hold = NUVEX_TRY(take_turn(agent, id));
  ClassicTurnPlan plan;
  plan.lease = hold->turn->lease();
  session::TurnLease* lease = plan.lease.get();
  UnstoredUserMessage unstored(*sessions, id, user_message, lease);
  plan.prefix = NUVEX_TRY(take_user_notices(*agent, id, lease));

  const auto hooks = agent->hook_manager();
  // The turn's cancel ends a hook still running, as it ends the model call.
  if (!cancel_token) cancel_token.emplace();
  // Only an agent that has not yet seen a new conversation needs to look at
  // the stored messages; once the flag is set the answer cannot change.
  if (!agent->session_start_emitted()) {
    if (is_new_conversation(session) && agent->claim_session_start() &&
        hooks->has_hooks(hooks::HookEvent::SessionStart))
      hooks->emit(hooks::HookContext(hooks::HookEvent::SessionStart, id), *cancel_token);
  }
  if (hooks->has_hooks(hooks::HookEvent::UserPromptSubmit)) {
    hooks::HookContext context(hooks::HookEvent::UserPromptSubmit, id);
    context = std::move(context).with_message(text);
    hooks->emit(context, *cancel_token);
  }

  // A command may write to the session itself.
  if (parse_slash_command(text)) NUVEX_TRY(lease->take());
  auto command = execute_command(*agent, text, id);
  if (!command)
    return holding(events_stream({MessageEvent{user_only(Message::assistant().with_text(command.error().message()))}}),
                   std::move(hold));
  if (!*command) {
    // Stored by the loop together with the turn context.
    if (!session.conversation) return base::fail("Session " + id + " has no conversation");
    plan.messages = std::move(*session.conversation).into_messages();
    for (const auto& event : plan.prefix)
      if (const auto* notice = std::get_if<MessageEvent>(&event)) plan.messages.push_back(notice->message);
    plan.messages.push_back(user_message);
    plan.user_message_unstored = true;
    unstored.arm();
  } else if ((*command)->role == conversation::Role::User) {
    NUVEX_TRY(sessions->add_message(id, user_only(user_message), {}));
    NUVEX_TRY(sessions->add_message(id, agent_only(**command), {}));
  } else {
    Message reply = std::move(**command).with_generated_id_if_missing();
    NUVEX_TRY(sessions->add_message(id, user_only(user_message), {}));
    NUVEX_TRY(sessions->add_message(id, user_only(reply), {}));
    if (command_starts_turn(text)) {
      NUVEX_TRY(sessions->add_message(
          id, agent_only(Message::user().with_text(goal::kickoff_text(command_argument(text)))), {}));
      plan.prefix.emplace_back(MessageEvent{user_message});
      plan.prefix.emplace_back(MessageEvent{reply});
    } else {
      std::vector<turn_types::AgentEvent> events = std::move(plan.prefix);
      events.emplace_back(MessageEvent{user_message});
      events.emplace_back(MessageEvent{reply});
      AgentEventStream replied = events_stream(std::move(events));
      if (rewrites_history(text)) {
        // The command changed the stored history: the consumer gets it whole.
        replied = concat(
            std::move(replied),
            AgentEventStream([agent, id,
                              done = false](const base::CancellationToken&) mutable -> std::optional<TurnItem> {
              if (std::exchange(done, true)) return std::nullopt;
              auto fresh = agent->sessions()->get_session(id, true, {});
              if (!fresh)
                return TurnItem(std::unexpected(std::move(fresh).error().context("Failed to fetch updated session")));
              if (!fresh->conversation)
                return TurnItem(std::unexpected(base::Error("Session has no conversation after history modification")));
              return TurnItem(turn_types::ConversationReplaced{std::move(*fresh->conversation)});
            }));
      }
      return holding(std::move(replied), std::move(hold));
    }
  }

  if (!plan.user_message_unstored) {
    session = NUVEX_TRY(sessions->get_session(id, true, {}));
    if (!session.conversation) return base::fail("Session " + id + " has no conversation");
    plan.messages = std::move(*session.conversation).into_messages();
    record_agent_name(span, session);
  }
  // The loop works on its own list; the session travels on without the
  // messages, which the turn re-reads from the store where it needs them.
  session.conversation.reset();

  if (agent->final_output()->has_tool()) {
    auto provider = NUVEX_TRY(agent->get_provider());
    if (!provider->supports_builtin_tools()) {
      const std::string name = provider->get_name();
      base::log::warn(
          "Recipe declares structured response, but this provider can't receive the final_output tool; failing "
          "before inference",
          {{"provider", name}});
      Message refusal = Message::assistant()
                            .with_text(final_output_tool::structured_output_unsupported_message(name))
                            .with_generated_id();
      std::vector<Message> stored;
      if (plan.user_message_unstored) stored.push_back(user_message);
      stored.push_back(refusal);
      NUVEX_TRY(add_turn_messages(*sessions, id, stored, lease));
      unstored.disarm();
      plan.prefix.emplace_back(MessageEvent{std::move(refusal)});
      return holding(events_stream(std::move(plan.prefix)), std::move(hold));
    }
  }

  if (!turn.provider) return base::fail(std::string(PROVIDER_NOT_SET));
  const context_management::SessionTokenState tokens{session.model_config, session.usage.total_tokens};
  if (plan.user_message_unstored) {
    // Refused before it is stored: kept, it would be in every later request
    // and summary request of the session, none of which the model can take.
    if (auto refusal = NUVEX_TRY(context_management::oversized_prompt_refusal(*turn.provider, tokens, user_message))) {
      unstored.disarm();
      return std::unexpected(context_management::prompt_refused_error(std::move(*refusal)));
    }
  }
  plan.compact = NUVEX_TRY(context_management::check_if_compaction_needed(*turn.provider, tokens, plan.messages,
                                                                          turn.values.auto_compact_threshold));
  // Compaction rewrites the stored conversation from what is stored.
  if (plan.compact && plan.user_message_unstored) {
    unstored.disarm();
    NUVEX_TRY(add_turn_messages(*sessions, id, std::span(&user_message, 1), lease));
    plan.user_message_unstored = false;
  }
  plan.turn = std::move(turn);

  base::CancellationToken cancel = cancel_token.value_or(base::CancellationToken());
  unstored.disarm();
  return run_turn_on_pool(
      id,
      [agent, plan = std::move(plan), config = std::move(config), cancel, drained](TurnSink& sink) mutable {
        classic_turn(agent, std::move(plan), std::move(config), std::move(cancel), drained, sink);
      },
      std::move(hold));
}

}  // namespace

base::Result<void> deliver_elicitation_answer(Agent& agent, const std::string& session_id, const Message& answer) {
  const auto response = elicitation_answer(answer);
  if (!response) return base::fail("The message carries no elicitation answer");
  return complete_elicitation(agent, session_id, *response, answer);
}

base::Result<AgentEventStream> reply(agents::Agent& agent, Message user_message, types::SessionConfig session_config,
                                     std::optional<base::CancellationToken> cancel_token, bool use_state_machine,
                                     bool drained) {
  auto self = agent.shared_from_this();
  const std::string id = session_config.id;
  // Current while the turn is set up, so work started for it (the classic
  // loop's thread, the machine's driver) takes it as their parent.
  auto span = otel::open_reply_span(id);
  const otel::span::Scope scope(otel::context_of(span));
  auto stream = session_context::with_session_id(id, [&] {
    return reply_impl(self, std::move(user_message), std::move(session_config), std::move(cancel_token),
                      use_state_machine, drained, span);
  });
  if (!stream) return std::unexpected(std::move(stream).error());
  return in_span(turn_types::with_message_ids(std::move(*stream)), std::move(span));
}

}  // namespace nuvex::turn
