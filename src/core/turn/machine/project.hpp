#pragma once

// The session's project in the system prompt of every model call of a
// state-machine turn: "# Project: <name>", then its description and its
// content. The operation never answers a step.

#include <string_view>

#include "core/agents/agent_prompt_state.hpp"
#include "core/turn/machine/types.hpp"

namespace nuvex::turn::machine {

inline constexpr std::string_view PROJECT_OPERATION = "project";

class ProjectOperation final : public NuvexOperation {
 public:
  // Without a reader no project is ever read.
  explicit ProjectOperation(agents::ProjectReader read_project) : read_project_(std::move(read_project)) {}

  std::string_view name() const override { return PROJECT_OPERATION; }
  Result run(const session::Session&, const conversation::Conversation&, agent_engine::Emitter&) override {
    return NuvexOperationResult();
  }
  // One part keyed "project" when the session names a project that can be
  // read; none otherwise (a deleted project is no error).
  base::Result<std::vector<agent_engine::PromptPart>> prompt_parts(const session::Session& session,
                                                                   const conversation::Conversation&) override;

 private:
  agents::ProjectReader read_project_;
};

}  // namespace nuvex::turn::machine
