#pragma once

// Telling a refusal for want of authorization or scope apart from other
// failures of a streamable-HTTP server, and reading the server's challenge
// (its WWW-Authenticate) from it: for a handshake and for a request on an
// established connection. Plain functions.

#include <optional>
#include <string>

#include "mcp_sdk/client.hpp"

namespace nuvex::agents::extension_manager::streamable_http {

// A handshake refused for want of authorization (401, 403).
bool is_oauth_auth_failure(const mcp::InitError& error);
// The server's WWW-Authenticate of such a refusal.
std::optional<std::string> auth_challenge_from_error(const mcp::InitError& error);
// The same for a request on an established connection.
std::optional<std::string> auth_challenge_from_service_error(const mcp::ServiceError& error);

}  // namespace nuvex::agents::extension_manager::streamable_http
