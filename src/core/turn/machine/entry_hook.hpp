#pragma once

// The hooks that belong to the start of a turn: `SessionStart` for the
// session's first prompt and `UserPromptSubmit` for every prompt. The
// operation never answers a step. It looks at every step until the model has
// given a reply both the user and the model see (or an error), and fires the
// hooks once per kickoff: a step that another operation answers before the
// model's first reply (a compaction, a command that lets the model go on)
// would otherwise announce the same prompt again.
//
// Threading: steps run one after another, but the set of announced kickoffs
// has its own lock so the operation may sit in two lists.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/turn/machine/types.hpp"

namespace nuvex::hooks {
class HookManager;
}

namespace nuvex::turn::machine {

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
  std::mutex mu_;
  // Ids of the kickoffs whose hooks this machine run fired; the operation
  // lives for one run, and a later run finds the model's reply instead.
  std::set<std::string> announced_;
};

}  // namespace nuvex::turn::machine
