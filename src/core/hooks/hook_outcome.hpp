#pragma once

// The verdict of the PreToolUse policy chain and the answer a refused tool
// call gets.

#include <optional>
#include <string>
#include <string_view>

namespace nuvex::hooks {

// Why a chain stopped, or that a hook was passed over on the way.
enum class OutcomeCause { PolicyDenial, HookFailure };

// "policy_denial", "hook_failure".
std::string_view to_string(OutcomeCause cause);

// Which policy rule stopped a PreToolUse chain, and how.
struct HookBlock {
  enum class Kind { Denied, Failed };
  Kind kind = Kind::Denied;
  std::string hook_name;
  std::string reason;
  bool operator==(const HookBlock&) const = default;
};

// The message and kind a refused tool call is answered with.
struct HookDenial {
  std::string message;
  std::string kind;  // "hook_denied" or "hook_failed"
  bool operator==(const HookDenial&) const = default;
};

// The result of the PreToolUse policy chain. The default value is the chain
// of a call with no policy hooks: nothing ran, nothing blocked.
struct HookChainOutcome {
  // At least one hook of the chain exited 0 or denied.
  bool policy_evaluated = false;
  std::optional<HookBlock> blocked;
  // An allowing chain passed over a hook that gave no verdict.
  bool hook_failed = false;

  std::optional<OutcomeCause> cause() const;

  // Nothing when the chain allowed the call.
  std::optional<HookDenial> denial() const;
  bool operator==(const HookChainOutcome&) const = default;
};

}  // namespace nuvex::hooks
