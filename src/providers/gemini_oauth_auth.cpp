#include "providers/gemini_oauth_auth.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/record_codec.hpp"
#include "net/http_error.hpp"
#include "provider_types/provider_error.hpp"
#include "provider_types/sign_in_watch.hpp"
#include "providers/code_assist.hpp"
#include "providers/host_rule.hpp"
#include "providers/hosted.hpp"
#include "providers/signin/browser_login.hpp"
#include "providers/utils.hpp"

#ifndef NUVEX_GEMINI_OAUTH_CLIENT_ID
#define NUVEX_GEMINI_OAUTH_CLIENT_ID ""
#endif

namespace nuvex::providers::gemini_oauth {

namespace {

using base::Json;
using provider_types::ProviderError;
using Clock = std::chrono::system_clock;
namespace codec = base::codec;

constexpr std::string_view kLogTarget = "nuvex::providers::gemini_oauth";
constexpr const char* kNotSignedIn = "Gemini is not signed in. Run `nuvex configure` to sign in, then try again.";

void log(base::log::Level level, std::string message) { base::log::write(kLogTarget, level, std::move(message)); }

std::string bind_failure(std::string_view, std::uint16_t, const base::Error& error) {
  return "OAuth callback server failed to bind: " + error.message();
}

constexpr signin::FixedPair kAfterState[] = {{"access_type", "offline"}, {"prompt", "consent"}};

const signin::BrowserLogin kLogin{
    .callback = {.port = 0,
                 .path = "/auth/callback",
                 .verifier_length = 43,
                 .provider_word = "Google",
                 .wait_prefix = "",
                 .bind_failure = &bind_failure},
    .log_target = kLogTarget,
    .in_progress = "Another OAuth flow is already in progress; please try again later",
    .open_prompt = "Please open this URL in your browser:\n",
    .scope = "https://www.googleapis.com/auth/cloud-platform https://www.googleapis.com/auth/userinfo.email",
    .after_state = kAfterState,
};

// The vendor's endpoints and this build's client, read at each use:
// GEMINI_OAUTH_AUTH_HOST, GEMINI_OAUTH_TOKEN_HOST, GEMINI_OAUTH_CLIENT_ID
// (empty refuses the sign-in) and GEMINI_OAUTH_CLIENT_SECRET (environment,
// then the secret store; no default is built in).
struct GoogleLogin {
  signin::AuthorizeAt authorize;
  signin::TokenEndpoint token;
  std::optional<std::string> client_secret;
};

base::Result<GoogleLogin> settings() {
  const auto store = ProviderSettings::global();
  const std::string auth_host = signin::host_setting("GEMINI_OAUTH_AUTH_HOST", "https://accounts.google.com");
  const std::string token_host = signin::host_setting("GEMINI_OAUTH_TOKEN_HOST", "https://oauth2.googleapis.com");
  NUVEX_TRY(require_https_unless_loopback(auth_host, "GEMINI_OAUTH_AUTH_HOST"));
  // The client secret and the tokens go there.
  NUVEX_TRY(require_https_unless_loopback(token_host, "GEMINI_OAUTH_TOKEN_HOST"));
  GoogleLogin out;
  const std::string client = store.param("GEMINI_OAUTH_CLIENT_ID").value_or(NUVEX_GEMINI_OAUTH_CLIENT_ID);
  out.authorize = {auth_host + "/o/oauth2/v2/auth", client};
  if (auto secret = store.secret("GEMINI_OAUTH_CLIENT_SECRET"); secret && !secret->empty())
    out.client_secret = std::move(*secret);
  out.token = {.url = token_host + "/token",
               .client_id = client,
               .client_pairs = {{"client_secret", out.client_secret.value_or("")}},
               .connect_timeout = code_assist::kConnectTimeout,
               .client = &code_assist::http_client()};
  return out;
}

// The error a request reports when a renewal failed and the old token
// cannot serve instead.
ProviderError refresh_error(const base::Error& error) {
  const std::string text = "Gemini OAuth token refresh failed: " + error.message();
  if (const auto* refused = error.find<signin::TokenRefusal>()) {
    if (refused->status == 429) return ProviderError::rate_limit_exceeded(text);
    if (refused->status >= 500 && refused->status <= 599) return ProviderError::server_error(text);
    return ProviderError::authentication(text);
  }
  if (error.find<net::HttpError>()) return ProviderError::network_error(text);
  return ProviderError::authentication(text);
}

}  // namespace

constexpr auto kTokenFields =
    codec::record<TokenData>("TokenData", codec::required("access_token", &TokenData::access_token),
                             codec::required("refresh_token", &TokenData::refresh_token),
                             codec::required("expires_at", &TokenData::expires_at))
        .objects_only();
constexpr auto kSetupFields = codec::record<SetupData>("SetupData", codec::required("project_id", &SetupData::project_id),
                                                       codec::required("token", &SetupData::token))
                                  .objects_only();

Json to_json(const TokenData& token) { return codec::write(kTokenFields, token); }
base::Result<TokenData> from_json(Json& v, base::Tag<TokenData>) { return codec::read(kTokenFields, v); }
Json to_json(const SetupData& setup) { return codec::write(kSetupFields, setup); }
base::Result<SetupData> from_json(Json& v, base::Tag<SetupData>) { return codec::read(kSetupFields, v); }

std::string to_file_text(const SetupData& setup) { return base::to_compact(to_json(setup)); }

base::Result<SetupData> from_file_text(std::string_view text) {
  auto parsed = NUVEX_TRY(base::parse_json(text));
  return from_json(parsed, base::Tag<SetupData>{});
}

Clock::time_point expiry_after(std::optional<std::int64_t> expires_in, Clock::time_point now) {
  if (expires_in && *expires_in < 0) return now;
  return signin::expiry_after(expires_in, kDefaultLifetime, kLongestLifetime, now);
}

TokenCache::TokenCache() : TokenFile(config_file("gemini_oauth/tokens.json")) {}

bool has_cached_token() { return TokenCache().load().has_value(); }

base::Result<SetupData> perform_oauth_flow(const OnboardingPolicy& policy, const base::CancellationToken& token) {
  const auto resolve = []() -> base::Result<signin::Endpoints> {
    auto login = NUVEX_TRY(settings());
    if (login.authorize.client_id.empty())
      return base::fail("Gemini sign-in is not set up in this build: set GEMINI_OAUTH_CLIENT_ID");
    if (!login.client_secret) return base::fail("Gemini sign-in needs GEMINI_OAUTH_CLIENT_SECRET");
    return signin::Endpoints{std::move(login.authorize), std::move(login.token)};
  };
  const auto got = NUVEX_TRY(signin::authorize(kLogin, resolve, kCallbackWait, token));
  auto tokens = NUVEX_TRY(signin::exchange_code(got, "Token exchange failed", false, token));
  if (!tokens.refresh_token)
    return base::fail("No refresh token received - ensure 'access_type=offline' and 'prompt=consent' are set");
  SetupData setup;
  setup.token = {tokens.access_token, *tokens.refresh_token, expiry_after(tokens.expires_in, Clock::now())};
  setup.project_id = NUVEX_TRY(code_assist::setup_code_assist(setup.token.access_token, policy, token));
  log(base::log::Level::Info, "Code Assist setup complete, project: " + setup.project_id);
  return setup;
}

base::Result<SetupData> GeminiOAuthTokenProvider::sign_in(bool may_sign_in, const base::CancellationToken& token) const {
  // Nobody may be there to finish a browser sign-in: only a watched terminal
  // turn or an explicit sign-in opens one.
  if (!may_sign_in) return std::unexpected(ProviderError::authentication(kNotSignedIn).into_error());
  log(base::log::Level::Info, "Starting OAuth flow for Gemini");
  provider_types::note_sign_in(false);
  auto setup = NUVEX_TRY(perform_oauth_flow(policy_, token));
  provider_types::note_sign_in(true);
  NUVEX_TRY(cache_.save(setup));
  return setup;
}

base::Result<SetupData> GeminiOAuthTokenProvider::get_valid_setup(bool may_sign_in,
                                                                  const base::CancellationToken& token) const {
  auto stored = cache_.load();
  if (!stored) return sign_in(may_sign_in, token);
  if (stored->token.expires_at > Clock::now() + kRefreshMargin) return std::move(*stored);

  log(base::log::Level::Debug, "Gemini OAuth token expired, attempting refresh");
  auto login = settings();
  auto refreshed = login ? signin::refresh_grant(login->token, stored->token.refresh_token, "Token refresh failed",
                                                 false, token)
                         : base::Result<signin::TokenAnswer>(std::unexpected(login.error()));
  if (refreshed) {
    stored->token.access_token = std::move(refreshed->access_token);
    if (refreshed->refresh_token) stored->token.refresh_token = std::move(*refreshed->refresh_token);
    stored->token.expires_at = expiry_after(refreshed->expires_in, Clock::now());
    NUVEX_TRY(cache_.save(*stored));
    log(base::log::Level::Info, "Gemini OAuth token refreshed successfully");
    return std::move(*stored);
  }
  if (signin::signs_out(refreshed.error(), signin::SignOutRule::InvalidGrantOrDenied)) {
    log(base::log::Level::Warn, "Gemini OAuth token refresh failed, will re-authenticate: " + refreshed.error().message());
    cache_.clear();
    return sign_in(may_sign_in, token);
  }
  // The vendor may answer later: the file stays, and the token serves for as
  // long as it is valid.
  if (Clock::now() < stored->token.expires_at) {
    log(base::log::Level::Warn, "Gemini OAuth token refresh failed; using the current token: " + refreshed.error().message());
    return std::move(*stored);
  }
  return std::unexpected(refresh_error(refreshed.error()).into_error());
}

}  // namespace nuvex::providers::gemini_oauth
