#pragma once

// The last operation of the list: a conversation that ends in an error
// message (one no earlier operation took care of) ends the turn instead of
// leading to another model call.

#include <string_view>

#include "core/turn/machine/types.hpp"

namespace nuvex::turn::machine {

class ExitOnErrorOperation : public NuvexOperation {
 public:
  std::string_view name() const override { return "exit_on_error"; }
  Result run(const session::Session& session, const conversation::Conversation& conversation,
             agent_engine::Emitter& emitter) override;
};

}  // namespace nuvex::turn::machine
