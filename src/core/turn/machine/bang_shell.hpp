#pragma once

// A prompt that starts with "!" is a shell command the user runs directly:
// the operation turns it into a ready-made request for the "shell" tool,
// which the approval and execution operations treat like any other call,
// and ends the turn once the call's result is in, so the model is never
// asked.

#include <optional>
#include <string>
#include <string_view>

#include "core/turn/machine/types.hpp"

namespace nuvex::turn::machine {

inline constexpr std::string_view BANG_SHELL_OPERATION = "bang_shell";
inline constexpr std::string_view BANG_SHELL_TOOL = "shell";
inline constexpr std::string_view BANG_SHELL_ID_PREFIX = "bang_shell_";

// The command of a "!" prompt: after white space, "!" and white space again,
// the rest with its trailing white space; nothing for any other prompt or
// an empty command.
std::optional<std::string> bang_command(std::string_view prompt);

class BangShellOperation final : public NuvexOperation {
 public:
  std::string_view name() const override { return BANG_SHELL_OPERATION; }
  Result run(const session::Session& session, const conversation::Conversation& conversation,
             agent_engine::Emitter& emitter) override;
};

}  // namespace nuvex::turn::machine
