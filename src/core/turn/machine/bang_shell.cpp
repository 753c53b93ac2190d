#include "core/turn/machine/bang_shell.hpp"

#include <span>
#include <utility>

#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace nuvex::turn::machine {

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
  // Read in place: every step of a long turn asks this.
  const std::size_t kickoff = NUVEX_TRY(agent_engine::operation::kickoff_index(conversation));
  const std::span<const conversation::Message> turn = std::span(conversation.messages()).subspan(kickoff);
  // Later steps of a "!" turn wait for the shell's answer (its result or a
  // refusal); once it is there nothing is left for the model to do. Any
  // other last message passes, whatever the prompt was.
  if (turn.size() > 1) {
    const auto role = NUVEX_TRY(agent_engine::operation::last_effective_role(turn));
    if (role != conversation::EffectiveRole::Tool) return NuvexOperationResult();
  }
  const auto command = bang_command(turn.front().user_visible_content().as_concat_text());
  if (!command) return NuvexOperationResult();
  if (turn.size() > 1) {
    NuvexStepResult done;
    done.done = true;
    return NuvexOperationResult(std::move(done));
  }

  mcp::CallToolRequestParams call;
  call.name = std::string(BANG_SHELL_TOOL);
  call.arguments = base::Json::object({{"command", *command}});
  auto request = conversation::Message::assistant().with_tool_request(
      std::string(BANG_SHELL_ID_PREFIX) + base::uuid_v7(), std::move(call));
  NuvexStepResult answer;
  answer.effects.push_back(agent_engine::ConversationEffect::append(emitter.message(std::move(request))));
  return NuvexOperationResult(std::move(answer));
}

}  // namespace nuvex::turn::machine
