#pragma once

// The one browser sign-in (authorization code with PKCE, redirect to the
// loopback callback server) that the subscription logins are rows of, and
// the token endpoint they all speak to with a form: the code exchange, the
// refresh grant, the answer, and which refusals end a stored login.
//
// A row holds what a login is (its callback, words, scope and the extra
// authorize pairs); what it resolves from its settings at each sign-in (the
// endpoints and the client) is handed in when it runs. What truly differs
// (a project to set up, an account id to read, a device-code fallback)
// stays with the login, around these calls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "net/http_client.hpp"
#include "providers/oauth_callback/callback_server.hpp"

namespace nuvex::providers::signin {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using FixedPair = std::pair<std::string_view, std::string_view>;
using FixedPairs = std::span<const FixedPair>;

// A token endpoint and the client that speaks to it, read from the login's
// settings.
struct TokenEndpoint {
  std::string url;
  std::string client_id;
  // Sent after `client_id` in every grant (a client secret).
  Pairs client_pairs{};
  // Besides the form's Content-Type.
  net::Headers headers{};
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // None: a client of the defaults.
  const net::HttpClient* client = nullptr;
};

// The token endpoint answered outside 2xx: its status and the answer's
// "error" code. Travels inside the request's error.
struct TokenRefusal {
  int status = 0;
  std::optional<std::string> error{};
};

// Which refusals of a refresh end the stored login (the file is deleted);
// any other failure keeps it for a later try.
enum class SignOutRule {
  InvalidGrant,          // only an "invalid_grant" answer
  InvalidGrantOrDenied,  // that, or 401, 403
};
bool signs_out(const base::Error& error, SignOutRule rule);

// The setting `key` (environment, then the settings files); none when unset,
// empty or not text.
std::optional<std::string> text_setting(const char* key);
// The host setting `key`, else `fallback`, without trailing "/".
std::string host_setting(const char* key, std::string_view fallback);
// The client id setting `key`, else the build's; empty refuses the sign-in:
// "<login> sign-in is not set up in this build: set <key>".
base::Result<std::string> client_setting(const char* key, std::string_view built_in, std::string_view login);

// "404 Not Found"; a code without a standard phrase: "599 <unknown status code>".
std::string status_text(int status);

// The token endpoint's answer; other members are ignored.
struct TokenAnswer {
  std::string access_token;
  std::optional<std::string> refresh_token{};
  std::optional<std::string> id_token{};
  std::optional<std::int64_t> expires_in{};
};

// Marks the error of an answer that does not read.
struct UnreadableAnswer {};

// A wrong type or a missing access token (or refresh token, when
// `needs_refresh_token`) is "error decoding response body: ...".
base::Result<TokenAnswer> read_token_answer(std::string_view body, bool needs_refresh_token);

// POSTs `grant`, the client's pairs and `after_client` as a form; outside
// 2xx an error carrying a TokenRefusal, "<failure> (<status>): <body>".
// Transport errors come back as the client gave them.
base::Result<TokenAnswer> post_grant(const TokenEndpoint& at, Pairs grant, const Pairs& after_client,
                                     std::string_view failure, bool needs_refresh_token,
                                     const base::CancellationToken& token);
base::Result<TokenAnswer> refresh_grant(const TokenEndpoint& at, const std::string& refresh_token,
                                        std::string_view failure, bool needs_refresh_token,
                                        const base::CancellationToken& token);

// now + expires_in, or + `absent` without one; at most `longest` either way
// (a negative one is already spent).
std::chrono::system_clock::time_point expiry_after(
    std::optional<std::int64_t> expires_in, std::chrono::seconds absent, std::chrono::seconds longest,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// One browser login. Only one of a row runs per process at a time; another
// is refused at once with `in_progress`, as both would need the same port.
struct BrowserLogin {
  oauth_callback::CallbackConfig callback;
  std::string_view log_target;
  std::string_view in_progress;
  // Logged before the address when no browser opens it.
  std::string_view open_prompt;
  std::string_view scope;
  // The authorize pairs after the PKCE ones and before the state, and after
  // the state (and the nonce).
  FixedPairs before_state{};
  FixedPairs after_state{};
  bool nonce = false;
  std::string_view redirect_host = "127.0.0.1";
  mutable std::mutex lock{};
};

// The authorization endpoint and the client of one sign-in.
struct AuthorizeAt {
  std::string authorize_url;
  std::string client_id;
};

// "http://<host>:<port><path>".
std::string redirect_uri(const BrowserLogin& row, std::uint16_t port);
std::string authorize_url(const BrowserLogin& row, const AuthorizeAt& at, const std::string& redirect_uri,
                          const oauth_callback::PkcePair& pkce, const std::string& state,
                          const std::string& nonce = {});

// Both endpoints of one sign-in, as its settings give them.
struct Endpoints {
  AuthorizeAt authorize;
  TokenEndpoint token;
};

// A code the browser brought back, with the endpoint to exchange it at. The
// login's lock goes with it: the exchange and whatever the login does after
// it are part of the sign-in.
struct Authorized {
  std::unique_lock<std::mutex> held;
  TokenEndpoint at;
  std::string code;
  std::string verifier;
  std::string redirect_uri;
};

// Takes the lock, resolves the settings, opens the browser on the authorize
// address (or logs it) and waits up to `wait` for the callback; the server
// is stopped before it returns, by any path.
base::Result<Authorized> authorize(const BrowserLogin& row, const std::function<base::Result<Endpoints>()>& resolve,
                                   std::chrono::milliseconds wait, const base::CancellationToken& token);

// The authorization-code grant for what `authorize` brought back.
base::Result<TokenAnswer> exchange_code(const Authorized& got, std::string_view failure, bool needs_refresh_token,
                                        const base::CancellationToken& token);

}  // namespace nuvex::providers::signin
