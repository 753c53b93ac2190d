#include "providers/huggingface_auth.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/deadline.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/private_file.hpp"
#include "base/time.hpp"
#include "jinja/text.hpp"
#include "net/form_query.hpp"
#include "net/http_client.hpp"
#include "net/http_status.hpp"
#include "net/pkce.hpp"
#include "platform/browser.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers::huggingface_auth {

namespace {

using base::Json;

constexpr std::string_view kLogTarget = "nuvex::providers::huggingface_auth";

// Held for the whole of one sign-in; tried, never waited for.
constinit std::mutex HUGGINGFACE_OAUTH_MUTEX;

// Longer than any real token lives; keeps `now + expires_in` inside the clock.
constexpr std::int64_t kMaxExpiresIn = std::int64_t{100} * 366 * 24 * 3600;

constexpr std::string_view kPageStyle = R"(<style>
body { font-family: system-ui, -apple-system, sans-serif; display: flex; align-items: center; justify-content: center; height: 100vh; margin: 0; background: #171717; color: #fafafa; }
.container { text-align: center; padding: 2rem; }
h1 { margin-bottom: 1rem; }
p { color: #c7c7c7; }
.error { color: #ffb199; font-family: monospace; margin-top: 1rem; padding: 1rem; background: #3b180d; border-radius: 0.5rem; }
</style>)";

std::string success_page() {
  return fmt::format(R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>nuvex - Hugging Face Authorization Successful</title>
{}
<script>setTimeout(function() {{ window.close(); }}, 2000);</script>
</head>
<body>
<div class="container">
<h1 style="color: #ff9d00;">Authorization Successful</h1>
<p>You can close this window and return to nuvex.</p>
</div>
</body>
</html>
)",
                     kPageStyle);
}

std::string failure_page(std::string_view message) {
  return fmt::format(R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>nuvex - Hugging Face Authorization Failed</title>
{}
</head>
<body>
<div class="container">
<h1 style="color: #ff6b35;">Authorization Failed</h1>
<p>An error occurred during authorization.</p>
<div class="error">{}</div>
</div>
</body>
</html>
)",
                     kPageStyle, jinja::html_escape(message));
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

// Equal-length texts compared without an early exit.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Hands the outcome over once; later callbacks find the slot empty.
void deliver(CallbackState& state, CallbackOutcome outcome) {
  std::optional<base::OneshotSender<CallbackOutcome>> sender;
  {
    std::lock_guard lk(state.mu);
    sender.swap(state.sender);
  }
  if (sender) sender->send(std::move(outcome));
}

net::LoopbackResponse on_callback(CallbackState& state, const net::LoopbackRequest& request) {
  auto params = read_callback_params(request);
  if (!params) return {.status = 400, .body = std::move(params).error()};
  if (!params->state || !same_text(*params->state, state.expected_state))
    return html(400, failure_page("Invalid state - potential CSRF attack"));
  if (params->error) {
    std::string message = params->error_description.value_or(*params->error);
    deliver(state, std::unexpected(message));
    return html(200, failure_page(message));
  }
  if (!params->code) {
    deliver(state, std::unexpected(std::string("Missing authorization code")));
    return html(200, failure_page("Missing authorization code"));
  }
  deliver(state, *params->code);
  return html(200, success_page());
}

std::string bind_failure(const base::Error& error) {
  const std::string address = fmt::format("127.0.0.1:{}", kCallbackPort);
  const auto* code = error.find<std::error_code>();
  if (code && *code == std::errc::address_in_use)
    return fmt::format("Hugging Face OAuth callback server failed to bind to {}: port {} is already in use", address,
                       kCallbackPort);
  return fmt::format("Hugging Face OAuth callback server failed to bind to {}: {}", address, error.message());
}

base::Result<std::string> wait_for_oauth_code(base::OneshotReceiver<CallbackOutcome>& receiver,
                                              std::chrono::milliseconds limit, const base::CancellationToken& token) {
  auto got = receiver.recv(token, base::deadline_after(limit));
  if (!got) {
    switch (got.error()) {
      case base::WaitError::TimedOut: return base::fail("Hugging Face OAuth flow timed out");
      case base::WaitError::Cancelled:
        return std::unexpected(base::cancelled_error("Hugging Face OAuth flow cancelled"));
      case base::WaitError::Closed: break;
    }
    return base::fail("channel closed");
  }
  if (!*got) return base::fail("Hugging Face OAuth callback error: " + got->error());
  return std::move(**got);
}

base::Result<TokenResponse> read_token_response(const std::string& body) {
  const auto decoding = [](std::string detail) {
    return base::fail("error decoding response body: " + std::move(detail));
  };
  Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return decoding("expected a JSON object");
  TokenResponse out;
  const auto access = json.find("access_token");
  if (access == json.end()) return decoding("missing field `access_token`");
  if (!access->is_string()) return decoding("invalid type for `access_token`, expected a string");
  out.access_token = access->get<std::string>();
  if (auto it = json.find("refresh_token"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) return decoding("invalid type for `refresh_token`, expected a string");
    out.refresh_token = it->get<std::string>();
  }
  if (auto it = json.find("expires_in"); it != json.end() && !it->is_null()) {
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX))
      return decoding("invalid type for `expires_in`, expected a signed 64-bit integer");
    const auto seconds = it->get<std::int64_t>();
    if (seconds > kMaxExpiresIn || seconds < -kMaxExpiresIn) return decoding("`expires_in` is out of range");
    out.expires_in = seconds;
  }
  return out;
}

