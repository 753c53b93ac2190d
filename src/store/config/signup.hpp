#pragma once

// Browser sign-ups that leave the user with an API key for a model gateway:
// the gateway's sign-up page is opened in the browser, which comes back to a
// loopback callback server with a one-time code; the code and a PKCE verifier
// (RFC 7636, S256) are exchanged for a key, which is stored as a secret, and
// the gateway becomes the active provider.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/oneshot.hpp"
#include "base/record.hpp"
#include "store/config/config.hpp"
#include "net/loopback_server.hpp"

namespace nuvex::config {

enum class Gateway { OpenRouter, Tetrate };

// The settings holding each gateway's origin ("https://host[:port]"), where
// both its sign-up page and its key exchange live.
inline constexpr std::string_view kOpenRouterSignupHostKey = "OPENROUTER_SIGNUP_HOST";
inline constexpr std::string_view kTetrateSignupHostKey = "TETRATE_SIGNUP_HOST";
inline constexpr std::string_view kOpenRouterSignupHost = "https://openrouter.ai";
inline constexpr std::string_view kTetrateSignupHost = "https://router.tetrate.ai";

// Read from the redirect's query; other keys are ignored.
struct CallbackQuery {
  std::optional<std::string> code{};
  std::optional<std::string> error{};
};
// Refuses a `code` or `error` given twice ("duplicate field `code`").
base::Result<CallbackQuery> parse_callback_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// The key-exchange body; OpenRouter sends the method ("S256"), Tetrate not.
struct TokenRequest {
  std::string code;
  std::string code_verifier;
  std::optional<std::string> code_challenge_method{};
};
Json to_json(const TokenRequest& request);

struct TokenResponse {
  std::string key;
};
base::Result<TokenResponse> from_json(Json& v, base::Tag<TokenResponse>);

// Where a callback server delivers the first code it gets. Later callbacks
// find the slot empty and deliver nothing.
struct CodeSlot {
  std::mutex mutex;
  std::optional<base::OneshotSender<std::string>> sender;
};

// The callback route's answer: the gateway's error page (the error text
// HTML-escaped) or invalid-request page with 400, else the success page with
// 200 after handing the code to the slot's sender, if one is left.
net::LoopbackResponse handle_callback(Gateway gateway, const CallbackQuery& query, CodeSlot& slot);

// Serves GET "/" with `handle_callback` until the returned server is shut
// down or dropped. A failure to serve is written to standard error
// ("Server error: ...") and ends the server, dropping `code_sender` so that a
// waiting flow learns that no code will come.
net::LoopbackServer run_callback_server(Gateway gateway, net::LoopbackListener listener,
                                        base::OneshotSender<std::string> code_sender);

// base64url (no padding) of the SHA-256 of the verifier.
std::string code_challenge_for(std::string_view code_verifier);

struct SignupOptions {
  // Where OpenRouter's page sends the browser back, and where the flow
  // listens for it; Tetrate listens on a port the system chooses.
  std::uint16_t openrouter_callback_port = 3000;
  std::chrono::milliseconds callback_timeout = std::chrono::minutes(3);
  // The code exchange has no one waiting at a browser: a gateway that takes
  // the request and never answers ends the sign-up after this.
  std::chrono::milliseconds exchange_timeout = std::chrono::seconds(60);
};

// One sign-up. Dropping it, whatever the outcome, stops its callback server.
class PkceAuthFlow {
 public:
  // A fresh verifier and challenge; the gateway's host is read from its
  // setting now (the default host when unset or unreadable).
  PkceAuthFlow(Gateway gateway, const Config& config, SignupOptions options = {});

  const std::string& code_verifier() const { return code_verifier_; }
  const std::string& code_challenge() const { return code_challenge_; }

  // The sign-up page for a browser that comes back to http://localhost:<port>.
  std::string get_auth_url(std::uint16_t callback_port) const;

  // OpenRouter: replaces any earlier callback server with one on the
  // callback port and returns the receiver of its code. A failure to bind is
  // written to standard error and leaves the receiver closed.
  base::OneshotReceiver<std::string> start_server();

  // The whole sign-up: opens the browser, waits for the code (at most the
  // callback timeout), exchanges it and stops the server. Writes its
  // progress to standard output and diagnostics to standard error.
  base::Result<std::string> complete_flow(const base::CancellationToken& token = {});

  // POSTs the code and the verifier to the gateway's key exchange; a refusal
  // fails with "Failed to exchange code: <status> - <body>".
  base::Result<std::string> exchange_code(std::string_view code, const base::CancellationToken& token = {}) const;

 private:
  base::OneshotReceiver<std::string> serve(net::LoopbackListener listener);

  Gateway gateway_;
  std::string host_;
  SignupOptions options_;
  std::string code_verifier_;
  std::string code_challenge_;
  std::optional<net::LoopbackServer> shutdown_sender_;
};

// Stores the key as the gateway's secret ("OPENROUTER_API_KEY" or
// "TETRATE_API_KEY"), then makes the gateway the active provider with its
// default model. The key stays stored when the second step fails.
ConfigResult<void> configure_openrouter(const Config& config, std::string_view api_key);
ConfigResult<void> configure_tetrate(const Config& config, std::string_view api_key);

}  // namespace nuvex::config
