#pragma once

// Hook rules whose behaviour a test scripts, for a HookManager without
// plugins: each rule records every payload it is run with (parsed back into
// JSON) and then allows, denies with a reason, or fails to run. The rules are
// real loaded rules; only the runner that would start their processes is
// replaced, so matching, chains and outcomes are the manager's own.
//
//   fakes::ScriptedHooks hooks;
//   auto guard = hooks.add(hooks::HookEvent::PreToolUse, Script("guard").denying("no shells"));
//   hooks::HookManager manager = hooks.manager();
//   ... guard->payloads() ...

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/regex.hpp"
#include "core/hooks/hook_manager.hpp"

namespace nuvex::fakes {

class ScriptedHookRule {
 public:
  // What the rule does, built by chaining: Script("guard").denying("no shells").
  struct Script {
    explicit Script(std::string rule_name = "scripted") : name(std::move(rule_name)) {}
    // Matches only this exact text; every text (and none) otherwise.
    Script matching(std::string text) && {
      matcher = std::move(text);
      return std::move(*this);
    }
    // Denies with this reason (a hook exiting 2 with it on stderr).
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

  const Script& script() const { return script_; }

  base::Result<hooks::HookRun> run(const std::string& payload) const {
    {
      std::lock_guard lock(mu_);
      auto parsed = base::parse_json(payload);
      payloads_.push_back(parsed ? std::move(*parsed) : base::Json(payload));
    }
    if (script_.fail) return base::fail(*script_.fail);
    hooks::HookRun run;
    run.status.code = 0;
    if (script_.deny) {
      run.status.code = 2;
      run.stderr_data = *script_.deny;
    }
    return run;
  }

  std::vector<base::Json> payloads() const {
    std::lock_guard lock(mu_);
    return payloads_;
  }

 private:
  const Script script_;
  mutable std::mutex mu_;
  mutable std::vector<base::Json> payloads_;
};

class ScriptedHooks {
 public:
  // Appends a rule to the event's list; rules run in the order added.
  std::shared_ptr<ScriptedHookRule> add(hooks::HookEvent event, ScriptedHookRule::Script script) {
    auto rule = std::make_shared<ScriptedHookRule>(std::move(script));
    const auto& s = rule->script();
    // Each rule's root names it for the runner.
    const std::string root = "/scripted/" + std::to_string(runner_->rules.size());
    runner_->rules.emplace(root, rule);
    std::shared_ptr<const base::Regex> matcher;
    if (s.matcher) matcher = std::make_shared<const base::Regex>(*base::Regex::compile("^" + quote(*s.matcher) + "$"));
    table_[static_cast<std::size_t>(event)].push_back(
        hooks::LoadedRule{s.name,
                          root,
                          {hooks::LoadedAction{s.name, std::chrono::seconds(30),
                                               s.block_on_failure ? hooks::OnFailure::Block : hooks::OnFailure::Allow}},
                          std::move(matcher)});
    return rule;
  }

  hooks::HookManager manager(bool login_shell_path = false) const {
    return hooks::HookManager(table_, login_shell_path, runner_);
  }

 private:
  struct Runner final : hooks::HookRunner {
    base::Result<hooks::HookRun> run(const hooks::LoadedRule& rule, const hooks::LoadedAction&,
                                     const std::string& payload, bool, const base::CancellationToken&) const override {
      return rules.at(rule.plugin_root.string())->run(payload);
    }
    std::map<std::string, std::shared_ptr<ScriptedHookRule>> rules;
  };

  static std::string quote(std::string_view text) {
    std::string out;
    for (char c : text) {
      if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
      out.push_back(c);
    }
    return out;
  }

  hooks::RulesByEvent table_{};
  std::shared_ptr<Runner> runner_ = std::make_shared<Runner>();
};

}  // namespace nuvex::fakes
