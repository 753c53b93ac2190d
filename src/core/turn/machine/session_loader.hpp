#pragma once

// The session store as the state machine's loader: every step runs on the
// session as it is stored at that moment, with its conversation.

#include <memory>
#include <string_view>

#include "agent_engine/operation.hpp"
#include "core/session/session.hpp"
#include "core/session/session_manager.hpp"

namespace nuvex::state_machine {

class SessionManagerLoader final : public agent_engine::SessionLoader<session::Session> {
 public:
  explicit SessionManagerLoader(std::shared_ptr<const session::SessionManager> sessions)
      : sessions_(std::move(sessions)) {}

  // The session with its messages; the store's error unchanged.
  base::Result<session::Session> load(std::string_view session_id) override;

 private:
  std::shared_ptr<const session::SessionManager> sessions_;
};

}  // namespace nuvex::state_machine
