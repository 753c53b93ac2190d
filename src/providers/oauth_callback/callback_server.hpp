#pragma once

// The loopback end of a browser sign-in (authorization code with PKCE): a
// server on 127.0.0.1 with one callback route that checks the `state`, takes
// the `code` and answers the browser with a page, handing the outcome to the
// waiting sign-in exactly once. Each sign-in describes itself with a
// `CallbackConfig`; everything around the server (the lock, the authorize
// URL, the token exchange) is the sign-in flow's, in providers/signin.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/oneshot.hpp"
#include "net/loopback_server.hpp"

namespace nuvex::providers::oauth_callback {

// What a foreign `state` does to the waiting sign-in.
enum class ForeignState {
  // The request decides the sign-in: it fails at once.
  EndsLogin,
  // Turned away with 400 and the sign-in keeps waiting, so a stray or forged
  // request can neither end it nor slip in a code.
  Refused,
};

// Bind failure text from the address ("127.0.0.1:1455"), the port and the
// system's error.
using BindFailureText = std::string (*)(std::string_view address, std::uint16_t port, const base::Error& error);

struct CallbackConfig {
  std::uint16_t port = 0;  // 0: the system picks one
  std::string_view path;
  std::size_t verifier_length = 43;
  std::string_view provider_word;  // in the page titles
  std::string_view wait_prefix;    // before "OAuth callback error: " and "OAuth flow timed out"
  // None: "<bind_word> callback server failed to bind to <address>: <why>",
  // where a taken port is "port <port> is already in use<in_use_advice>".
  BindFailureText bind_failure = nullptr;
  ForeignState foreign_state = ForeignState::EndsLogin;
  std::string_view bind_word = "OAuth";
  std::string_view in_use_advice{};
};

struct PkcePair {
  std::string verifier;   // config's length, URL-safe alphabet
  std::string challenge;  // S256, 43 characters
};

// Each character uniform over the 64-symbol URL-safe alphabet, from the
// operating system's CSPRNG.
std::string random_url_safe(std::size_t length);
PkcePair generate_pkce(std::size_t verifier_length);
// 32 characters of the URL-safe alphabet.
std::string generate_state();

// The authorization code, or the message of a refused sign-in.
using CallbackOutcome = base::Expected<std::string, std::string>;

// Shared by the route's handler; the sender goes out with the first request
// that decides the sign-in and the slot never refills.
struct CallbackSlot {
  std::mutex mu;
  std::optional<base::OneshotSender<CallbackOutcome>> sender;
};

std::string success_page(std::string_view provider_word);
// The message HTML-escaped.
std::string failure_page(std::string_view provider_word, std::string_view message);

net::LoopbackRoutes oauth_callback_router(const CallbackConfig& config, std::string expected_state,
                                          std::shared_ptr<CallbackSlot> slot);

// A running callback server; dropping it or `abort` stops it and releases
// the port, so a sign-in that ends early by any path stops its server too.
class CallbackServer {
 public:
  // Binds 127.0.0.1 on the config's port; fails with its bind text.
  static base::Result<CallbackServer> spawn(const CallbackConfig& config, net::LoopbackRoutes routes);

  std::uint16_t port() const { return port_; }
  void abort() { server_.reset(); }

 private:
  CallbackServer(net::LoopbackServer server, std::uint16_t port) : server_(std::move(server)), port_(port) {}
  std::optional<net::LoopbackServer> server_;
  std::uint16_t port_ = 0;
};

// The code, or: "<prefix>OAuth callback error: <message>", "<prefix>OAuth
// flow timed out" after `limit`, the closed-channel error when the server
// ended, a cancelled error when `token` is.
base::Result<std::string> wait_for_oauth_code(const CallbackConfig& config,
                                              base::OneshotReceiver<CallbackOutcome>& receiver,
                                              std::chrono::milliseconds limit, const base::CancellationToken& token);

}  // namespace nuvex::providers::oauth_callback
