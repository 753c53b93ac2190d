#pragma once

// The fixed order in which a session's state machine asks its operations.
// An operation earlier in the list decides before every later one and the
// first answer ends the step, so the order is behaviour: slash commands
// before anything else, compaction before tool approval and execution,
// stop hooks and exit-on-error only after every other operation passed, the
// model only when nobody answered.

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/turn/machine/types.hpp"

namespace nuvex::turn::machine {

// Every operation of the full list by name, in list order; the inference
// step ("llm") comes after all of them.
inline constexpr std::array<std::string_view, 18> OPERATION_ORDER = {"entry_hook",
                                                                     "slash_command",
                                                                     "steer",
                                                                     "max_turns",
                                                                     "bang_shell",
                                                                     "compaction",
                                                                     "tool_pair_compaction",
                                                                     "tool_approval",
                                                                     "doctor",
                                                                     "project",
                                                                     "skills",
                                                                     "foreground_subagent",
                                                                     "recipe",
                                                                     "tool_execution",
                                                                     "unknown_tool",
                                                                     "retry",
                                                                     "stop_hook",
                                                                     "exit_on_error"};
inline constexpr std::string_view INFERENCE_STEP_NAME = "llm";
// Held only by the slash-command operation, after its own copy of the list.
inline constexpr std::string_view STATUS_OPERATION_NAME = "status";

// Where the operation of that name stands in the list; none for a name the
// list does not hold.
std::optional<std::size_t> catalogue_position(std::string_view name);

// The operations in list order, each as an operation step, then the
// inference step. An operation whose name is not in the list, or two of one
// name, is a fault of the assembly: "operation '<name>' is not in the
// catalogue", "operation '<name>' is listed twice".
base::Result<std::vector<NuvexStep>> catalogue_steps(std::vector<std::shared_ptr<NuvexOperation>> operations,
                                                     std::shared_ptr<NuvexInference> inference);

}  // namespace nuvex::turn::machine
