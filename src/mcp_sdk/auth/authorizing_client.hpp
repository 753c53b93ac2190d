#pragma once

// The streamable-HTTP worker's client for an OAuth-protected server: every
// POST, GET and DELETE carries "Authorization: Bearer <access token>", the
// token taken from the manager just before the request is sent, so a token
// due for renewal is renewed first (one refresh shared by every request that
// finds it due).
//
// Thread-safe, as HttpSide asks: requests may run at once from any thread.

#include <memory>

#include "mcp_sdk/auth/authorization_manager.hpp"
#include "mcp_sdk/streamable_http/http.hpp"

namespace nuvex::mcp::auth {

// `inner` sends the requests; an Authorization header the caller set is
// replaced. A request for which no token can be had fails with the
// manager's error without being sent. The DELETE's time-out also bounds the
// wait for a token.
std::shared_ptr<streamable_http::HttpSide> authorizing_client(std::shared_ptr<streamable_http::HttpSide> inner,
                                                              std::shared_ptr<AuthorizationManager> manager);

}  // namespace nuvex::mcp::auth
