#pragma once

// The text the terminal shows for the progress reports of a batch of tasks:
// one task's output line, the dashboard of all tasks, or the final tally.

#include <optional>
#include <string>
#include <tuple>

#include "base/json.hpp"

namespace nuvex::cli::output {

// The formatted text, the subagent id (always none here) and the kind
// "task_execution"; none when `data` is not a task-execution event.
std::optional<std::tuple<std::string, std::optional<std::string>, std::string>> format_task_execution_notification(
    const base::Json& data);

}  // namespace nuvex::cli::output
