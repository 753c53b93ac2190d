#pragma once

// The hooks an agent runs around its events. A `HookManager` holds, per
// event, the rules that plugins declare; a rule is anything that can be run
// with the serialised payload (`HookRule`), so whatever loads plugins fills
// the table and the agent only emits.
//
// Threading: a manager is an immutable value once built; copying it copies
// the rule table (the rules themselves are shared), which is how a caller
// keeps a snapshot that later loads do not change. Rules may be run from
// several threads at once and must allow that.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/hooks/hook_context.hpp"

namespace nuvex::hooks {

// What a rule that ran decided. Rules attached to events other than
// PreToolUse may say anything; only the PreToolUse chain acts on a denial.
struct HookDecision {
  bool deny = false;
  std::string reason;

  static HookDecision allow() { return {}; }
  static HookDecision denied(std::string reason) { return {true, std::move(reason)}; }
  bool operator==(const HookDecision&) const = default;
};

class HookRule {
 public:
  virtual ~HookRule() = default;

  // Shown in log lines and in denial texts.
  virtual std::string name() const = 0;
  // Whether the rule applies to `match_text` (a tool name, a shell command
  // or a path; absent when the emission has none).
  virtual bool matches(std::optional<std::string_view> match_text) const = 0;
  // For policy rules: a rule that cannot run blocks the call when true, and
  // is skipped when false.
  virtual bool block_on_failure() const = 0;
  // Runs the rule's actions with the JSON payload. An error means the rule
  // could not run (or complete); its message is the reason given.
  virtual base::Result<HookDecision> run(const std::string& payload) = 0;
};

class HookManager {
 public:
  using RuleList = std::vector<std::shared_ptr<HookRule>>;
  using RuleTable = std::array<RuleList, kHookEventCount>;

  // No rules, flag false: what an agent with hooks switched off gets.
  HookManager() = default;
  HookManager(RuleTable rules, bool mcp_app_hydration)
      : rules_(std::move(rules)), mcp_app_hydration_(mcp_app_hydration) {}

  // The hooks of the enabled plugins for a session in `project_dir`, with
  // the agent's MCP-app hydration flag. Plugins are not loaded yet, so this
  // holds no rules. Never fails.
  static HookManager load(const std::optional<std::filesystem::path>& project_dir, bool mcp_app_hydration);

  bool has_hooks(HookEvent event) const { return !rules(event).empty(); }
  const RuleList& rules(HookEvent event) const { return rules_[static_cast<std::size_t>(event)]; }
  bool mcp_app_hydration() const { return mcp_app_hydration_; }

  // Runs every rule of the context's event that accepts `match_text`, one
  // after the other. Failures are logged, never returned.
  void emit(const HookContext& context, std::optional<std::string_view> match_text) const;

  // Runs the rules of the context's event (PreToolUse, Stop) that accept
  // its tool name in turn, stopping at the first denial. A rule that cannot
  // run blocks or is skipped as its `block_on_failure` says.
  HookChainOutcome emit_blocking_with_outcome(const HookContext& context) const;

  // Runs the PreToolUseResult rules that accept the context's tool name; the
  // context carries the chain's outcome (`with_pre_tool_use_outcome`).
  // Failures are logged, never returned.
  void emit_pre_tool_use_result(const HookContext& context) const;

 private:
  RuleTable rules_{};
  bool mcp_app_hydration_ = false;
};

}  // namespace nuvex::hooks
