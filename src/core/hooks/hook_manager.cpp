#include "core/hooks/hook_manager.hpp"

#include <utility>

#include "base/log.hpp"

namespace nuvex::hooks {
namespace {

// The payload text, made once per emission and only when a rule will run. A
// string that is not valid UTF-8 is refused rather than altered, so a policy
// rule never judges a command other than the one that would run.
class Payload {
 public:
  explicit Payload(const HookContext& context) : context_(context) {}

  const base::Result<std::string>& text() {
    if (!text_) {
      text_ = base::to_compact_strict(to_json(context_));
      if (!*text_) {
        base::log::warn("Failed to serialize hook context",
                        {{"event", to_string(context_.event)}, {"error", text_->error().full_message()}});
      }
    }
    return *text_;
  }

 private:
  const HookContext& context_;
  std::optional<base::Result<std::string>> text_;
};

std::optional<std::string_view> tool_name_of(const HookContext& context) {
  if (!context.tool_name) return std::nullopt;
  return std::string_view(*context.tool_name);
}

void log_running(HookEvent event, const std::string& hook) {
  base::log::info("Running plugin hook", {{"event", to_string(event)}, {"hook", hook}});
}

void log_failed(HookEvent event, const std::string& hook, const base::Error& error) {
  base::log::warn("Plugin hook failed", {{"event", to_string(event)}, {"hook", hook}, {"error", error.full_message()}});
}

void run_observers(const HookManager::RuleList& rules, HookEvent event, const HookContext& context,
                   std::optional<std::string_view> match_text) {
  Payload payload(context);
  for (const auto& rule : rules) {
    if (!rule->matches(match_text)) continue;
    const auto& text = payload.text();
    if (!text) return;
    const std::string name = rule->name();
    log_running(event, name);
    if (auto ran = rule->run(*text); !ran) log_failed(event, name, ran.error());
  }
}

}  // namespace

HookManager HookManager::load(const std::optional<std::filesystem::path>& /*project_dir*/, bool mcp_app_hydration) {
  return HookManager(RuleTable{}, mcp_app_hydration);
}

void HookManager::emit(const HookContext& context, std::optional<std::string_view> match_text) const {
  run_observers(rules(context.event), context.event, context, match_text);
}

HookChainOutcome HookManager::emit_blocking_with_outcome(const HookContext& context) const {
  HookChainOutcome outcome;
  Payload payload(context);
  for (const auto& rule : rules(context.event)) {
    if (!rule->matches(tool_name_of(context))) continue;
    outcome.policy_evaluated = true;
    const std::string name = rule->name();
    base::Result<HookDecision> decision = [&]() -> base::Result<HookDecision> {
      const auto& text = payload.text();
      if (!text) return std::unexpected(text.error().context("Failed to serialize hook context"));
      log_running(context.event, name);
      return rule->run(*text);
    }();
    if (!decision) {
      log_failed(context.event, name, decision.error());
      if (rule->block_on_failure()) {
        outcome.blocked = HookBlock{HookBlock::Kind::Failed, name, decision.error().full_message()};
        return outcome;
      }
      continue;
    }
    if (decision->deny) {
      outcome.blocked = HookBlock{HookBlock::Kind::Denied, name, std::move(decision->reason)};
      return outcome;
    }
  }
  return outcome;
}

void HookManager::emit_pre_tool_use_result(const HookContext& context) const {
  run_observers(rules(HookEvent::PreToolUseResult), HookEvent::PreToolUseResult, context, tool_name_of(context));
}

}  // namespace nuvex::hooks
