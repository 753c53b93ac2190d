// `/prompt`: shows or runs one of the prompts the session's MCP servers offer.

#include <fmt/format.h>

#include "core/agents/agent.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/execute_commands.hpp"
#include "core/turn/prompt_texts.hpp"

namespace nuvex::turn {

namespace {

using conversation::Message;

Message assistant_text(std::string_view text) { return Message::assistant().with_text(text); }

}  // namespace

base::Result<Message> handle_prompt_command(agents::Agent& agent, const std::vector<std::string_view>& words,
                                            std::string_view session_id) {
  if (words.empty()) return assistant_text(PROMPT_NAME_REQUIRED);
  const std::string name(words.front());

  if (words.size() >= 2 && words[1] == "--info") {
    const auto prompts = agent.list_extension_prompts();
    const auto [extension, prompt] = find_prompt(prompts, name);
    if (!prompt) return assistant_text(prompt_not_found(name));
    return assistant_text(prompt_info(*prompt, *extension));
  }

  const base::Json arguments = prompt_arguments(std::span(words).subspan(1));
  auto fetched = agent.get_prompt(name, arguments, session_id);
  if (!fetched) return assistant_text("Error getting prompt: " + fetched.error().message());

  for (std::size_t i = 0; i < fetched->messages.size(); ++i) {
    Message message = Message::from(fetched->messages[i]);
    const auto expected = expected_prompt_role(i);
    if (message.role != expected) return assistant_text(prompt_role_mismatch(expected, i, message.role));
    NUVEX_TRY(agent.sessions()->add_message(session_id, message, {}));
  }

  auto session = NUVEX_TRY(agent.sessions()->get_session(session_id, true, {}));
  if (!session.conversation) return base::fail("No conversation found");
  if (session.conversation->messages().empty()) return base::fail("No messages in conversation");
  return session.conversation->messages().back();
}

}  // namespace nuvex::turn
