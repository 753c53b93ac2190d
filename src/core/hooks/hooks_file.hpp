#pragma once

// A plugin's `hooks/hooks.json`: which shell commands it runs on which agent
// events, read into rules that are ready to match and run.

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/regex.hpp"
#include "core/hooks/hook_context.hpp"

namespace nuvex::hooks {

enum class OnFailure { Allow, Block };

struct LoadedAction {
  // As written in the file; "${PLUGIN_ROOT}" is expanded when it runs.
  std::string command;
  std::chrono::seconds timeout{30};
  OnFailure on_failure = OnFailure::Allow;
};

struct LoadedRule {
  std::string plugin_name;
  std::filesystem::path plugin_root;
  std::vector<LoadedAction> actions;  // never empty
  // None matches every text. Shared: rules are copied with their manager.
  std::shared_ptr<const base::Regex> matcher;

  // Unanchored: a match anywhere in `text` counts.
  bool matches(std::string_view text) const { return !matcher || matcher->is_match(text); }
};

using RulesByEvent = std::array<std::vector<LoadedRule>, kHookEventCount>;

// The event with this exact name.
std::optional<HookEvent> hook_event_from_name(std::string_view name);

// Compiles a rule matcher (Unicode-aware, unanchored).
base::Result<base::Regex> compile_matcher(std::string_view pattern);

// The rules of one hooks file's text; `path` names the file in errors. Any
// error discards the whole file. A matcher that does not compile drops only
// its own rule (with a warning).
base::Result<RulesByEvent> parse_hooks_file(std::string_view text, const std::filesystem::path& path,
                                            std::string_view plugin_name, const std::filesystem::path& plugin_root);

// The rules of the plugin at `plugin_root`: none when it has no regular
// `hooks/hooks.json`.
base::Result<RulesByEvent> load_plugin_hooks(std::string_view plugin_name, const std::filesystem::path& plugin_root);

}  // namespace nuvex::hooks
