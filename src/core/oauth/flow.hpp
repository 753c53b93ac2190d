#pragma once

// Getting usable OAuth credentials for one MCP server: the stored ones while
// they still fit the configuration (renewed first when about to run out),
// else a sign-in in the user's browser whose redirect comes back to a
// short-lived server on 127.0.0.1 at "/oauth_callback". With
// NUVEX_OAUTH_AUTOMATIC_CALLBACK set the program follows the authorization
// URL itself instead of opening a browser (for servers that approve without
// a person, such as test servers).
//
// The browser is told how the sign-in ended only once it has: the success
// page after the code was exchanged and the credentials saved, the failure
// page otherwise. A callback with a missing or wrong `state` is turned away
// and the wait goes on, so a stray or forged request cannot end a sign-in; a
// refusal carrying the right `state` ends it at once.
//
// Blocking; call it from the task that needs the credentials. The callback
// server runs on a thread of its own and is stopped before the call returns.
// Cancelling `token` ends any wait (the callback, a request under way) at
// once. No request waits longer than `read_timeout` for the next byte, nor
// takes longer than that in all, those of the manager's later refreshes
// included; only the wait for the browser's callback is longer. Two flows may run at once; with
// NUVEX_OAUTH_CALLBACK_PORT fixed the second one's bind fails while the first
// one's server lives.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "core/oauth/client_rules.hpp"
#include "mcp_sdk/auth/authorization_manager.hpp"

namespace nuvex::oauth {

inline constexpr const char* kCallbackPath = "/oauth_callback";

// A manager holding usable credentials, with the store for `name` attached
// so its later refreshes and resets reach the stored record. `challenge`
// (the server's WWW-Authenticate) forces a new browser sign-in; the stored
// record is then replaced only once the new one is saved. Without a
// `static_client` the environment's (env_static_oauth_client) is used.
base::Result<std::shared_ptr<mcp::auth::AuthorizationManager>> oauth_flow_with_challenge(
    const std::string& server_url, const std::string& name, const std::optional<std::string>& challenge,
    const std::optional<StaticOAuthClientConfig>& static_client,
    std::chrono::seconds read_timeout = mcp::auth::kReadTimeout, const base::CancellationToken& token = {});

}  // namespace nuvex::oauth
