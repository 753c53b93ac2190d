#pragma once

// The hooks an agent runs around its events: the rules of its enabled
// plugins' hooks files, loaded once, matched against an event's match text
// and run one after another.
//
// Threading: a manager is an immutable value once built; copying it copies
// the rule table. Emissions from several threads may overlap; each runs its
// own processes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "core/hooks/command_hook.hpp"
#include "core/hooks/hook_context.hpp"
#include "core/hooks/hooks_file.hpp"

namespace nuvex::hooks {

// How one action is run. The manager's own runs a shell command; tests put a
// scripted one in its place.
class HookRunner {
 public:
  virtual ~HookRunner() = default;
  virtual base::Result<HookRun> run(const LoadedRule& rule, const LoadedAction& action, const std::string& payload,
                                    bool login_shell_path, const base::CancellationToken& token) const = 0;
};

class HookManager {
 public:
  using RuleList = std::vector<LoadedRule>;
  using Match = std::pair<const LoadedRule*, const LoadedAction*>;

  // No rules: what an agent with hooks switched off gets.
  HookManager() = default;
  // `runner` null means commands run as hook processes.
  HookManager(RulesByEvent rules, bool login_shell_path, std::shared_ptr<const HookRunner> runner = nullptr);

  // The hooks of the plugins enabled for `project_dir`; `login_shell_path`
  // gives hook processes the PATH of the user's login shell. Never fails:
  // a plugin whose hooks file is broken is skipped with a warning.
  static HookManager load(const std::optional<std::filesystem::path>& project_dir, bool login_shell_path);

  bool has_hooks(HookEvent event) const { return !rules(event).empty(); }
  const RuleList& rules(HookEvent event) const { return rules_[static_cast<std::size_t>(event)]; }
  bool login_shell_path() const { return login_shell_path_; }

  // The (rule, action) pairs to run for the context's match text (none
  // counts as the empty text), in running order.
  std::vector<Match> matching_actions(HookEvent event, const HookContext& context) const;

  // Runs one action inside an "execute_hook" span.
  base::Result<HookRun> run_action(HookEvent event, const LoadedRule& rule, const LoadedAction& action,
                                   std::string_view session_id, const std::string& payload,
                                   const base::CancellationToken& token = {}) const;

  // Notifying emission: every matching hook runs; failures are logged.
  void emit(const HookContext& context, const base::CancellationToken& token = {}) const;
  void emit_serialized(HookEvent event, std::optional<std::string_view> match_text, std::string_view session_id,
                       const std::string& payload, const base::CancellationToken& token = {}) const;
  // For PreToolUseResult; the context carries the chain's outcome
  // (`with_pre_tool_use_outcome`).
  void emit_pre_tool_use_result(const HookContext& context, const base::CancellationToken& token = {}) const;

  // Policy emission (PreToolUse, Stop): the matching hooks run in turn until
  // one denies.
  HookChainOutcome emit_blocking_with_outcome(const HookContext& context,
                                              const base::CancellationToken& token = {}) const;

  // The banners the event's hooks print, in running order.
  std::vector<std::string> emit_collecting_banners(HookEvent event, std::string_view session_id,
                                                   const base::CancellationToken& token = {}) const;

 private:
  RulesByEvent rules_{};
  bool login_shell_path_ = false;
  std::shared_ptr<const HookRunner> runner_;
};

// The outcome of a policy chain whose payload could not be written.
HookChainOutcome serialization_failure_outcome(const std::vector<HookManager::Match>& matches, HookEvent event);

}  // namespace nuvex::hooks
