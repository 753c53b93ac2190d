#pragma once

// The hooks that belong to the start of a turn: `SessionStart` for the
// session's first prompt and `UserPromptSubmit` for every prompt. The
// operation never answers a step; it fires the hooks until the model has
// given a reply both the user and the model see (or an error), so a step
// that another operation answers before the model's first reply fires them
// again.

#include <memory>
#include <string_view>

#include "core/state_machine/types.hpp"

namespace nuvex::hooks {
class HookManager;
}

namespace nuvex::state_machine {

inline constexpr std::string_view ENTRY_HOOK_OPERATION = "entry_hook";

class EntryHookOperation final : public NuvexOperation {
 public:
  // Null `hooks`: no rules.
  explicit EntryHookOperation(std::shared_ptr<const hooks::HookManager> hooks) : hooks_(std::move(hooks)) {}

  std::string_view name() const override { return ENTRY_HOOK_OPERATION; }
  Result run(const session::Session& session, const conversation::Conversation& conversation,
             agent_engine::Emitter& emitter) override;

 private:
  std::shared_ptr<const hooks::HookManager> hooks_;
};

}  // namespace nuvex::state_machine
