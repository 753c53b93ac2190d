// `/prompt`: shows or runs one of the prompts the session's MCP servers offer.

#include <fmt/format.h>

#include <map>

#include "core/agents/agent.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/execute_commands.hpp"

namespace nuvex::turn {

namespace {

using conversation::Message;

Message assistant_text(std::string_view text) { return Message::assistant().with_text(text); }

std::string_view role_name(conversation::Role role) { return role == conversation::Role::User ? "User" : "Assistant"; }

std::string prompt_info(const mcp::Prompt& prompt, std::string_view extension) {
  std::string text = fmt::format("**Prompt: {}**\n\n", prompt.name);
  if (prompt.description) text += fmt::format("Description: {}\n\n", *prompt.description);
  text += fmt::format("Extension: {}\n\n", extension);
  if (!prompt.arguments.empty()) {
    text += "Arguments:\n";
    for (const auto& argument : prompt.arguments) {
      text += "  - " + argument.name;
      if (argument.description) text += ": " + *argument.description;
      text += '\n';
    }
  }
  return text;
}

// "key=value" words; double quotes around a value are dropped, a later key
// wins, a word without "=" is skipped.
base::Json prompt_arguments(std::span<const std::string_view> words) {
  std::map<std::string, std::string> pairs;
  for (std::string_view word : words) {
    const std::size_t equals = word.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view value = word.substr(equals + 1);
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    pairs[std::string(word.substr(0, equals))] = std::string(value);
  }
  base::Json arguments = base::Json::object();
  for (auto& [key, value] : pairs) arguments[key] = std::move(value);
  return arguments;
}

}  // namespace

base::Result<Message> handle_prompt_command(agents::Agent& agent, const std::vector<std::string_view>& words,
                                            std::string_view session_id) {
  if (words.empty()) return assistant_text("Prompt name argument is required");
  const std::string name(words.front());

  if (words.size() >= 2 && words[1] == "--info") {
    for (const auto& [extension, prompts] : agent.list_extension_prompts()) {
      for (const auto& prompt : prompts)
        if (prompt.name == name) return assistant_text(prompt_info(prompt, extension));
    }
    return assistant_text(fmt::format("Prompt '{}' not found", name));
  }

  const base::Json arguments = prompt_arguments(std::span(words).subspan(1));
  auto fetched = agent.get_prompt(name, arguments, session_id);
  if (!fetched) return assistant_text("Error getting prompt: " + fetched.error().message());

  for (std::size_t i = 0; i < fetched->messages.size(); ++i) {
    Message message = Message::from(fetched->messages[i]);
    const auto expected = i % 2 == 0 ? conversation::Role::User : conversation::Role::Assistant;
    if (message.role != expected) {
      return assistant_text(fmt::format("Expected {} message at position {}, but found {}", role_name(expected), i,
                                        role_name(message.role)));
    }
    NUVEX_TRY(agent.sessions()->add_message(session_id, message, {}));
  }

  auto session = NUVEX_TRY(agent.sessions()->get_session(session_id, true, {}));
  if (!session.conversation) return base::fail("No conversation found");
  if (session.conversation->messages().empty()) return base::fail("No messages in conversation");
  return session.conversation->messages().back();
}

}  // namespace nuvex::turn
