#include "core/turn/goal_texts.hpp"

#include <fmt/format.h>

namespace nuvex::turn::goal {

std::optional<GoalKind> goal_kind(std::string_view command) {
  if (command == "goal") return GoalKind::Goal;
  if (command == "grind") return GoalKind::Grind;
  return std::nullopt;
}

bool is_clearing_word(std::string_view args) { return args == "off" || args == "none" || args == "clear"; }

namespace {

std::string_view label(GoalKind kind) { return kind == GoalKind::Grind ? "grind goal" : "goal"; }
std::string_view command(GoalKind kind) { return kind == GoalKind::Grind ? "grind" : "goal"; }

}  // namespace

std::string current_text(GoalKind kind, std::string_view text) {
  return fmt::format("Current {}: {}", label(kind), text);
}

std::string none_set_text(GoalKind kind) {
  return fmt::format("No {} set. Use `/{} <description>` to set one.", label(kind), command(kind));
}

std::string cleared_text(GoalKind kind) {
  return kind == GoalKind::Grind ? "Grind cleared. The agent will finish normally."
                                 : "Goal cleared. The agent will finish normally.";
}

std::string set_text(GoalKind kind, std::string_view text) {
  return kind == GoalKind::Grind
             ? fmt::format("Grind goal set. The agent will keep working until max_turns is reached:\n\n> {}", text)
             : fmt::format("Goal set. The agent will verify this goal is met before finishing:\n\n> {}", text);
}

std::string kickoff_text(std::string_view text) {
  return fmt::format("Start working toward this goal now:\n\n**Goal:** {}", text);
}

std::string goal_reminder(std::string_view goal) {
  return fmt::format(
      "Before finishing, check whether the following goal has been fully met:\n\n**Goal:** {}\n\nIf not, continue "
      "working toward it.",
      goal);
}

std::string goal_notice(std::string_view goal) { return fmt::format("Goal: {}", goal); }

std::string grind_reminder(std::string_view grind) {
  return fmt::format(
      "Keep working. The grind goal is not yet complete:\n\n**Goal:** {}\n\nContinue until it is fully done.", grind);
}

std::string grind_notice(std::string_view grind) { return fmt::format("Grind: {}", grind); }

}  // namespace nuvex::turn::goal
