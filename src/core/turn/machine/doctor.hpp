#pragma once

// `/doctor` in a state-machine turn. Without the Developer extension, or
// when the provider check has something to say, the user gets that answer
// and the turn ends. Otherwise the model gets, in place of "/doctor", the
// report of the system, the loaded extensions and the newest logs (secrets
// redacted), and investigates with its tools.
//
// The report is built from the agent that runs the turn, never from the
// process-wide agent manager: a session whose agent lives in an ACP
// connection must not get a second agent (and second extension processes)
// just to be diagnosed.

#include <memory>
#include <string_view>

#include "core/agents/agent.hpp"
#include "core/turn/machine/types.hpp"

namespace nuvex::turn::machine {

inline constexpr std::string_view DOCTOR_OPERATION = "doctor";
inline constexpr std::string_view DOCTOR_NO_KICKOFF = "doctor command conversation has no kickoff message";

class DoctorOperation final : public NuvexOperation {
 public:
  explicit DoctorOperation(std::shared_ptr<agents::Agent> agent) : agent_(std::move(agent)) {}

  std::string_view name() const override { return DOCTOR_OPERATION; }
  Result run(const session::Session&, const conversation::Conversation&, agent_engine::Emitter&) override {
    return NuvexOperationResult();
  }
  // Only the exact name "doctor"; arguments are ignored.
  Result run_command(std::string_view command, std::string_view args, const session::Session& session,
                     const conversation::Conversation& conversation, agent_engine::Emitter& emitter) override;

 private:
  std::shared_ptr<agents::Agent> agent_;
};

}  // namespace nuvex::turn::machine
