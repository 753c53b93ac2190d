#include "core/hooks/hook_manager.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/otel/hook_span.hpp"
#include "core/plugins/discovery.hpp"

namespace nuvex::hooks {
namespace {

class CommandRunner final : public HookRunner {
 public:
  base::Result<HookRun> run(const LoadedRule& rule, const LoadedAction& action, const std::string& payload,
                            bool login_shell_path, const base::CancellationToken& token) const override {
    return run_command_hook(action.command, rule.plugin_root, payload, action.timeout, login_shell_path, token);
  }
};

// A string that is not valid UTF-8 is refused rather than altered, so a
// policy hook never judges a command other than the one that would run.
base::Result<std::string> serialize(const HookContext& context) {
  auto text = base::to_compact_strict(to_json(context));
  if (!text) {
    base::log::warn("Failed to serialize hook context",
                    {{"event", to_string(context.event)}, {"error", text.error().full_message()}});
  }
  return text;
}

// "Some(1)", or "None" when a signal ended the process.
std::string code_text(const base::ExitStatus& status) {
  return status.code ? fmt::format("Some({})", *status.code) : std::string("None");
}

std::string trimmed_stderr(const HookRun& run) {
  return std::string(base::trim_white_space(base::to_valid_utf8(run.stderr_data)));
}

}  // namespace

HookManager::HookManager(RulesByEvent rules, bool login_shell_path, std::shared_ptr<const HookRunner> runner)
    : rules_(std::move(rules)), login_shell_path_(login_shell_path), runner_(std::move(runner)) {
  if (!runner_) runner_ = std::make_shared<const CommandRunner>();
}

HookManager HookManager::load(const std::optional<std::filesystem::path>& project_dir, bool login_shell_path) {
  RulesByEvent all{};
  for (const auto& plugin : plugins::discover_enabled_plugins(project_dir)) {
    auto loaded = load_plugin_hooks(plugin.name, plugin.root);
    if (!loaded) {
      base::log::warn("Failed to load plugin hooks; skipping",
                      {{"plugin", plugin.name},
                       {"path", (plugin.root / "hooks" / "hooks.json").string()},
                       {"error", loaded.error().full_message()}});
      continue;
    }
    for (std::size_t i = 0; i < kHookEventCount; ++i)
      for (auto& rule : (*loaded)[i]) all[i].push_back(std::move(rule));
  }
  std::size_t count = 0;
  std::string events;
  for (std::size_t i = 0; i < kHookEventCount; ++i) {
    if (all[i].empty()) continue;
    count += all[i].size();
    if (!events.empty()) events += ", ";
    events += to_string(static_cast<HookEvent>(i));
  }
  if (count > 0)
    base::log::info("Loaded plugin hooks", {{"rule_count", static_cast<std::int64_t>(count)}, {"events", events}});
  return HookManager(std::move(all), login_shell_path);
}

std::vector<HookManager::Match> HookManager::matching_actions(HookEvent event, const HookContext& context) const {
  const std::string_view text = context.matcher_context ? std::string_view(*context.matcher_context) : "";
  std::vector<Match> out;
  for (const auto& rule : rules(event)) {
    if (!rule.matches(text)) continue;
    for (const auto& action : rule.actions) out.emplace_back(&rule, &action);
  }
  return out;
}

base::Result<HookRun> HookManager::run_action(HookEvent event, const LoadedRule& rule, const LoadedAction& action,
                                              std::string_view session_id, const std::string& payload,
                                              const base::CancellationToken& token) const {
  otel::HookSpan span;
  span.event = std::string(to_string(event));
  span.plugin = rule.plugin_name;
  span.session_id = std::string(session_id);
  auto ran = runner_->run(rule, action, payload, login_shell_path_, token);
  if (!ran) {
    span.error_type = "hook_execution_error";
  } else if (!ran->status.success()) {
    span.error_type = "hook_exit";
  }
  otel::export_hook_span(span);
  return ran;
}

void HookManager::emit(const HookContext& context, const base::CancellationToken& token) const {
  if (!has_hooks(context.event)) return;
  auto text = serialize(context);
  if (!text) return;
  emit_serialized(context.event, context.matcher_context, context.session_id, *text, token);
}

void HookManager::emit_serialized(HookEvent event, std::optional<std::string_view> match_text,
                                  std::string_view session_id, const std::string& payload,
                                  const base::CancellationToken& token) const {
  const std::string_view text = match_text.value_or("");
  for (const auto& rule : rules(event)) {
    if (!rule.matches(text)) continue;
    for (const auto& action : rule.actions) {
      // An abandoned emission starts no further hook.
      if (token.is_cancelled()) return;
      base::log::debug("Running plugin hook",
                       {{"plugin", rule.plugin_name}, {"event", to_string(event)}, {"command", action.command}});
      auto ran = run_action(event, rule, action, session_id, payload, token);
      if (!ran) {
        base::log::warn("Plugin hook failed", {{"plugin", rule.plugin_name},
                                               {"event", to_string(event)},
                                               {"command", action.command},
                                               {"error", ran.error().full_message()}});
      } else if (!ran->status.success()) {
        base::log::warn("Plugin hook failed", {{"plugin", rule.plugin_name},
                                               {"event", to_string(event)},
                                               {"command", action.command},
                                               {"error", fmt::format("hook `{}` exited with {}: {}", action.command,
                                                                     code_text(ran->status), trimmed_stderr(*ran))}});
      }
    }
  }
}

void HookManager::emit_pre_tool_use_result(const HookContext& context, const base::CancellationToken& token) const {
  if (!has_hooks(HookEvent::PreToolUseResult)) return;
  HookContext payload = context;
  payload.event = HookEvent::PreToolUseResult;
  auto text = serialize(payload);
  if (!text) return;
  emit_serialized(HookEvent::PreToolUseResult, payload.matcher_context, payload.session_id, *text, token);
}

HookChainOutcome serialization_failure_outcome(const std::vector<HookManager::Match>& matches, HookEvent event) {
  HookChainOutcome outcome;
  outcome.hook_failed = true;
  if (event != HookEvent::PreToolUse) return outcome;
  for (const auto& [rule, action] : matches) {
    if (action->on_failure != OnFailure::Block) continue;
    outcome.blocked = HookBlock{HookBlock::Kind::Failed, rule->plugin_name, "the hook payload could not be serialized"};
    return outcome;
  }
  return outcome;
}

HookChainOutcome HookManager::emit_blocking_with_outcome(const HookContext& context,
                                                         const base::CancellationToken& token) const {
  const HookEvent event = context.event;
  const auto matches = matching_actions(event, context);
  if (matches.empty()) return {};
  auto text = serialize(context);
  if (!text) return serialization_failure_outcome(matches, event);

  HookChainOutcome outcome;
  for (const auto& [rule, action] : matches) {
    auto ran = run_action(event, *rule, *action, context.session_id, *text, token);
    HookVerdict verdict;
    if (!ran) {
      base::log::warn("Plugin hook could not be executed", {{"plugin", rule->plugin_name},
                                                            {"event", to_string(event)},
                                                            {"command", action->command},
                                                            {"error", ran.error().full_message()}});
      verdict = HookVerdict::failure("the hook command failed to run");
    } else {
      verdict = classify_run(*ran);
      if (ran->status.success() || verdict.kind == HookVerdict::Kind::Deny) outcome.policy_evaluated = true;
    }
    switch (verdict.kind) {
      case HookVerdict::Kind::Allow: break;
      case HookVerdict::Kind::Deny:
        base::log::info("Plugin hook denied tool call", {{"plugin", rule->plugin_name},
                                                         {"event", to_string(event)},
                                                         {"command", action->command},
                                                         {"cause", "policy_denial"},
                                                         {"reason", verdict.reason}});
        outcome.blocked = HookBlock{HookBlock::Kind::Denied, rule->plugin_name, std::move(verdict.reason)};
        return outcome;
      case HookVerdict::Kind::Failure:
        if (action->on_failure == OnFailure::Block && event == HookEvent::PreToolUse) {
          base::log::info("Plugin hook denied tool call", {{"plugin", rule->plugin_name},
                                                           {"event", to_string(event)},
                                                           {"command", action->command},
                                                           {"cause", "hook_failure"},
                                                           {"reason", verdict.reason}});
          outcome.blocked = HookBlock{HookBlock::Kind::Failed, rule->plugin_name, std::move(verdict.reason)};
          return outcome;
        }
        if (ran) {
          base::log::warn("Plugin hook failed; continuing without it", {{"plugin", rule->plugin_name},
                                                                        {"event", to_string(event)},
                                                                        {"command", action->command},
                                                                        {"reason", verdict.reason}});
        }
        outcome.hook_failed = true;
        break;
    }
  }
  return outcome;
}

std::vector<std::string> HookManager::emit_collecting_banners(HookEvent event, std::string_view session_id,
                                                              const base::CancellationToken& token) const {
  std::vector<std::string> banners;
  if (!has_hooks(event)) return banners;
  const HookContext context(event, std::string(session_id));
  auto text = serialize(context);
  if (!text) return banners;
  for (const auto& [rule, action] : matching_actions(event, context)) {
    if (token.is_cancelled()) break;
    base::log::debug("Running plugin hook (banner-collecting)",
                     {{"plugin", rule->plugin_name}, {"event", to_string(event)}, {"command", action->command}});
    auto ran = run_action(event, *rule, *action, session_id, *text, token);
    if (!ran) {
      base::log::warn("Plugin hook failed", {{"plugin", rule->plugin_name},
                                             {"event", to_string(event)},
                                             {"command", action->command},
                                             {"error", ran.error().full_message()}});
      continue;
    }
    if (!ran->status.success()) {
      base::log::warn(fmt::format("hook exited with {}: {}", code_text(ran->status), trimmed_stderr(*ran)),
                      {{"plugin", rule->plugin_name}, {"event", to_string(event)}, {"command", action->command}});
      continue;
    }
    const std::string out = base::to_valid_utf8(ran->stdout_data);
    if (auto banner = extract_banner(base::trim_white_space(out))) banners.push_back(std::move(*banner));
  }
  return banners;
}

}  // namespace nuvex::hooks