// "+00:00" spelled "Z", the fraction as short as keeps the instant exact.
std::string format_expires_at(std::chrono::system_clock::time_point t) {
  std::string text = base::format_rfc3339_utc_offset(t);
  constexpr std::string_view kOffset = "+00:00";
  if (text.ends_with(kOffset)) text.replace(text.size() - kOffset.size(), kOffset.size(), "Z");
  return text;
}

}  // namespace

PkcePair generate_pkce() {
  // 48 random bytes in base64url are 64 characters, each uniform over the
  // 64-character URL-safe alphabet.
  std::string verifier = net::random_url_token(48);
  std::string challenge = net::pkce_code_challenge(verifier);
  return {std::move(verifier), std::move(challenge)};
}

std::string generate_state() { return net::random_url_token(24); }

std::string oauth_host() {
  auto host = config::Config::global().get_param<std::string>("HUGGINGFACE_OAUTH_HOST");
  std::string out = host && !host->empty() ? std::move(*host) : std::string(kDefaultOAuthHost);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

std::string redirect_uri() { return fmt::format("http://127.0.0.1:{}{}", kCallbackPort, kCallbackPath); }

base::Result<std::string> build_authorize_url(const std::string& client_id, const PkcePair& pkce,
                                              const std::string& state) {
  return oauth_host() + "/oauth/authorize?" +
         net::form_query({{"response_type", "code"},
                          {"client_id", client_id},
                          {"redirect_uri", redirect_uri()},
                          {"scope", kScope},
                          {"code_challenge", pkce.challenge},
                          {"code_challenge_method", "S256"},
                          {"state", state}});
}

net::LoopbackRoutes oauth_callback_router(std::shared_ptr<CallbackState> state) {
  net::LoopbackRoutes routes;
  routes.emplace(kCallbackPath, net::LoopbackHandler([state = std::move(state)](const net::LoopbackRequest& request) {
                   return on_callback(*state, request);
                 }));
  return routes;
}

base::Result<TokenResponse> exchange_code_for_tokens(const std::string& client_id, const std::string& code,
                                                     const std::string& verifier, std::chrono::milliseconds timeout,
                                                     const base::CancellationToken& token) {
  net::HttpRequest request{
      .method = "POST",
      .url = oauth_host() + "/oauth/token",
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
      .body = net::form_query({{"grant_type", "authorization_code"},
                               {"code", code},
                               {"redirect_uri", redirect_uri()},
                               {"client_id", client_id},
                               {"code_verifier", verifier}}),
      .timeout = timeout,
  };
  auto response = net::HttpClient().send(request, token);
  if (!response) {
    const auto* http = response.error().find<net::HttpError>();
    if (http && http->timeout)
      return base::fail(fmt::format("Hugging Face token exchange timed out after {} ms", timeout.count()));
    return std::unexpected(std::move(response).error());
  }
  if (response->status < 200 || response->status > 299)
    return base::fail(fmt::format("Hugging Face token exchange failed ({} {}): {}", response->status,
                                  net::reason_phrase(response->status), response->body));
  return read_token_response(response->body);
}

HuggingFaceTokenData token_data_from_response_with_refresh_fallback(
    const TokenResponse& response, const std::optional<std::string>& fallback_refresh_token) {
  HuggingFaceTokenData out{.access_token = response.access_token,
                           .refresh_token = response.refresh_token ? response.refresh_token : fallback_refresh_token};
  if (response.expires_in)
    out.expires_at = std::chrono::system_clock::now() + std::chrono::seconds(*response.expires_in);
  return out;
}

base::Result<void> save_oauth_token_to_path(const std::filesystem::path& path, const HuggingFaceTokenData& record) {
  Json json = Json::object();
  json["access_token"] = record.access_token;
  json["refresh_token"] = record.refresh_token ? Json(*record.refresh_token) : Json(nullptr);
  json["expires_at"] = record.expires_at ? Json(format_expires_at(*record.expires_at)) : Json(nullptr);
  if (auto written = base::write_private_file(path, base::to_compact(json)); !written)
    return base::fail(fmt::format("Failed to write {}: {}", path.string(), written.error().message()));
  return {};
}

base::Result<void> save_oauth_token(const HuggingFaceTokenData& record) {
  return save_oauth_token_to_path(token_file_path(), record);
}

base::Result<std::optional<std::string>> hf_token_secret() {
  auto secret = config::Config::global().get_secret<std::string>("HF_TOKEN");
  if (secret) return std::optional<std::string>(std::move(*secret));
  if (secret.error().kind() == config::ConfigError::Kind::NotFound) return std::optional<std::string>();
  return std::unexpected(secret.error().into_error());
}

base::Result<std::optional<std::string>> refreshed_or_usable_oauth_token_from_path(
    const std::filesystem::path& path, const std::string& client_id, const std::string& token_endpoint,
    const base::CancellationToken& token) {
  auto stored = load_oauth_token_from_path(path);
  if (!stored) return std::optional<std::string>();
  if (!stored->expires_at || std::chrono::system_clock::now() < *stored->expires_at)
    return std::optional<std::string>(stored->access_token);
  if (!stored->refresh_token) return std::optional<std::string>();

  net::HttpRequest request{
      .method = "POST",
      .url = token_endpoint,
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
      .body = net::form_query(
          {{"grant_type", "refresh_token"}, {"refresh_token", *stored->refresh_token}, {"client_id", client_id}}),
      // The renewal runs before a model request: a token endpoint that never
      // answers must not hold that request for ever.
      .timeout = LoginTimeouts{}.token_exchange,
  };
  auto response = net::HttpClient().send(request, token);
  if (!response) return std::unexpected(std::move(response).error());
  if (response->status < 200 || response->status > 299)
    return base::fail(fmt::format("Hugging Face token refresh failed ({} {}): {}", response->status,
                                  net::reason_phrase(response->status), response->body));
  auto renewed = read_token_response(response->body);
  if (!renewed) return std::unexpected(std::move(renewed).error());
  const auto record = token_data_from_response_with_refresh_fallback(*renewed, stored->refresh_token);
  if (auto saved = save_oauth_token_to_path(path, record); !saved) return std::unexpected(std::move(saved).error());
  return std::optional<std::string>(record.access_token);
}

base::Result<std::string> resolve_token_async_from_sources(const TokenSource& oauth, const TokenSource& secret) {
  auto signed_in = oauth();
  if (signed_in && *signed_in) return std::move(**signed_in);
  auto configured = secret();
  if (configured && *configured) return std::move(**configured);
  if (!configured) return std::unexpected(std::move(configured).error());
  if (!signed_in) return std::unexpected(std::move(signed_in).error());
  return base::fail("Hugging Face token is not configured. Sign in from Settings > Auth or configure HF_TOKEN.");
}

base::Result<std::string> resolve_token_async_with_provider_token(std::optional<std::string> provider_token,
                                                                  const base::CancellationToken& token) {
  if (provider_token) return std::move(*provider_token);
  return resolve_token_async_from_sources(
      [&] {
        return refreshed_or_usable_oauth_token_from_path(token_file_path(), kClientId, oauth_host() + "/oauth/token",
                                                         token);
      },
      hf_token_secret);
}

base::Result<HuggingFaceTokenData> perform_loopback_oauth_flow(const LoginTimeouts& timeouts,
                                                               const base::CancellationToken& token) {
  std::unique_lock lock(HUGGINGFACE_OAUTH_MUTEX, std::try_to_lock);
  if (!lock.owns_lock()) return base::fail(kInProgressText);

  const PkcePair pkce = generate_pkce();
  auto state = std::make_shared<CallbackState>();
  state->expected_state = generate_state();
  auto url = build_authorize_url(kClientId, pkce, state->expected_state);
  if (!url) return std::unexpected(std::move(url).error());

  auto [sender, receiver] = base::oneshot<CallbackOutcome>();
  state->sender.emplace(std::move(sender));
  auto routes = oauth_callback_router(state);

  auto listener = net::LoopbackListener::bind(kCallbackPort);
  if (!listener) return base::fail(bind_failure(listener.error()));
  // Serving errors end the server, and with it the route and the sender the
  // wait would otherwise never hear from.
  std::optional<net::LoopbackServer> server = net::LoopbackServer::start(std::move(*listener), std::move(routes));
  // The route holds the only other reference: once the server is gone, the
  // sender goes with it and the wait sees the channel closed.
  state.reset();

  // A host setting with another scheme is not handed to the browser; the
  // user sees the address and decides.
  const bool opened = platform::is_web_url(*url) && platform::open_browser(*url).has_value();
  if (!opened)
    base::log::write(kLogTarget, base::log::Level::Info,
                     "Please open this URL in your browser to authorize nuvex with Hugging Face:\n" + *url);

  auto code = wait_for_oauth_code(receiver, timeouts.callback, token);
  server.reset();
  if (!code) return std::unexpected(std::move(code).error());

  auto response = exchange_code_for_tokens(kClientId, *code, pkce.verifier, timeouts.token_exchange, token);
  if (!response) return std::unexpected(std::move(response).error());
  return token_data_from_response_with_refresh_fallback(*response, std::nullopt);
}

}  // namespace nuvex::providers::huggingface_auth
