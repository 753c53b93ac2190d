#pragma once

// The `Stop` policy hooks of a state-machine turn. Once the model has given
// its final answer the hooks run in order; one that refuses sends the model
// back to work with the hook's reason, at most `cap` times per turn. The
// refusals are counted from the turn's own messages (each carries this
// operation's "denied" note), so a new prompt starts a new count and the
// operation keeps nothing between steps.
//
// The texts are the classic loop's (core/turn/stop_hooks.hpp): both engines
// answer a refusing hook with the same words.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/turn/machine/types.hpp"

namespace nuvex::hooks {
class HookManager;
}

namespace nuvex::turn::machine {

inline constexpr std::string_view STOP_HOOK_OPERATION = "stop_hook";
inline constexpr std::string_view STOP_HOOK_DENIED_NOTE = "denied";

class StopHookOperation final : public NuvexOperation {
 public:
  // Null `hooks`: no rules, every stop is allowed.
  StopHookOperation(std::shared_ptr<const hooks::HookManager> hooks, std::uint32_t block_cap)
      : hooks_(std::move(hooks)), block_cap_(block_cap) {}

  std::string_view name() const override { return STOP_HOOK_OPERATION; }
  Result run(const session::Session& session, const conversation::Conversation& conversation,
             agent_engine::Emitter& emitter) override;

  // What the user was shown of the model's closing run of assistant
  // messages, joined without a separator.
  static std::string trailing_assistant_text(std::span<const conversation::Message> messages);

 private:
  std::shared_ptr<const hooks::HookManager> hooks_;
  std::uint32_t block_cap_;
};

}  // namespace nuvex::turn::machine
