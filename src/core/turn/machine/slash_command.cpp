#include "core/turn/machine/slash_command.hpp"

#include <algorithm>
#include <string>

#include "core/context_limit/context_limit.hpp"
#include "core/turn/execute_commands.hpp"
#include "core/turn/machine/command_answer.hpp"
#include "core/turn/status_report.hpp"
#include "store/config/config.hpp"

namespace nuvex::turn::machine {

namespace {

std::int64_t count_or_zero(const std::optional<std::int32_t>& value) {
  return std::max<std::int64_t>(value.value_or(0), 0);
}

}  // namespace

SlashCommandOperation::Result SlashCommandOperation::run(const session::Session& session,
                                                         const conversation::Conversation& conversation,
                                                         agent_engine::Emitter& emitter) {
  // The setting is read only for a turn that holds a command (the answer
  // is the same either way): every step of a long turn asks this, and reads
  // the kickoff in place.
  auto enabled = [] {
    // Missing or unreadable keeps commands on.
    return config::Config::global().get_param<bool>("NUVEX_SLASH_COMMANDS_ENABLED").value_or(true);
  };
  const auto kickoff = agent_engine::operation::kickoff_index(conversation);
  if (!kickoff) {
    if (!enabled()) return NuvexOperationResult();
    return std::unexpected(kickoff.error());
  }
  const auto& messages = conversation.messages();
  if (*kickoff + 1 != messages.size()) return NuvexOperationResult();
  const std::string text = messages[*kickoff].as_concat_text();
  const auto command = turn::parse_slash_command(text);
  if (!command || !enabled()) return NuvexOperationResult();
  for (const auto& op : held_) {
    auto result = NUVEX_TRY(op->run_command(command->command, command->args, session, conversation, emitter));
    if (result) return result;
  }
  return NuvexOperationResult();
}

StatusOperation::Result StatusOperation::run_command(std::string_view command, std::string_view,
                                                     const session::Session& session,
                                                     const conversation::Conversation& conversation,
                                                     agent_engine::Emitter& emitter) {
  if (command != "status") return NuvexOperationResult();
  const auto limit = context_limit::get_context_limit(*provider_, model_config_.model_name, emitter.token());
  if (!limit) return std::unexpected(limit.error().into_error());
  const auto kickoff = NUVEX_TRY(command_kickoff(conversation, "status command conversation has no kickoff message"));
  const std::string provider_name = provider_->get_name();
  const std::string report =
      turn::status_report({.model = model_config_.model_name,
                           .provider = provider_name,
                           .mode = session.nuvex_mode,
                           .lifetime_tokens = count_or_zero(session.accumulated_usage.total_tokens),
                           .current_tokens = count_or_zero(session.usage.total_tokens),
                           .context_limit = *limit});
  return NuvexOperationResult(answer_command_with_text(kickoff, report, emitter));
}

}  // namespace nuvex::turn::machine
