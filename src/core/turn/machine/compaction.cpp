#include "core/turn/machine/compaction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "agent_engine/operation.hpp"
#include "base/saturating.hpp"
#include "core/agents/final_output_tool.hpp"
#include "core/context_management/compaction.hpp"
#include "core/context_management/compaction_notices.hpp"
#include "core/context_management/context_tokens.hpp"
#include "core/turn/execute_commands.hpp"
#include "core/turn/machine/inference_telemetry.hpp"
#include "core/turn/machine/tool_confirmation.hpp"

namespace nuvex::turn::machine {

namespace {

using agent_engine::ConversationEffect;
using conversation::Conversation;
using conversation::EffectiveRole;
using conversation::Message;
using conversation::MessageErrorKind;
using conversation::SystemNotificationType;
using turn::user_only;

constexpr std::string_view kPurpose = "compaction";
constexpr std::string_view kErrorType = "compaction_error";

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// The tool results after the newest request: what no model call has
// reported yet.
std::span<const Message> unreported_tool_results(const std::vector<Message>& messages) {
  std::size_t start = 0;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].is_tool_call()) {
      start = i + 1;
      break;
    }
  }
  return std::span<const Message>(messages).subspan(start);
}

Message notice(SystemNotificationType type, std::string text) {
  return Message::assistant().with_system_notification(type, std::move(text));
}

// The user's command message, as the first message of the turn, shown to the
// user only from now on.
base::Result<Message> command_message(const Conversation& conversation, std::string_view command) {
  auto turn = NUVEX_TRY(agent_engine::operation::messages_since_kickoff(conversation));
  if (turn.empty()) return base::fail(std::string(command) + " command conversation has no kickoff message");
  return user_only(std::move(turn.front()));
}

// After a compaction the session's context is what the model still sees,
// not what the summarising call read, so the next step measures the new
// conversation rather than compacting again.
conversation::ProviderUsage retained_usage(const context_management::CompactionResult& result) {
  conversation::ProviderUsage usage = result.usage;
  usage.usage = conversation::Usage{.input_tokens = result.retained_tokens,
                                    .output_tokens = std::nullopt,
                                    .total_tokens = result.retained_tokens,
                                    .cache_read_input_tokens = std::nullopt,
                                    .cache_write_input_tokens = std::nullopt};
  return usage;
}

// One summarising call inside its "chat" span. It runs to its end whatever
// the turn's token does: a compaction that started is finished.
base::Result<context_management::CompactionResult> summarise(
    const std::shared_ptr<const provider_types::Provider>& provider, const provider_types::ModelConfig& model_config,
    const session::Session& session, const Conversation& conversation, bool manual) {
  auto span = inference::chat_span(*provider, model_config, session.id, kPurpose);
  auto result = context_management::compact_messages(provider, model_config, session.id, conversation, manual);
  if (result) {
    inference::record_chat_usage(span, result->usage);
  } else {
    span.error_type = std::string(kErrorType);
  }
  inference::finish_chat_span(span);
  return result;
}

}  // namespace

CompactionOperation::CompactionOperation(std::shared_ptr<const provider_types::Provider> provider,
                                         provider_types::ModelConfig model_config, std::size_t context_limit,
                                         double threshold, bool provider_manages_context)
    : provider_(std::move(provider)),
      model_config_(std::move(model_config)),
      context_limit_(context_limit),
      threshold_(threshold),
      provider_manages_context_(provider_manages_context) {}

CompactionOperation::CompactionOperation(std::shared_ptr<const provider_types::Provider> provider,
                                         provider_types::ModelConfig model_config, std::size_t context_limit,
                                         double threshold)
    : CompactionOperation(provider, std::move(model_config), context_limit, threshold,
                          provider->manages_own_context()) {}

base::Result<std::int32_t> CompactionOperation::context_tokens(const session::Session& session,
                                                               const Conversation& conversation) const {
  const auto& messages = conversation.messages();
  if (!session.usage.total_tokens) return context_management::count_context_tokens(messages);
  const auto role = NUVEX_TRY(agent_engine::operation::last_effective_role(messages));
  if (role != EffectiveRole::Tool) return *session.usage.total_tokens;
  const auto unreported = NUVEX_TRY(context_management::count_context_tokens(unreported_tool_results(messages)));
  return saturating_add(*session.usage.total_tokens, unreported);
}

