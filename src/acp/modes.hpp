#pragma once

// "session/set_mode": the approval mode of a session, offered to its
// provider and stored with it. The operation is
// `NuvexAcpAgent::on_set_mode` / `set_session_mode` (modes.cpp); the mode
// table itself is the response builder's.

#include <optional>
#include <string_view>

#include "provider_types/conversation/permission.hpp"

namespace nuvex::acp::modes {

// "auto", "approve", "smart_approve", "chat", matched exactly.
std::optional<conversation::NuvexMode> parse_mode_id(std::string_view mode_id);

}  // namespace nuvex::acp::modes
