#include "core/hooks/hook_outcome.hpp"

#include <fmt/format.h>

#include "base/sentence.hpp"

namespace nuvex::hooks {

std::string_view to_string(OutcomeCause cause) {
  return cause == OutcomeCause::PolicyDenial ? "policy_denial" : "hook_failure";
}

std::optional<OutcomeCause> HookChainOutcome::cause() const {
  if (blocked) return blocked->kind == HookBlock::Kind::Denied ? OutcomeCause::PolicyDenial : OutcomeCause::HookFailure;
  if (hook_failed) return OutcomeCause::HookFailure;
  return std::nullopt;
}

std::optional<HookDenial> HookChainOutcome::denial() const {
  if (!blocked) return std::nullopt;
  if (blocked->kind == HookBlock::Kind::Denied) {
    return HookDenial{
        fmt::format("Tool call denied by policy hook `{}`: {} Do not retry; this is a policy denial, not a transient "
                    "failure.",
                    blocked->hook_name, base::as_sentence(blocked->reason)),
        "hook_denied"};
  }
  return HookDenial{fmt::format("Tool call blocked because policy hook `{}` could not complete: {} That hook is "
                                "configured to block on failure.",
                                blocked->hook_name, base::as_sentence(blocked->reason)),
                    "hook_failed"};
}

}  // namespace nuvex::hooks