bool CompactionOperation::surely_at_most(const session::Session& session, const Conversation& conversation,
                                         double ceiling) const {
  const auto& messages = conversation.messages();
  if (!session.usage.total_tokens)
    return static_cast<double>(context_management::context_tokens_upper_bound(messages)) <= ceiling;
  // With a total on record only the tool results after it would be counted;
  // their bound stands in for the count. Anything else is no count at all.
  const auto role = agent_engine::operation::last_effective_role(messages);
  if (!role || *role != EffectiveRole::Tool) return false;
  const auto bound = context_management::context_tokens_upper_bound(unreported_tool_results(messages));
  return static_cast<double>(*session.usage.total_tokens) + static_cast<double>(bound) <= ceiling;
}

CompactionOperation::Result CompactionOperation::run(const session::Session& session, const Conversation& conversation,
                                                     agent_engine::Emitter& emitter) {
  if (provider_manages_context_) return NuvexOperationResult();
  const auto turn = NUVEX_TRY(agent_engine::operation::turn_since_kickoff(conversation));

  const bool recovery =
      agent_engine::operation::trailing_error(conversation) == MessageErrorKind::ContextLengthExceeded;
  if (recovery) {
    // Earlier recoveries of this turn left their refusals hidden from the
    // model. The trailing refusal is not one of them, though it is stored
    // hidden already (error messages are shown to the user alone).
    const auto earlier = std::span<const Message>(turn).first(turn.size() - 1);
    const auto hidden = std::ranges::count_if(earlier, [](const Message& m) {
      return m.error_kind() == MessageErrorKind::ContextLengthExceeded && !m.metadata.agent_visible;
    });
    if (static_cast<std::size_t>(hidden) >= kMaxContextLengthRecoveries) return NuvexOperationResult();
  } else {
    const auto role = NUVEX_TRY(agent_engine::operation::last_effective_role(turn));
    if (role == EffectiveRole::Assistant) return NuvexOperationResult();
    if (awaits_tool_responses(turn)) return NuvexOperationResult();
    if (role == EffectiveRole::Tool && agents::FinalOutputTool::successful_output(turn)) return NuvexOperationResult();
    // A limit of 0 is one nobody knows: every count would exceed its share,
    // and each compaction would only lead to the next.
    if (!threshold_switched_on()) return NuvexOperationResult();
    const double limit = static_cast<double>(context_limit_);
    if (surely_at_most(session, conversation, threshold_ * limit)) return NuvexOperationResult();
    const std::int32_t tokens = NUVEX_TRY(context_tokens(session, conversation));
    if (tokens < 1 || !(static_cast<double>(tokens) / limit > threshold_)) return NuvexOperationResult();
  }

  // On recovery the refused message itself is not summarised; the copy is
  // never stored as such.
  std::optional<Conversation> without_refusal;
  if (recovery) {
    auto messages = conversation.messages();
    messages.back().metadata.agent_visible = false;
    without_refusal.emplace(std::move(messages));
  }
  const Conversation& to_compact = without_refusal ? *without_refusal : conversation;

  emitter.message(
      notice(SystemNotificationType::InlineMessage, context_management::auto_compact_threshold_notice(threshold_)));
  emitter.message(notice(SystemNotificationType::ThinkingMessage, std::string(context_management::kCompactingNotice)));
  auto compacted = summarise(provider_, model_config_, session, to_compact, false);

  NuvexStepResult answer;
  if (!compacted) {
    // A failed turn, not an answer: an error block, so a headless run ends in error.
    emitter.message(
        Message::assistant().with_error(context_management::compaction_failed_text(compacted.error().message())));
    answer.done = true;
    return NuvexOperationResult(std::move(answer));
  }
  emitter.message(
      notice(SystemNotificationType::InlineMessage, std::string(context_management::kCompactionCompleteText)));
  answer.effects.emplace_back(
      CompactedConversation{std::move(compacted->conversation).into_messages(), retained_usage(*compacted)});
  return NuvexOperationResult(std::move(answer));
}

