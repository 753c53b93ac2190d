#pragma once

// The slash commands of the classic turn loop: the built-in table, the
// parser and the pieces the loop and the terminal front end share. The
// commands themselves run as operations of the agent (`Agent::execute_command`).

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <vector>
#include "base/error.hpp"
#include "core/slash_commands/types.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/slash_command_resolvers.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::turn {

// What the terminal completer and the ACP command list offer; the
// dispatcher compares names itself.
using slash_commands::CommandDef;
using slash_commands::COMMANDS;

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

// `message` shown to the user and never sent to the model; every other mark kept.
conversation::Message user_only(conversation::Message message);
// `message` sent to the model and never shown to the user; every other mark kept.
conversation::Message agent_only(conversation::Message message);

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

// Runs `message_text` when it is a slash command: nothing when it is none or
// names no command of any kind, else the command's reply or its error.
base::Result<std::optional<conversation::Message>> execute_command(Agent& agent, std::string_view message_text,
                                                                   std::string_view session_id);
// "/prompts [extension]": the prompts the extensions offer.
conversation::Message handle_prompts_command(const Agent& agent, const std::vector<std::string_view>& words);
// "/prompt <name> --info" describes a prompt; "/prompt <name> [key=value
// ...]" stores the prompt's messages in the session and answers the
// conversation's last message.
base::Result<conversation::Message> handle_prompt_command(Agent& agent, const std::vector<std::string_view>& words,
                                                          std::string_view session_id);
// Summarises the session's conversation in place of it.
base::Result<conversation::Message> handle_compact_command(Agent& agent, std::string_view session_id);
// Empties the session's conversation and its current token counts.
base::Result<conversation::Message> handle_clear_command(Agent& agent, std::string_view session_id);
// `command` is "goal" or "grind": shows, clears or sets that goal.
conversation::Message handle_goal_command(Agent& agent, std::string_view command, std::string_view args);
base::Result<conversation::Message> handle_status_command(Agent& agent, std::string_view session_id);
// A command bound to a recipe, else a skill; nothing when neither knows it.
base::Result<std::optional<conversation::Message>> handle_recipe_command(Agent& agent, std::string_view command,
                                                                         std::string_view args,
                                                                         std::string_view session_id);
// Installs the recipe's final-output tool (a schema the tool refuses is the
// reply), stores the recipe with the session and answers its prompt.
base::Result<conversation::Message> apply_resolved_recipe_command(
    Agent& agent, std::string_view command, const recipe_slash_command::ResolvedRecipeCommand& resolved,
    std::string_view session_id);

}  // namespace nuvex::turn
