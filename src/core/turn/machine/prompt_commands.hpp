#pragma once

// `/prompts` and `/prompt` in a state-machine turn: the prompts the
// session's MCP extensions offer, listed, described, or put into the
// conversation for the model to answer. The tool-execution operation answers
// these commands through its lease; every extension request carries the
// turn's cancellation token.
//
// A text answer leaves the command and the reply to the user alone and ends
// the turn. A fetched prompt hides the command from the model, appends the
// prompt's messages for the model only and lets the turn go on.

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "core/agents/extension_manager/lease.hpp"
#include "core/turn/machine/types.hpp"

namespace nuvex::turn::machine::prompt_commands {

inline constexpr std::string_view NO_KICKOFF = "prompt command conversation has no kickoff message";

// The lease the commands use; asked only for a prompt command.
using LeaseSource = std::function<std::shared_ptr<const agents::extension_manager::ExtensionLease>()>;

// Passes unless the command is exactly "prompts" or "prompt"; the argument
// text is split at white space into words.
NuvexOperation::Result run_command(std::string_view command, std::string_view args, const LeaseSource& lease,
                                   const conversation::Conversation& conversation, agent_engine::Emitter& emitter);

// `/prompts [extension]`.
NuvexOperation::Result list_prompts(std::span<const std::string_view> words,
                                    const agents::extension_manager::ExtensionLease& lease,
                                    const conversation::Conversation& conversation, agent_engine::Emitter& emitter);
// `/prompt <name> --info` and `/prompt <name> [key=value ...]`.
NuvexOperation::Result run_prompt(std::span<const std::string_view> words,
                                  const agents::extension_manager::ExtensionLease& lease,
                                  const conversation::Conversation& conversation, agent_engine::Emitter& emitter);
// The turn-ending answer carrying `text`.
NuvexOperation::Result command_response(std::string_view text, const conversation::Conversation& conversation,
                                        agent_engine::Emitter& emitter);

}  // namespace nuvex::turn::machine::prompt_commands
