#pragma once

// The slash commands of the classic turn loop: the built-in table, the
// parser and the pieces the loop and the terminal front end share. The
// commands themselves run as operations of the agent (`Agent::execute_command`).

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::agents {

class Agent;

struct CommandDef {
  std::string_view name;  // without the slash
  std::string_view description;
};

// What the terminal completer and the ACP command list offer; the
// dispatcher compares names itself.
inline constexpr std::array<CommandDef, 9> COMMANDS = {{
    {"prompts", "List available prompts, optionally filtered by extension"},
    {"prompt", "Execute a prompt or show its info with --info"},
    {"compact", "Compact the conversation history"},
    {"clear", "Clear the conversation history"},
    {"skills", "List installed skills and other available sources"},
    {"doctor", "Check that your Nuvex setup is working"},
    {"goal", "Set a goal the agent must satisfy before finishing, or clear with /goal off"},
    {"grind", "Set a goal the agent pursues relentlessly until max_turns, or clear with /grind off"},
    {"status", "Show session status: model, provider, mode, and token usage"},
}};

// Slices of the parsed text; they borrow what `parse_slash_command` was given
// (a static text for the compaction aliases).
struct ParsedSlashCommand {
  std::string_view command;
  std::string_view args;
  bool operator==(const ParsedSlashCommand&) const = default;
};

// The text trimmed; "/summarize" and "Please compact this conversation"
// stand for "/compact". Only an ASCII space ends the command name.
std::optional<ParsedSlashCommand> parse_slash_command(std::string_view message_text);

// Whether the text sets a goal ("/goal <text>" or "/grind <text>", the text
// not "off", "none" or "clear"): the loop then starts a model turn on it.
bool command_starts_turn(std::string_view message_text);

std::string context_management_unsupported_message(std::string_view command, std::string_view provider);

// An assistant message shown to the user and never sent to the model.
conversation::Message user_only_assistant_text(std::string_view text);

// The provider check `/doctor` runs first: nothing when the configured
// provider answers, else the report to show. The check lives above the
// agent, so the program installs it at start-up; until then `/doctor` goes
// straight to its diagnostics.
using WorkingProviderCheck =
    std::function<base::Result<std::optional<conversation::Message>>(Agent& agent, std::string_view session_id)>;
// Returns the previous check.
WorkingProviderCheck set_working_provider_check(WorkingProviderCheck check);

namespace doctor {

// `/doctor`: a notice when the session lacks the Developer extension, the
// provider check's report when it has one, else a user message with the
// system description and the newest logs (credentials redacted) for the
// model to investigate.
base::Result<conversation::Message> run(Agent& agent, std::string_view session_id);

}  // namespace doctor

}  // namespace nuvex::agents
