#include "store/config/platform_extensions_table.hpp"

#include <initializer_list>

namespace nuvex::config {

namespace {

PlatformExtensionMap build_table() {
  const std::initializer_list<PlatformExtensionDef> rows = {
      {"analyze", "Analyze",
       "Analyze code structure with tree-sitter: directory overviews, file details, symbol call graphs", true, false},
      {"todo", "Todo", "Enable a todo list for nuvex so it can keep track of what it is doing", false, false},
      {"apps", "Apps",
       "Create and manage custom Nuvex apps through chat. Apps are HTML/CSS/JavaScript and run in sandboxed "
       "windows.",
       true, false},
      {"chatrecall", "Chat Recall", "Search past conversations and load session summaries for contextual memory", false,
       false},
      {"extensionmanager", "Extension Manager",
       "Enable extension management tools for discovering, enabling, and disabling extensions", true, false},
      {"scheduler", "Scheduler", "Create and manage scheduled recipe execution", true, true},
      {"summon", "Summon", "Load knowledge and delegate tasks to subagents", true, false},
      {"summarize", "Summarize", "Load files/directories and get an LLM summary in a single call", false, false},
      {"developer", "Developer", "Write and edit files, and execute shell commands", true, false},
      {"orchestrator", "Orchestrator",
       "Manage agent sessions: list, view, start, send messages, interrupt, and stop agents", false, true},
      {"tom", "Top Of Mind",
       "Inject custom context into every turn via NUVEX_MOIM_MESSAGE_TEXT and NUVEX_MOIM_MESSAGE_FILE environment "
       "variables",
       true, false},
      {"skills", "Skills", "Discover and provide skill instructions from filesystem and builtins", true, false},
  };
  PlatformExtensionMap table;
  for (const auto& row : rows) table.emplace(row.name, row);
  for (const char* key : {"analyze", "summon", "developer", "skills"}) table.at(key).unprefixed = true;
  return table;
}

}  // namespace

const PlatformExtensionMap& PlatformExtensionTable::operator*() const {
  static const PlatformExtensionMap table = build_table();
  return table;
}

}  // namespace nuvex::config
