#pragma once

// Passing a cancelled session on to the desktop host's local bridge, which
// runs the model requests in desktop-only mode. The local cancellation is
// `NuvexAcpAgent::on_cancel` (cancel.cpp); the bridge only ever hears of it
// afterwards.

#include <optional>
#include <string>
#include <string_view>

#include "acp/session_table.hpp"
#include "acp_sdk/types/session.hpp"

namespace nuvex::acp {

// "<bridge>/v1/cancel-session" for a bridge URL of the form
// http://127.0.0.1:<port>[/path] without credentials (the port not 80);
// nothing for anything else, so the token never leaves the machine's
// loopback.
std::optional<std::string> bridge_cancel_url(std::string_view bridge_url);

// When VELMORA_VODEVER_ONLY is "1": POSTs {"session_id": id} with the bridge
// token to the bridge of VELMORA_BRIDGE_URL, waiting at most 500 ms; the
// outcome is not looked at.
void cancel_desktop_bridge_session(const std::string& session_id);

// In place, before the next message is read; reports nothing to the client.
void cancel_prompt(const MethodContext& ctx, SessionTable& table, const acp_sdk::CancelNotification& notification);

}  // namespace nuvex::acp
