#pragma once

// Provider sign-in over ACP (`_nuvex/unstable/providers/config/authenticate`)
// and the announcer through which a device-code sign-in puts its code in
// front of the user and tells the client.

#include <cstdint>
#include <optional>
#include <string>

#include "acp/connection.hpp"
#include "acp/method_context.hpp"
#include "acp/result_ext.hpp"
#include "acp_sdk/agent_side.hpp"
#include "protocol_types/custom_requests/providers.hpp"
#include "providers/oauth_device_flow.hpp"

namespace nuvex::acp {

// Copies the user code to the clipboard (silently skipped when there is
// none), opens the verification address in the browser when it is an http
// or https one, then sends the device-code notification over `connection`
// when there is one. The client shows the code and the address as text, so
// they go cleaned of terminal controls. Nothing it meets fails the sign-in:
// browser and notification failures are logged as warnings.
providers::oauth_device_flow::DeviceCodeAnnouncer make_device_code_announcer(
    std::string provider_id, std::optional<acp_sdk::ClientConnection> connection);

// Signs in to the provider on this machine (its browser), stores what the
// sign-in yields, and answers with the provider's fresh status and the
// inventory refresh it started. Hugging Face runs its loopback browser
// flow; any other provider with an OAuth setting its own `configure_oauth`,
// with device codes announced to a client that takes custom notifications.
AcpResult<protocol_types::ProviderConfigChangeResponse> authenticate_provider_config(
    const MethodContext& ctx, Connection& client, const std::string& provider_id,
    const acp_sdk::ClientConnection& connection, const base::CancellationToken& token);

}  // namespace nuvex::acp
