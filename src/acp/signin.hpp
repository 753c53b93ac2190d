#pragma once

// Provider sign-in over ACP (`_nuvex/unstable/providers/config/authenticate`)
// and the two small pieces around it: the announcer through which a
// device-code sign-in puts its code in front of the user and tells the
// client, and the gathering of a custom provider's normalised headers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp/result_ext.hpp"
#include "acp_sdk/agent_side.hpp"
#include "providers/oauth_device_flow.hpp"

namespace nuvex::acp {

// Copies the user code to the clipboard (silently skipped when there is
// none), opens the verification address in the browser when it is an http
// or https one, then sends the device-code notification over `connection`
// when there is one. Nothing it meets fails the sign-in: browser and
// notification failures are logged as warnings.
providers::oauth_device_flow::DeviceCodeAnnouncer make_device_code_announcer(
    std::string provider_id, std::optional<acp_sdk::ClientConnection> connection);

using HeaderPair = std::pair<std::string, std::string>;

// One header of a custom provider: name and value trimmed; an empty name
// drops the entry (none, no error); -32602 "Invalid header name: <name>" or
// "Invalid header value for: <name>" otherwise.
AcpResult<std::optional<HeaderPair>> normalize_custom_provider_header(const std::string& name,
                                                                      const std::string& value);

// Every entry of `headers`, in the map's order, through
// `normalize_custom_provider_header`: one outcome per entry, or the error of
// the first bad one (nothing gathered before it survives).
AcpResult<std::vector<std::optional<HeaderPair>>> gather_custom_provider_headers(
    const std::map<std::string, std::string>& headers);

}  // namespace nuvex::acp
