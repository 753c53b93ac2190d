#pragma once

// The product's request preparer for the state machine's inference step.
//
// Whenever a step reaches the inference entry it takes an extension lease in
// the session's directory (the turn's own for the run's first model call,
// else a fresh one), which it keeps in the session's lease slot (shared with
// the tool-execution and skill operations) unless tool requests of the turn
// still wait for their responses: those run under the lease that offered
// them. The session itself is the step's: the run's loads give it as stored.
//
// For each model call it turns the gathered input into the request: the
// tools the model may see, sorted by name (in smart-approve mode the
// permission inspector learns of them first), the system prompt from the
// agent's prompt manager with the operations' sections, and the per-turn
// context message of the classic loop's `moim` code, left out when the turn
// already stored the same text.
//
// Locks: the mode slot and the prompt manager are each held only for the
// copy of the mode or the building of the prompt, never both at once; the
// lease slot only to swap the handle.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent_engine/inference.hpp"
#include "core/agents/tool_confirmation_coordinator.hpp"
#include "core/session/session.hpp"

namespace nuvex::agents {
class Agent;
struct TurnFacts;
namespace extension_manager {
struct ExtensionLease;
}
}  // namespace nuvex::agents

namespace nuvex::turn::machine {

class NuvexInferenceRequestPreparer final : public agent_engine::InferenceRequestPreparer<session::Session> {
 public:
  // `lease_slot`: the session's confirmation state, whose lease slot this
  // fills; `context_limit`: the session model's, in tokens; `first_lease`:
  // the lease the turn started with, if any, for the first model call.
  NuvexInferenceRequestPreparer(std::shared_ptr<const agents::Agent> agent,
                                std::shared_ptr<agents::SessionToolConfirmationState> lease_slot,
                                std::size_t context_limit,
                                std::shared_ptr<agents::extension_manager::ExtensionLease> first_lease = nullptr);

  // Nothing: the model call runs on the step's session. Errors: the
  // conversation has no kickoff (the slot is unchanged).
  base::Result<std::optional<session::Session>> prepare_session(const session::Session& session) override;
  // Errors: the conversation has no kickoff.
  base::Result<agent_engine::InferenceRequest> prepare(const session::Session& session,
                                                       const conversation::Conversation& conversation,
                                                       agent_engine::InferenceInput input) override;

 private:
  std::shared_ptr<const agents::Agent> agent_;
  std::shared_ptr<agents::SessionToolConfirmationState> lease_slot_;
  std::size_t context_limit_;
  std::shared_ptr<agents::extension_manager::ExtensionLease> first_lease_;
  // The turn's facts, which the first lease carries, for the later ones.
  std::shared_ptr<const agents::TurnFacts> turn_;
  // The working folder's hint text, read at the turn's first model call (a
  // preparer serves one turn) and again only if the folder changes.
  std::optional<std::filesystem::path> hints_dir_;
  std::string hints_;
};

}  // namespace nuvex::turn::machine
