#include "providers/oauth_callback/callback_server.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "base/deadline.hpp"
#include "jinja/text.hpp"
#include "net/pkce.hpp"

namespace nuvex::providers::oauth_callback {

namespace {

constexpr std::string_view kStyle = R"(body { font-family: system-ui, -apple-system, sans-serif; display: flex; align-items: center; justify-content: center; height: 100vh; margin: 0; background: #131010; color: #f1ecec; }
.container { text-align: center; padding: 2rem; }
h1 { margin-bottom: 1rem; color: {heading}; }
p { color: #b7b1b1; })";
constexpr std::string_view kErrorStyle = R"(
.error { font-family: monospace; color: #ff917b; background: #3c140d; margin-top: 1rem; padding: 1rem; border-radius: 0.5rem; })";

constexpr std::string_view kSuccessTemplate = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>nuvex - {word} Authorization Successful</title>
<style>
{style}
</style>
</head>
<body>
<div class="container">
<h1>Authorization Successful</h1>
<p>You can close this window and return to nuvex.</p>
</div>
<script>const AUTO_CLOSE_TIMEOUT_MS = __AUTO_CLOSE_TIMEOUT_MS__; setTimeout(() => window.close(), AUTO_CLOSE_TIMEOUT_MS)</script>
</body>
</html>
)";

constexpr std::string_view kAutoClosePlaceholder = "__AUTO_CLOSE_TIMEOUT_MS__";
constexpr std::string_view kAutoCloseMs = "2000";

std::string style_with_heading(std::string_view colour) {
  std::string style(kStyle);
  constexpr std::string_view kHole = "{heading}";
  style.replace(style.find(kHole), kHole.size(), colour);
  return style;
}

net::LoopbackResponse html(int status, std::string body) {
  return {.status = status, .content_type = "text/html; charset=utf-8", .body = std::move(body)};
}

struct CallbackParams {
  std::optional<std::string> code, state, error, error_description;
};

// A repeated parameter is a malformed query: which value would count is
// anyone's guess.
base::Expected<CallbackParams, std::string> read_callback_params(const net::LoopbackRequest& request) {
  CallbackParams out;
  for (const auto& [key, value] : request.query) {
    std::optional<std::string>* slot = key == "code"                ? &out.code
                                       : key == "state"             ? &out.state
                                       : key == "error"             ? &out.error
                                       : key == "error_description" ? &out.error_description
                                                                    : nullptr;
    if (!slot) continue;
    if (*slot) return std::unexpected("Failed to deserialize query string: duplicate field `" + key + "`");
    *slot = value;
  }
  return out;
}

// Compared without an early exit once the lengths agree.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void deliver(CallbackSlot& slot, CallbackOutcome outcome) {
  std::lock_guard lk(slot.mu);
  if (!slot.sender) return;
  auto sender = std::move(*slot.sender);
  slot.sender.reset();
  // A sign-in that stopped waiting is no longer interested.
  (void)sender.send(std::move(outcome));
}

net::LoopbackResponse on_callback(const CallbackConfig& config, const std::string& expected_state, CallbackSlot& slot,
                                  const net::LoopbackRequest& request) {
  auto params = read_callback_params(request);
  if (!params) return {.status = 400, .body = std::move(params).error()};
  const auto fail = [&](std::string message) {
    std::string page = failure_page(config.provider_word, message);
    deliver(slot, std::unexpected(std::move(message)));
    return html(200, std::move(page));
  };
  const bool state_matches = params->state && same_text(*params->state, expected_state);
  if (config.foreign_state == ForeignState::Refused && !state_matches)
    return html(400, failure_page(config.provider_word, "Invalid state - potential CSRF attack"));
  if (params->error) return fail(params->error_description.value_or(*params->error));
  if (!params->code) return fail("Missing authorization code");
  if (!state_matches) return fail("Invalid state - potential CSRF attack");
  deliver(slot, *params->code);
  return html(200, success_page(config.provider_word));
}

std::string default_bind_failure(const CallbackConfig& config, std::string_view address, std::uint16_t port,
                                 const base::Error& error) {
  const auto* code = error.find<std::error_code>();
  if (code && *code == std::errc::address_in_use)
    return fmt::format("{} callback server failed to bind to {}: port {} is already in use{}", config.bind_word, address,
                       port, config.in_use_advice);
  return fmt::format("{} callback server failed to bind to {}: {}", config.bind_word, address, error.message());
}

}  // namespace

std::string random_url_safe(std::size_t length) {
  // Base64url of random bytes is uniform in every character made of six
  // whole random bits; enough bytes that the first `length` all are.
  std::string text = net::random_url_token((6 * length + 7) / 8 + 1);
  text.resize(length);
  return text;
}

PkcePair generate_pkce(std::size_t verifier_length) {
  std::string verifier = random_url_safe(verifier_length);
  std::string challenge = net::pkce_code_challenge(verifier);
  return {std::move(verifier), std::move(challenge)};
}

std::string generate_state() { return random_url_safe(32); }

std::string success_page(std::string_view provider_word) {
  std::string page = fmt::format(fmt::runtime(kSuccessTemplate), fmt::arg("word", jinja::html_escape(provider_word)),
                                 fmt::arg("style", style_with_heading("#f1ecec")));
  for (auto at = page.find(kAutoClosePlaceholder); at != std::string::npos; at = page.find(kAutoClosePlaceholder, at))
    page.replace(at, kAutoClosePlaceholder.size(), kAutoCloseMs);
  return page;
}

std::string failure_page(std::string_view provider_word, std::string_view message) {
  return fmt::format(R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>nuvex - {} Authorization Failed</title>
<style>
{}{}
</style>
</head>
<body>
<div class="container">
<h1>Authorization Failed</h1>
<p>An error occurred during authorization.</p>
<div class="error">{}</div>
</div>
</body>
</html>
)",
                     jinja::html_escape(provider_word), style_with_heading("#fc533a"), kErrorStyle,
                     jinja::html_escape(message));
}

