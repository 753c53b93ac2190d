#pragma once

// A browser sign-in against the OAuth fake without a browser: start the
// session, fetch the authorization URL as the browser would and hand the
// redirect's target back as the callback.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fakes/oauth_server.hpp"
#include "mcp_sdk/auth/authorization_session.hpp"
#include "net/http_client.hpp"

namespace nuvex::fakes {

inline constexpr const char* kSignInRedirect = "http://127.0.0.1:4711/oauth_callback";

inline mcp::auth::SignInRequest sign_in_request() {
  return {.redirect_uri = kSignInRedirect, .client_name = mcp::auth::kClientName};
}

// Where the authorize endpoint sends the browser for `authorization_url`.
inline std::string authorize_redirect(const std::string& authorization_url) {
  auto response = net::HttpClient().send({.url = authorization_url, .follow_redirects = false});
  EXPECT_TRUE(response) << response.error().full_message();
  return response ? std::string(response->header("Location").value_or("")) : std::string();
}

// A session for the fake's resource that has completed a sign-in.
inline std::unique_ptr<mcp::auth::AuthorizationSession> signed_in(
    OAuthServer& server, mcp::auth::SignInRequest request = sign_in_request()) {
  auto session = mcp::auth::AuthorizationSession::create(server.resource());
  EXPECT_TRUE(session) << session.error().full_message();
  auto url = (*session)->start(request);
  EXPECT_TRUE(url) << url.error().full_message();
  auto callback = mcp::auth::parse_callback(authorize_redirect(url.value_or("")));
  EXPECT_TRUE(callback) << callback.error().full_message();
  auto completed = (*session)->complete(callback.value_or(mcp::auth::CallbackParams{}));
  EXPECT_TRUE(completed) << completed.error().full_message();
  return std::move(*session);
}

}  // namespace nuvex::fakes
