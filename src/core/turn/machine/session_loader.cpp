#include "core/turn/machine/session_loader.hpp"

namespace nuvex::state_machine {

base::Result<session::Session> SessionManagerLoader::load(std::string_view session_id) {
  return sessions_->get_session(session_id, true, {});
}

}  // namespace nuvex::state_machine