CompactionOperation::Result CompactionOperation::run_command(std::string_view command, std::string_view,
                                                             const session::Session& session,
                                                             const Conversation& conversation,
                                                             agent_engine::Emitter& emitter) {
  if (command == "clear") return clear(conversation, emitter);
  if (command == "compact") return compact_command(session, conversation, emitter);
  return NuvexOperationResult();
}

CompactionOperation::Result CompactionOperation::clear(const Conversation& conversation,
                                                       agent_engine::Emitter& emitter) const {
  Message kickoff = NUVEX_TRY(command_message(conversation, "clear"));
  Message reply = turn::user_only_assistant_text(context_management::kConversationClearedText);
  kickoff = emitter.message(std::move(kickoff));
  reply = emitter.message(std::move(reply));
  NuvexStepResult answer;
  answer.done = true;
  // One replacement that holds the answer: a front end takes the replaced
  // conversation as the whole of it, dropping what was shown before.
  answer.effects.emplace_back(ConversationEffect::replace({std::move(kickoff), std::move(reply)}));
  return NuvexOperationResult(std::move(answer));
}

CompactionOperation::Result CompactionOperation::compact_command(const session::Session& session,
                                                                 const Conversation& conversation,
                                                                 agent_engine::Emitter& emitter) const {
  auto compacted = summarise(provider_, model_config_, session, conversation, true);
  if (!compacted) return command_error(compacted.error().message(), conversation, emitter);
  // Its stored flags are the ones the compacted conversation gives it.
  Message kickoff = NUVEX_TRY(command_message(conversation, "compact"));
  Message reply = turn::user_only_assistant_text(context_management::kCompactionCompleteText);
  emitter.message(std::move(kickoff));
  reply = emitter.message(std::move(reply));
  NuvexStepResult answer;
  answer.done = true;
  // The answer goes inside the compacted conversation: a front end takes
  // the replaced conversation as the whole of it, so an answer appended
  // after the replacement would never be shown.
  auto messages = std::move(compacted->conversation).into_messages();
  messages.push_back(std::move(reply));
  answer.effects.emplace_back(CompactedConversation{std::move(messages), retained_usage(*compacted)});
  return NuvexOperationResult(std::move(answer));
}

CompactionOperation::Result CompactionOperation::command_error(std::string_view text, const Conversation& conversation,
                                                               agent_engine::Emitter& emitter) const {
  Message kickoff = NUVEX_TRY(command_message(conversation, "compact"));
  if (!kickoff.id) return base::fail("Persisted slash command message has no id");
  const std::string kickoff_id = *kickoff.id;
  emitter.message(std::move(kickoff));
  Message reply = emitter.message(turn::user_only_assistant_text(text));
  NuvexStepResult answer;
  answer.done = true;
  answer.effects.emplace_back(ConversationEffect::Visibility{kickoff_id, true, false});
  answer.effects.emplace_back(ConversationEffect::append(std::move(reply)));
  return NuvexOperationResult(std::move(answer));
}

base::Result<std::vector<std::string>> CompactionOperation::moim_parts(const session::Session& session,
                                                                       const Conversation& conversation) {
  std::vector<std::string> parts;
  if (provider_manages_context_) return parts;
  // The tests that need no count come first, so a note that cannot appear
  // costs nothing.
  if (!(threshold_ < 1) || context_limit_ == 0 || !(threshold_ > 0)) return parts;
  const std::int32_t budget = base::saturating_i32(threshold_ * static_cast<double>(context_limit_));
  if (budget < 1) return parts;
  if (surely_at_most(session, conversation, std::nextafter(0.5 * budget, 0.0))) return parts;
  const std::int32_t tokens = NUVEX_TRY(context_tokens(session, conversation));
  if (tokens < 1) return parts;
  if (static_cast<double>(tokens) / budget < 0.5) return parts;
  const std::int32_t remaining = static_cast<std::int32_t>((std::int64_t{budget} - tokens) / 1000);
  parts.push_back("<compaction>~" + std::to_string(remaining) + "k tokens remaining</compaction>");
  return parts;
}

}  // namespace nuvex::turn::machine
