#include "core/turn/machine/retry_operation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "core/agents/agent.hpp"
#include "core/recipe/retry_config.hpp"
#include "core/turn/goal_texts.hpp"
#include "core/turn/machine/command_answer.hpp"
#include "core/turn/retry.hpp"

namespace nuvex::turn::machine {

namespace {

using conversation::Message;
using conversation::SystemNotificationType;
using turn::goal::GoalKind;

constexpr std::string_view kNudged = "nudged";
constexpr std::string_view kAttempts = "attempts";

// The session recipe's retry section; none without one. A section that no
// longer reads is an error of the retry machinery, shown as such.
base::Result<std::optional<recipe::RetryConfig>> retry_section(const session::Session& session) {
  if (!session.recipe || !session.recipe->is_object()) return std::optional<recipe::RetryConfig>();
  const auto found = session.recipe->find("retry");
  if (found == session.recipe->end() || found->is_null()) return std::optional<recipe::RetryConfig>();
  base::Json copy = *found;
  return std::optional<recipe::RetryConfig>(NUVEX_TRY(recipe::from_json(copy, base::Tag<recipe::RetryConfig>{})));
}

NuvexOperationResult append_only(Message message) {
  NuvexStepResult answer;
  answer.effects.push_back(agent_engine::ConversationEffect::append(std::move(message)));
  return NuvexOperationResult(std::move(answer));
}

}  // namespace

RetryOperation::RetryOperation(std::shared_ptr<agents::Agent> agent, std::chrono::seconds success_timeout,
                               std::chrono::seconds on_failure_timeout)
    : agent_(std::move(agent)), success_timeout_(success_timeout), on_failure_timeout_(on_failure_timeout) {}

std::shared_ptr<RetryOperation> RetryOperation::for_agent(std::shared_ptr<agents::Agent> agent,
                                                          std::uint64_t success_timeout_seconds,
                                                          std::uint64_t on_failure_timeout_seconds) {
  return std::make_shared<RetryOperation>(std::move(agent), turn::retry::limit_of(success_timeout_seconds),
                                          turn::retry::limit_of(on_failure_timeout_seconds));
}

Message RetryOperation::retry_error(std::string_view error) {
  return Message::assistant().with_error(turn::retry::retry_error_text(error));
}

std::uint32_t RetryOperation::attempts(std::span<const Message> turn) const {
  if (turn.empty()) return 0;
  const auto note = message_meta(turn.front(), kAttempts);
  if (!note || !note->is_number_unsigned()) return 0;
  const auto value = note->get<std::uint64_t>();
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

RetryOperation::Result RetryOperation::run_command(std::string_view command, std::string_view args,
                                                   const session::Session&,
                                                   const conversation::Conversation& conversation,
                                                   agent_engine::Emitter& emitter) {
  const auto kind = turn::goal::goal_kind(command);
  if (!kind) return NuvexOperationResult();
  const bool grinding = *kind == GoalKind::Grind;
  auto set = [&](std::optional<std::string> text) {
    grinding ? agent_->set_grind(std::move(text)) : agent_->set_goal(std::move(text));
  };

  std::string text;
  std::optional<std::string> started;
  if (args.empty()) {
    const auto current = grinding ? agent_->grind() : agent_->goal();
    text = current ? turn::goal::current_text(*kind, *current) : turn::goal::none_set_text(*kind);
  } else if (turn::goal::is_clearing_word(args)) {
    set(std::nullopt);
    text = turn::goal::cleared_text(*kind);
  } else {
    set(std::string(args));
    text = turn::goal::set_text(*kind, args);
    started = std::string(args);
  }

  const Message kickoff = NUVEX_TRY(command_kickoff(conversation, GOAL_NO_KICKOFF));
  NuvexStepResult answer = answer_command_with_text(kickoff, text, emitter);
  if (started) {
    answer.effects.push_back(agent_engine::ConversationEffect::append(
        agent_only(Message::user().with_text(turn::goal::kickoff_text(*started)))));
    answer.done = false;
  }
  return NuvexOperationResult(std::move(answer));
}

RetryOperation::Result RetryOperation::run(const session::Session& session,
                                           const conversation::Conversation& conversation,
                                           agent_engine::Emitter& emitter) {
  const auto turn = NUVEX_TRY(agent_engine::operation::turn_since_kickoff(conversation));
  if (!agent_engine::operation::ends_turn(turn)) return NuvexOperationResult();

  auto remind = [&](std::string reminder, std::string notice, bool note) {
    Message message = agent_only(Message::user().with_text(std::move(reminder)));
    if (note) set_message_meta(message, kNudged, true);
    emitter.message(user_only(
        Message::assistant().with_system_notification(SystemNotificationType::InlineMessage, std::move(notice))));
    return append_only(std::move(message));
  };
  const bool nudged = std::ranges::any_of(turn, [&](const Message& m) { return message_meta(m, kNudged).has_value(); });
  if (!nudged) {
    if (auto goal = agent_->goal())
      return remind(turn::goal::goal_reminder(*goal), turn::goal::goal_notice(*goal), true);
  }
  if (auto grind = agent_->grind())
    return remind(turn::goal::grind_reminder(*grind), turn::goal::grind_notice(*grind), false);
  // A goal whose reminder was given in this turn is used up.
  agent_->set_goal(std::nullopt);
  agent_->set_grind(std::nullopt);

  auto section = retry_section(session);
  if (!section) return append_only(emitter.message(retry_error(section.error().message())));
  if (!*section) return NuvexOperationResult();
  const recipe::RetryConfig& block = **section;

  // Questions about the commands go out as the turn's own confirmation
  // requests; the answer comes back through the agent while this waits.
  agents::RetryTurn retry_turn;
  retry_turn.token = emitter.token();
  retry_turn.emit = [&emitter](Message question) {
    emitter.emit(turn_types::MessageEvent{std::move(question)});
    return true;
  };
  const auto context = turn::retry::recipe_command_context(*agent_, session.id, session.working_dir,
                                                           conversation.messages(), agent_->nuvex_mode(), retry_turn);
  const auto checks_limit = block.timeout_seconds ? turn::retry::limit_of(*block.timeout_seconds) : success_timeout_;
  auto passed = turn::retry::execute_success_checks_with_timeout(block.checks, checks_limit, context);
  if (!passed) return append_only(emitter.message(retry_error(passed.error().message())));
  if (*passed) {
    base::log::info("All success checks passed, no retry needed");
    return NuvexOperationResult();
  }

  const std::uint32_t done_attempts = attempts(turn);
  if (done_attempts >= block.max_retries) {
    turn::retry::report_max_retries_exceeded(block.max_retries);
    return append_only(
        emitter.message(Message::assistant().with_error(turn::retry::max_retries_exceeded_text(block.max_retries))));
  }

  if (block.on_failure) {
    const auto limit = block.on_failure_timeout_seconds ? turn::retry::limit_of(*block.on_failure_timeout_seconds)
                                                        : on_failure_timeout_;
    if (auto cleaned = turn::retry::execute_on_failure_command_with_timeout(*block.on_failure, limit, context);
        !cleaned)
      return append_only(emitter.message(retry_error(cleaned.error().message())));
  }

  const std::size_t kickoff = NUVEX_TRY(agent_engine::operation::kickoff_index(conversation));
  std::vector<Message> kept(conversation.messages().begin(),
                            conversation.messages().begin() + static_cast<std::ptrdiff_t>(kickoff + 1));
  set_message_meta(kept.back(), kAttempts, done_attempts + 1);
  base::log::info(fmt::format("Reset message history to initial state for retry, attempt {}", done_attempts + 1));
  NuvexStepResult answer;
  answer.effects.push_back(agent_engine::ConversationEffect::replace(std::move(kept)));
  return NuvexOperationResult(std::move(answer));
}

}  // namespace nuvex::turn::machine
