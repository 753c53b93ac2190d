#pragma once

// Hook rules whose behaviour a test scripts, for a HookManager without
// plugins: each rule records every payload it is run with (parsed back into
// JSON) and then allows, denies with a reason, or fails to run.
//
//   fakes::ScriptedHooks hooks;
//   auto guard = hooks.add(hooks::HookEvent::PreToolUse, Script("guard").denying("no shells"));
//   hooks::HookManager manager = hooks.manager();
//   ... guard->payloads() ...

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/hooks/hook_manager.hpp"

namespace nuvex::fakes {

class ScriptedHookRule : public hooks::HookRule {
 public:
  // What the rule does, built by chaining: Script("guard").denying("no shells").
  struct Script {
    explicit Script(std::string rule_name = "scripted") : name(std::move(rule_name)) {}
    // Matches only this text; every text (and none) otherwise.
    Script matching(std::string text) && {
      matcher = std::move(text);
      return std::move(*this);
    }
    // Denies with this reason.
    Script denying(std::string reason) && {
      deny = std::move(reason);
      return std::move(*this);
    }
    // Fails to run with this error text (wins over a denial).
    Script failing(std::string error) && {
      fail = std::move(error);
      return std::move(*this);
    }
    Script blocking_on_failure() && {
      block_on_failure = true;
      return std::move(*this);
    }

    std::string name;
    std::optional<std::string> matcher;
    std::optional<std::string> deny;
    std::optional<std::string> fail;
    bool block_on_failure = false;
  };

  explicit ScriptedHookRule(Script script) : script_(std::move(script)) {}

  std::string name() const override { return script_.name; }
  bool matches(std::optional<std::string_view> match_text) const override {
    return !script_.matcher || (match_text && *match_text == *script_.matcher);
  }
  bool block_on_failure() const override { return script_.block_on_failure; }

  base::Result<hooks::HookDecision> run(const std::string& payload) override {
    {
      std::lock_guard lock(mu_);
      auto parsed = base::parse_json(payload);
      payloads_.push_back(parsed ? std::move(*parsed) : base::Json(payload));
    }
    if (script_.fail) return base::fail(*script_.fail);
    if (script_.deny) return hooks::HookDecision::denied(*script_.deny);
    return hooks::HookDecision::allow();
  }

  std::vector<base::Json> payloads() const {
    std::lock_guard lock(mu_);
    return payloads_;
  }

 private:
  const Script script_;
  mutable std::mutex mu_;
  std::vector<base::Json> payloads_;
};

class ScriptedHooks {
 public:
  // Appends a rule to the event's list; rules run in the order added.
  std::shared_ptr<ScriptedHookRule> add(hooks::HookEvent event, ScriptedHookRule::Script script) {
    auto rule = std::make_shared<ScriptedHookRule>(std::move(script));
    table_[static_cast<std::size_t>(event)].push_back(rule);
    return rule;
  }

  hooks::HookManager manager(bool mcp_app_hydration = false) const {
    return hooks::HookManager(table_, mcp_app_hydration);
  }

 private:
  hooks::HookManager::RuleTable table_{};
};

}  // namespace nuvex::fakes
