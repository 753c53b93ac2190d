#pragma once

// Keeps a state-machine turn inside the model's context window. Before a
// model call it has the conversation summarised when the counted context has
// passed the configured share of the limit, or when the last call was
// refused for its length; it answers "/compact" and "/clear"; and from half
// the budget on it tells the model how much room is left.
//
// The summary itself is context management's; this operation decides when,
// tells the user, and turns the result into effects. It keeps nothing
// between calls: every decision is made again from the loaded session.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/turn/machine/types.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::turn::machine {

// Context-length recoveries a turn may make; a further refusal is left to
// the operations after this one.
inline constexpr std::size_t kMaxContextLengthRecoveries = 3;

class CompactionOperation final : public NuvexOperation {
 public:
  // `context_limit` in tokens; 0 stands for a limit nobody knows, which
  // switches the threshold and the budget note off. `threshold` is taken as
  // configured: outside (0, 1) it switches them off too.
  CompactionOperation(std::shared_ptr<const provider_types::Provider> provider,
                      provider_types::ModelConfig model_config, std::size_t context_limit, double threshold,
                      bool provider_manages_context);
  // Asks the provider whether it keeps its own context.
  CompactionOperation(std::shared_ptr<const provider_types::Provider> provider,
                      provider_types::ModelConfig model_config, std::size_t context_limit, double threshold);

  std::string_view name() const override { return "compaction"; }

  Result run(const session::Session& session, const conversation::Conversation& conversation,
             agent_engine::Emitter& emitter) override;
  // "clear" and "compact" (exact names; the arguments are ignored).
  Result run_command(std::string_view command, std::string_view args, const session::Session& session,
                     const conversation::Conversation& conversation, agent_engine::Emitter& emitter) override;
  // The remaining-budget note, from half the budget on.
  base::Result<std::vector<std::string>> moim_parts(const session::Session& session,
                                                    const conversation::Conversation& conversation) override;

  // The context's size: the recorded total of the last model call, plus the
  // tool results it has not seen yet; the whole conversation counted when no
  // total is recorded.
  base::Result<std::int32_t> context_tokens(const session::Session& session,
                                            const conversation::Conversation& conversation) const;

 private:
  // Whether the count surely stays at or below `ceiling` without counting:
  // when the cheap bound of what would be counted says so (the whole
  // conversation without a recorded total, else the tool results after it).
  bool surely_at_most(const session::Session& session, const conversation::Conversation& conversation,
                      double ceiling) const;
  bool threshold_switched_on() const { return threshold_ > 0 && threshold_ < 1 && context_limit_ > 0; }

  Result clear(const conversation::Conversation& conversation, agent_engine::Emitter& emitter) const;
  Result compact_command(const session::Session& session, const conversation::Conversation& conversation,
                         agent_engine::Emitter& emitter) const;
  Result command_error(std::string_view text, const conversation::Conversation& conversation,
                       agent_engine::Emitter& emitter) const;

  std::shared_ptr<const provider_types::Provider> provider_;
  provider_types::ModelConfig model_config_;
  std::size_t context_limit_;
  double threshold_;
  bool provider_manages_context_;
};

}  // namespace nuvex::turn::machine
