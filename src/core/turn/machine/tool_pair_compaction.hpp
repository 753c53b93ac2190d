#pragma once

// Replaces the oldest tool calls of a long session, pair by pair, with a
// short summary the model writes: the request and response messages stay
// stored for the user but are hidden from the model, and the summary takes
// their place in what the model sees. Never ends the turn.
//
// Keeps nothing between steps: once the effects are applied the hidden
// messages are no longer offered.

#include <cstddef>
#include <memory>
#include <string_view>

#include "core/turn/machine/types.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::turn::machine {

class ToolPairCompactionOperation final : public NuvexOperation {
 public:
  // `cutoff`: how many tool calls beyond the current turn's are always kept.
  // Off unless `enabled`.
  ToolPairCompactionOperation(provider_types::ModelConfig model_config,
                              std::shared_ptr<const provider_types::Provider> provider, std::size_t cutoff,
                              bool enabled)
      : model_config_(std::move(model_config)), provider_(std::move(provider)), cutoff_(cutoff), enabled_(enabled) {}

  std::string_view name() const override { return "tool_pair_compaction"; }

  // At most ten pairs a step, one model call each, in turn; a pair that
  // cannot be summarised is left as it was.
  Result run(const session::Session& session, const conversation::Conversation& conversation,
             agent_engine::Emitter& emitter) override;

 private:
  provider_types::ModelConfig model_config_;
  std::shared_ptr<const provider_types::Provider> provider_;
  std::size_t cutoff_;
  bool enabled_;
};

}  // namespace nuvex::turn::machine
