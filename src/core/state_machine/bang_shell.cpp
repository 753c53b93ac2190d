#include "core/state_machine/bang_shell.hpp"

#include <utility>

#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace nuvex::state_machine {

namespace {

// Leading white space cut; what follows stays as it is.
std::string_view trim_start(std::string_view text) {
  const std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

}  // namespace

std::optional<std::string> bang_command(std::string_view prompt) {
  std::string_view text = trim_start(prompt);
  if (!text.starts_with('!')) return std::nullopt;
  text = trim_start(text.substr(1));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

BangShellOperation::Result BangShellOperation::run(const session::Session&,
                                                   const conversation::Conversation& conversation,
                                                   agent_engine::Emitter& emitter) {
  const auto turn = NUVEX_TRY(agent_engine::operation::messages_since_kickoff(conversation));
  const auto command = bang_command(turn.front().user_visible_content().as_concat_text());
  if (!command) return NuvexOperationResult();

  if (turn.size() == 1) {
    mcp::CallToolRequestParams call;
    call.name = std::string(BANG_SHELL_TOOL);
    call.arguments = base::Json::object({{"command", *command}});
    auto request = conversation::Message::assistant().with_tool_request(
        std::string(BANG_SHELL_ID_PREFIX) + base::uuid_v7(), std::move(call));
    NuvexStepResult answer;
    answer.effects.push_back(agent_engine::ConversationEffect::append(emitter.message(std::move(request))));
    return NuvexOperationResult(std::move(answer));
  }

  // The shell's answer (its result or a refusal) has arrived: nothing is
  // left for the model to do.
  const auto role = NUVEX_TRY(agent_engine::operation::last_effective_role(turn));
  if (role != conversation::EffectiveRole::Tool) return NuvexOperationResult();
  NuvexStepResult done;
  done.done = true;
  return NuvexOperationResult(std::move(done));
}

}  // namespace nuvex::state_machine
