#pragma once

// "session/fork": a stored copy of a session (optionally cut before a
// point in time), opened on this connection. The operation is
// `NuvexAcpAgent::on_fork_session` (fork_session.cpp).

#include <cstdint>
#include <optional>
#include <string>

#include "acp/result_ext.hpp"
#include "base/json.hpp"

namespace nuvex::acp::fork_session {

// "conversationBefore": absent or null is nothing; a signed 64-bit integer
// is taken; anything else is invalid params "conversationBefore must be an
// integer timestamp".
AcpResult<std::optional<std::int64_t>> conversation_before_from_meta(const std::optional<base::Json>& meta);

// "<name> (copy)", or "(copy)" for a name of blanks only.
std::string copy_name(const std::string& source_name);

}  // namespace nuvex::acp::fork_session
