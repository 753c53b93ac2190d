#include "core/turn/machine/prompt_commands.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "core/turn/machine/command_answer.hpp"
#include "core/turn/prompt_texts.hpp"

namespace nuvex::turn::machine::prompt_commands {

using agent_engine::ConversationEffect;
using agents::extension_manager::ExtensionLease;
using conversation::Message;

NuvexOperation::Result run_command(std::string_view command, std::string_view args, const LeaseSource& lease,
                                   const conversation::Conversation& conversation, agent_engine::Emitter& emitter) {
  if (command != "prompts" && command != "prompt") return NuvexOperationResult();
  const std::vector<std::string_view> words = base::split_white_space(args);
  const auto current = lease();
  if (!current) return base::fail("the session has no extension lease");
  return command == "prompts" ? list_prompts(words, *current, conversation, emitter)
                              : run_prompt(words, *current, conversation, emitter);
}

NuvexOperation::Result command_response(std::string_view text, const conversation::Conversation& conversation,
                                        agent_engine::Emitter& emitter) {
  const auto kickoff = NUVEX_TRY(command_kickoff(conversation, NO_KICKOFF));
  return NuvexOperationResult(answer_command_with_text(kickoff, text, emitter));
}

NuvexOperation::Result list_prompts(std::span<const std::string_view> words, const ExtensionLease& lease,
                                    const conversation::Conversation& conversation, agent_engine::Emitter& emitter) {
  auto prompts = lease.list_prompts(emitter.token());
  if (!words.empty() && !turn::narrow_prompt_listing(prompts, words.front()))
    return command_response(turn::prompt_extension_not_found(words.front()), conversation, emitter);
  return command_response(turn::prompt_listing_text(prompts), conversation, emitter);
}

NuvexOperation::Result run_prompt(std::span<const std::string_view> words, const ExtensionLease& lease,
                                  const conversation::Conversation& conversation, agent_engine::Emitter& emitter) {
  if (words.empty()) return command_response(turn::PROMPT_NAME_REQUIRED, conversation, emitter);
  const std::string name(words.front());
  const auto prompts = lease.list_prompts(emitter.token());
  const auto [extension, prompt] = turn::find_prompt(prompts, name);
  if (!prompt) return command_response(turn::prompt_not_found(name), conversation, emitter);
  if (words.size() >= 2 && words[1] == "--info")
    return command_response("\n" + turn::prompt_info(*prompt, *extension), conversation, emitter);

  const base::Json arguments = turn::prompt_arguments(words.subspan(1));
  auto fetched = lease.get_prompt(*extension, name, arguments, emitter.token());
  if (!fetched) return command_response(fetched.error().message(), conversation, emitter);

  const auto kickoff = NUVEX_TRY(command_kickoff(conversation, NO_KICKOFF));
  NuvexStepResult answer;
  answer.effects.push_back(hide_from_model(kickoff));
  for (std::size_t i = 0; i < fetched->messages.size(); ++i) {
    Message message = Message::from(fetched->messages[i]);
    const auto expected = turn::expected_prompt_role(i);
    if (message.role != expected)
      return command_response(turn::prompt_role_mismatch(expected, i, message.role), conversation, emitter);
    message.metadata.user_visible = false;
    message.metadata.agent_visible = true;
    answer.effects.push_back(ConversationEffect::append(std::move(message)));
  }
  if (fetched->messages.empty())
    return command_response(fmt::format("Prompt '{}' returned no messages", name), conversation, emitter);
  return NuvexOperationResult(std::move(answer));
}

}  // namespace nuvex::turn::machine::prompt_commands
