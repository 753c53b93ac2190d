#pragma once

// What the agent says about the goals a user sets with "/goal" and "/grind",
// and the reminders it gives the model before a turn may end. Both turn
// engines answer with these words.

#include <optional>
#include <string>
#include <string_view>

namespace nuvex::turn::goal {

enum class GoalKind { Goal, Grind };

// "goal" or "grind"; nothing for any other command name.
std::optional<GoalKind> goal_kind(std::string_view command);

// "off", "none" or "clear": the argument that empties the goal.
bool is_clearing_word(std::string_view args);

// "Current goal: <text>" / "Current grind goal: <text>".
std::string current_text(GoalKind kind, std::string_view text);
// "No goal set. Use `/goal <description>` to set one." (and the grind one).
std::string none_set_text(GoalKind kind);
std::string cleared_text(GoalKind kind);
std::string set_text(GoalKind kind, std::string_view text);

// The model-only message that starts work on a goal just set.
std::string kickoff_text(std::string_view text);

// The model-only reminder before a turn with a goal may end, and the notice
// the user sees with it.
std::string goal_reminder(std::string_view goal);
std::string goal_notice(std::string_view goal);
// The same for a grind goal, given at every attempt to end the turn.
std::string grind_reminder(std::string_view grind);
std::string grind_notice(std::string_view grind);

}  // namespace nuvex::turn::goal