net::LoopbackRoutes oauth_callback_router(const CallbackConfig& config, std::string expected_state,
                                          std::shared_ptr<CallbackSlot> slot) {
  net::LoopbackRoutes routes;
  routes.emplace(std::string(config.path),
                 net::LoopbackHandler([config, expected = std::move(expected_state),
                                       slot = std::move(slot)](const net::LoopbackRequest& request) {
                   return on_callback(config, expected, *slot, request);
                 }));
  return routes;
}

base::Result<CallbackServer> CallbackServer::spawn(const CallbackConfig& config, net::LoopbackRoutes routes) {
  auto listener = net::LoopbackListener::bind(config.port);
  if (!listener) {
    const std::string address = fmt::format("127.0.0.1:{}", config.port);
    return base::fail(config.bind_failure ? config.bind_failure(address, config.port, listener.error())
                                          : default_bind_failure(config, address, config.port, listener.error()));
  }
  const std::uint16_t port = listener->port();
  // A serving error ends the server, and with it the route and the sender:
  // the waiting sign-in then sees the channel closed.
  return CallbackServer(net::LoopbackServer::start(std::move(*listener), std::move(routes)), port);
}

base::Result<std::string> wait_for_oauth_code(const CallbackConfig& config,
                                              base::OneshotReceiver<CallbackOutcome>& receiver,
                                              std::chrono::milliseconds limit, const base::CancellationToken& token) {
  auto got = receiver.recv(token, base::deadline_after(limit));
  if (!got) {
    switch (got.error()) {
      case base::WaitError::TimedOut: return base::fail(fmt::format("{}OAuth flow timed out", config.wait_prefix));
      case base::WaitError::Cancelled:
        return std::unexpected(base::cancelled_error(fmt::format("{}OAuth flow cancelled", config.wait_prefix)));
      case base::WaitError::Closed: break;
    }
    return base::fail("channel closed");
  }
  if (!*got) return base::fail(fmt::format("{}OAuth callback error: {}", config.wait_prefix, got->error()));
  return std::move(**got);
}

}  // namespace nuvex::providers::oauth_callback
