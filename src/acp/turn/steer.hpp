#pragma once

// The notice that a steer is queued for a running turn. The steer request
// itself is `NuvexAcpAgent::dispatch_steer_session` (steer.cpp).

#include <expected>
#include <string>

#include "acp_sdk/agent_side.hpp"
#include "base/expected.hpp"
#include "jsonrpc/peer.hpp"

namespace nuvex::acp {

// A session_info_update whose only content is `_meta`:
// {"nuvex": {"queuedSteer": {"messageId", "runId"}}}.
base::Expected<void, jsonrpc::ErrorObject> send_queued_steer_update(const acp_sdk::ClientConnection& connection,
                                                                    const std::string& session_id,
                                                                    const std::string& message_id,
                                                                    const std::string& run_id);

}  // namespace nuvex::acp
