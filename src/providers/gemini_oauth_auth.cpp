#include "providers/gemini_oauth_auth.hpp"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/private_file.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "net/form_query.hpp"
#include "net/http_error.hpp"
#include "platform/browser.hpp"
#include "providers/code_assist.hpp"
#include "providers/host_rule.hpp"
#include "providers/hosted.hpp"
#include "providers/token_file.hpp"
#include "providers/utils.hpp"

#ifndef NUVEX_GEMINI_OAUTH_CLIENT_ID
#define NUVEX_GEMINI_OAUTH_CLIENT_ID ""
#endif

namespace nuvex::providers::gemini_oauth {

namespace {

using base::Json;
using provider_types::ProviderError;
using Clock = std::chrono::system_clock;

constexpr std::string_view kLogTarget = "nuvex::providers::gemini_oauth";
constexpr const char* kDefaultAuthHost = "https://accounts.google.com";
constexpr const char* kDefaultTokenHost = "https://oauth2.googleapis.com";
constexpr const char* kScopes =
    "https://www.googleapis.com/auth/cloud-platform https://www.googleapis.com/auth/userinfo.email";
constexpr const char* kNotSignedIn = "Gemini is not signed in. Run `nuvex configure` to sign in, then try again.";

void log(base::log::Level level, std::string message) { base::log::write(kLogTarget, level, std::move(message)); }

std::string without_trailing_slashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

Json request_metadata() {
  Json m = Json::object();
  m["ideType"] = "IDE_UNSPECIFIED";
  m["platform"] = "PLATFORM_UNSPECIFIED";
  m["pluginType"] = "GEMINI";
  return m;
}

std::string bind_failure(std::string_view, std::uint16_t, const base::Error& error) {
  return "OAuth callback server failed to bind: " + error.message();
}

// The login lock: tried, never waited for.
std::mutex& login_lock() {
  static std::mutex mutex;
  return mutex;
}

// Members of a Code Assist answer: null counts as absent, another type
// makes the answer unreadable.
base::Result<const Json*> member(const Json& object, const char* key, bool (Json::*is)() const noexcept,
                                 const char* what) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  if (!((*it).*is)()) return base::fail(fmt::format("invalid type for `{}`: expected {}", key, what));
  return &*it;
}
base::Result<std::optional<std::string>> text_member(const Json& object, const char* key) {
  const Json* v = NUVEX_TRY(member(object, key, &Json::is_string, "a string"));
  return v ? std::optional(v->get<std::string>()) : std::nullopt;
}
base::Result<bool> flag_member(const Json& object, const char* key) {
  const Json* v = NUVEX_TRY(member(object, key, &Json::is_boolean, "a boolean"));
  return v && v->get<bool>();
}
base::Result<const Json*> object_member(const Json& object, const char* key) {
  return member(object, key, &Json::is_object, "an object");
}
base::Result<void> require_object(const Json& v) {
  if (!v.is_object()) return base::fail("expected a JSON object");
  return {};
}

struct TierInfo {
  std::optional<std::string> id;
  bool is_default = false;
};

base::Result<std::vector<TierInfo>> tiers(const Json& answer, const char* key) {
  const Json* list = NUVEX_TRY(member(answer, key, &Json::is_array, "an array"));
  std::vector<TierInfo> out;
  if (!list) return out;
  for (const auto& entry : *list) {
    NUVEX_TRY(require_object(entry));
    TierInfo tier;
    tier.id = NUVEX_TRY(text_member(entry, "id"));
    tier.is_default = NUVEX_TRY(flag_member(entry, "isDefault"));
    out.push_back(std::move(tier));
  }
  return out;
}

struct OnboardAnswer {
  std::optional<std::string> name;
  bool done = false;
  std::optional<std::string> project_id;
};

base::Result<OnboardAnswer> read_onboard_answer(const Json& answer) {
  NUVEX_TRY(require_object(answer));
  OnboardAnswer out;
  out.name = NUVEX_TRY(text_member(answer, "name"));
  out.done = NUVEX_TRY(flag_member(answer, "done"));
  if (const Json* response = NUVEX_TRY(object_member(answer, "response")))
    if (const Json* project = NUVEX_TRY(object_member(*response, "cloudaicompanionProject")))
      out.project_id = NUVEX_TRY(text_member(*project, "id"));
  return out;
}

base::Result<TokenResponse> token_request(const GoogleLoginSettings& settings,
                                          std::vector<std::pair<std::string, std::string>> form,
                                          std::string_view refused_prefix, const base::CancellationToken& token) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = settings.token_url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = net::form_query(form);
  request.timeout = kTokenRequestTimeout;
  request.connect_timeout = code_assist::kConnectTimeout;
  auto reply = NUVEX_TRY(code_assist::http_client().send(request, token));
  if (reply.status < 200 || reply.status > 299) {
    TokenRequestRefused refused{.status = reply.status, .error = std::nullopt};
    if (auto body = base::parse_json(reply.body); body && body->is_object())
      if (auto code = body->find("error"); code != body->end() && code->is_string()) refused.error = code->get<std::string>();
    return std::unexpected(base::Error::of(refused, fmt::format("{} ({}): {}", refused_prefix,
                                                                code_assist::status_text(reply.status),
                                                                base::to_valid_utf8(reply.body))));
  }
  return read_token_response(reply.body);
}

// A renewal that did not work out: whether it signs the user out, and the
// error a request reports when the old token cannot serve instead.
struct RefreshFailure {
  bool signs_out;
  ProviderError error;
};

RefreshFailure classify(const base::Error& error) {
  const std::string text = "Gemini OAuth token refresh failed: " + error.message();
  if (const auto* refused = error.find<TokenRequestRefused>()) {
    if (refused->status == 401 || refused->status == 403 || refused->error == std::optional<std::string>("invalid_grant"))
      return {true, ProviderError::authentication(text)};
    if (refused->status == 429) return {false, ProviderError::rate_limit_exceeded(text)};
    if (refused->status >= 500 && refused->status <= 599) return {false, ProviderError::server_error(text)};
    return {false, ProviderError::authentication(text)};
  }
  if (error.find<net::HttpError>()) return {false, ProviderError::network_error(text)};
  return {false, ProviderError::authentication(text)};
}

}  // namespace

std::string to_file_text(const SetupData& setup) {
  Json token = Json::object();
  token["access_token"] = setup.token.access_token;
  token["refresh_token"] = setup.token.refresh_token;
  token["expires_at"] = token_file_instant(setup.token.expires_at);
  Json record = Json::object();
  record["project_id"] = setup.project_id;
  record["token"] = std::move(token);
  return record.dump();
}

base::Result<SetupData> from_file_text(std::string_view text) {
  auto parsed = NUVEX_TRY(base::parse_json(text));
  NUVEX_TRY(require_object(parsed));
  auto required_text = [](const Json& object, const char* key) -> base::Result<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return base::fail(fmt::format("missing or invalid `{}`", key));
    return it->get<std::string>();
  };
  SetupData setup;
  setup.project_id = NUVEX_TRY(required_text(parsed, "project_id"));
  auto token = parsed.find("token");
  if (token == parsed.end() || !token->is_object()) return base::fail("missing or invalid `token`");
  setup.token.access_token = NUVEX_TRY(required_text(*token, "access_token"));
  setup.token.refresh_token = NUVEX_TRY(required_text(*token, "refresh_token"));
  setup.token.expires_at = NUVEX_TRY(base::parse_rfc3339_clamped(NUVEX_TRY(required_text(*token, "expires_at"))));
  return setup;
}

Clock::time_point expiry_after(std::optional<std::int64_t> expires_in, Clock::time_point now) {
  if (!expires_in) return now + kDefaultLifetime;
  if (*expires_in < 0) return now;
  return now + std::min(std::chrono::seconds(*expires_in), kLongestLifetime);
}

TokenCache::TokenCache() : path_(config_file("gemini_oauth/tokens.json")) {}

std::optional<SetupData> TokenCache::load() const {
  auto text = base::read_file(path_);
  if (!text) return std::nullopt;
  auto setup = from_file_text(*text);
  if (!setup) return std::nullopt;
  return std::move(*setup);
}

base::Result<void> TokenCache::save(const SetupData& setup) const {
  return base::write_private_file(path_, to_file_text(setup));
}

void TokenCache::clear() const { (void)remove_file_if_present(path_); }

bool has_cached_token() { return TokenCache().load().has_value(); }

base::Result<GoogleLoginSettings> GoogleLoginSettings::from_config() {
  const auto settings = ProviderSettings::global();
  const std::string auth_host = without_trailing_slashes(settings.param("GEMINI_OAUTH_AUTH_HOST").value_or(kDefaultAuthHost));
  const std::string token_host =
      without_trailing_slashes(settings.param("GEMINI_OAUTH_TOKEN_HOST").value_or(kDefaultTokenHost));
  NUVEX_TRY(require_https_unless_loopback(auth_host, "GEMINI_OAUTH_AUTH_HOST"));
  // The client secret and the tokens go there.
  NUVEX_TRY(require_https_unless_loopback(token_host, "GEMINI_OAUTH_TOKEN_HOST"));
  GoogleLoginSettings out;
  out.authorize_url = auth_host + "/o/oauth2/v2/auth";
  out.token_url = token_host + "/token";
  out.client_id = settings.param("GEMINI_OAUTH_CLIENT_ID").value_or(NUVEX_GEMINI_OAUTH_CLIENT_ID);
  if (auto secret = settings.secret("GEMINI_OAUTH_CLIENT_SECRET"); secret && !secret->empty())
    out.client_secret = std::move(*secret);
  return out;
}

const oauth_callback::CallbackConfig& callback_config() {
  static constexpr oauth_callback::CallbackConfig kConfig{
      .port = 0,
      .path = "/auth/callback",
      .verifier_length = 43,
      .provider_word = "Google",
      .wait_prefix = "",
      .bind_failure = &bind_failure,
      .foreign_state = oauth_callback::ForeignState::EndsLogin,
  };
  return kConfig;
}

std::string build_authorize_url(const GoogleLoginSettings& settings, std::string_view redirect_uri,
                                const oauth_callback::PkcePair& pkce, std::string_view state) {
  return settings.authorize_url + "?" +
         net::form_query({{"response_type", "code"},
                          {"client_id", settings.client_id},
                          {"redirect_uri", std::string(redirect_uri)},
                          {"scope", kScopes},
                          {"code_challenge", pkce.challenge},
                          {"code_challenge_method", "S256"},
                          {"state", std::string(state)},
                          {"access_type", "offline"},
                          {"prompt", "consent"}});
}

base::Result<TokenResponse> read_token_response(std::string_view body) {
  auto parsed = NUVEX_TRY(base::parse_json(body));
  NUVEX_TRY(require_object(parsed));
  TokenResponse out;
  auto access = NUVEX_TRY(text_member(parsed, "access_token"));
  if (!access) return base::fail("missing field `access_token`");
  out.access_token = std::move(*access);
  out.refresh_token = NUVEX_TRY(text_member(parsed, "refresh_token"));
  if (const Json* expires = NUVEX_TRY(member(parsed, "expires_in", &Json::is_number_integer, "an integer"))) {
    if (expires->is_number_unsigned() && expires->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      out.expires_in = INT64_MAX;
    else
      out.expires_in = expires->get<std::int64_t>();
  }
  return out;
}

base::Result<TokenResponse> exchange_code_for_tokens(const GoogleLoginSettings& settings, const std::string& code,
                                                     const std::string& redirect_uri, const std::string& verifier,
                                                     const base::CancellationToken& token) {
  return token_request(settings,
                       {{"grant_type", "authorization_code"},
                        {"code", code},
                        {"redirect_uri", redirect_uri},
                        {"client_id", settings.client_id},
                        {"client_secret", settings.client_secret.value_or("")},
                        {"code_verifier", verifier}},
                       "Token exchange failed", token);
}

base::Result<TokenResponse> refresh_access_token(const GoogleLoginSettings& settings,
                                                 const std::string& refresh_token,
                                                 const base::CancellationToken& token) {
  return token_request(settings,
                       {{"grant_type", "refresh_token"},
                        {"refresh_token", refresh_token},
                        {"client_id", settings.client_id},
                        {"client_secret", settings.client_secret.value_or("")}},
                       "Token refresh failed", token);
}

std::string onboarding_tier(const Json& load_answer) {
  auto onboard = tiers(load_answer, "onboardTiers");
  if (onboard && !onboard->empty() && onboard->front().id) return *onboard->front().id;
  auto allowed = tiers(load_answer, "allowedTiers");
  if (allowed && !allowed->empty()) {
    auto chosen = std::ranges::find_if(*allowed, [](const TierInfo& t) { return t.is_default; });
    const TierInfo& tier = chosen != allowed->end() ? *chosen : allowed->front();
    if (tier.id) return *tier.id;
  }
  return "free-tier";
}

base::Result<base::Json> code_assist_get(const std::string& access_token, std::string_view operation,
                                         const base::CancellationToken& token) {
  net::HttpRequest request;
  request.url = NUVEX_TRY(code_assist::base_url()) + "/" + std::string(code_assist::kVersion) + "/" + std::string(operation);
  request.headers = {{"Authorization", "Bearer " + access_token}};
  request.timeout = code_assist::kRequestTimeout;
  request.connect_timeout = code_assist::kConnectTimeout;
  auto reply = NUVEX_TRY(code_assist::http_client().send(request, token));
  if (reply.status < 200 || reply.status > 299)
    return base::fail(fmt::format("Code Assist GET {} failed ({}): {}", operation,
                                  code_assist::status_text(reply.status), base::to_valid_utf8(reply.body)));
  return base::parse_json(reply.body);
}

base::Result<std::string> setup_code_assist(const std::string& access_token, const OnboardingPolicy& policy,
                                            const base::CancellationToken& token) {
  Json load_body = Json::object();
  load_body["metadata"] = request_metadata();
  auto loaded = NUVEX_TRY(code_assist::code_assist_request(access_token, "loadCodeAssist", load_body, token));
  NUVEX_TRY(require_object(loaded));
  auto project = NUVEX_TRY(text_member(loaded, "cloudaicompanionProject"));
  // Checked for shape before any of them is used.
  NUVEX_TRY(tiers(loaded, "onboardTiers"));
  NUVEX_TRY(tiers(loaded, "allowedTiers"));
  const Json* current = NUVEX_TRY(object_member(loaded, "currentTier"));
  std::optional<std::string> current_id;
  if (current) current_id = NUVEX_TRY(text_member(*current, "id"));
  if (project && !project->empty()) {
    log(base::log::Level::Info, "Code Assist user already set up with project: " + *project);
    return std::move(*project);
  }
  if (current_id)
    return base::fail(
        "Your Google account is set up for Gemini but no project was returned. Please verify your Gemini and Google "
        "Cloud project configuration and try again.");
  const std::string tier = onboarding_tier(loaded);
  log(base::log::Level::Info, "Onboarding user with tier: " + tier);
  Json onboard_body = Json::object();
  onboard_body["tierId"] = tier;
  onboard_body["metadata"] = request_metadata();
  auto onboarded = NUVEX_TRY(read_onboard_answer(
      NUVEX_TRY(code_assist::code_assist_request(access_token, "onboardUser", onboard_body, token))));
  if (onboarded.done && onboarded.project_id) return std::move(*onboarded.project_id);
  if (!onboarded.name) return base::fail("Onboarding failed: no operation name or project ID returned");
  for (int poll = 0; poll < policy.max_polls; ++poll) {
    if (!base::sleep_for(policy.pause, token)) return base::fail("request cancelled");
    auto answer = NUVEX_TRY(read_onboard_answer(NUVEX_TRY(code_assist_get(access_token, *onboarded.name, token))));
    if (answer.done) {
      if (answer.project_id) return std::move(*answer.project_id);
      return base::fail("Onboarding completed but no project ID returned");
    }
  }
  return base::fail("Onboarding timed out after 60 seconds");
}

base::Result<SetupData> perform_oauth_flow(const OnboardingPolicy& policy, const base::CancellationToken& token) {
  std::unique_lock lock(login_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return base::fail("Another OAuth flow is already in progress; please try again later");
  const auto settings = NUVEX_TRY(GoogleLoginSettings::from_config());
  if (settings.client_id.empty())
    return base::fail("Gemini sign-in is not set up in this build: set GEMINI_OAUTH_CLIENT_ID");
  if (!settings.client_secret) return base::fail("Gemini sign-in needs GEMINI_OAUTH_CLIENT_SECRET");

  const auto& config = callback_config();
  const auto pkce = oauth_callback::generate_pkce(config.verifier_length);
  const std::string state = oauth_callback::generate_state();
  auto [sender, receiver] = base::oneshot<oauth_callback::CallbackOutcome>();
  auto slot = std::make_shared<oauth_callback::CallbackSlot>();
  slot->sender.emplace(std::move(sender));
  auto server = NUVEX_TRY(
      oauth_callback::CallbackServer::spawn(config, oauth_callback::oauth_callback_router(config, state, slot)));
  slot.reset();
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}{}", server.port(), config.path);
  const std::string url = build_authorize_url(settings, redirect_uri, pkce, state);
  if (!platform::open_browser(url)) log(base::log::Level::Info, "Please open this URL in your browser:\n" + url);
  auto code = oauth_callback::wait_for_oauth_code(config, receiver, kCallbackWait, token);
  server.abort();
  if (!code) return std::unexpected(std::move(code).error());

  auto tokens = NUVEX_TRY(exchange_code_for_tokens(settings, *code, redirect_uri, pkce.verifier, token));
  if (!tokens.refresh_token)
    return base::fail("No refresh token received - ensure 'access_type=offline' and 'prompt=consent' are set");
  SetupData setup;
  setup.token = {tokens.access_token, *tokens.refresh_token, expiry_after(tokens.expires_in, Clock::now())};
  setup.project_id = NUVEX_TRY(setup_code_assist(setup.token.access_token, policy, token));
  log(base::log::Level::Info, "Code Assist setup complete, project: " + setup.project_id);
  return setup;
}

base::Result<SetupData> GeminiOAuthTokenProvider::sign_in(bool may_sign_in, const base::CancellationToken& token) const {
  // Nobody may be there to finish a browser sign-in: only a watched terminal
  // turn or an explicit sign-in opens one.
  if (!may_sign_in) return std::unexpected(ProviderError::authentication(kNotSignedIn).into_error());
  log(base::log::Level::Info, "Starting OAuth flow for Gemini");
  auto setup = NUVEX_TRY(perform_oauth_flow(policy_, token));
  NUVEX_TRY(cache_.save(setup));
  return setup;
}

base::Result<SetupData> GeminiOAuthTokenProvider::get_valid_setup(bool may_sign_in,
                                                                  const base::CancellationToken& token) const {
  auto stored = cache_.load();
  if (!stored) return sign_in(may_sign_in, token);
  const auto now = Clock::now();
  if (stored->token.expires_at > now + kRefreshMargin) return std::move(*stored);

  log(base::log::Level::Debug, "Gemini OAuth token expired, attempting refresh");
  auto settings = GoogleLoginSettings::from_config();
  auto refreshed = settings ? refresh_access_token(*settings, stored->token.refresh_token, token)
                            : base::Result<TokenResponse>(std::unexpected(settings.error()));
  if (refreshed) {
    stored->token.access_token = std::move(refreshed->access_token);
    if (refreshed->refresh_token) stored->token.refresh_token = std::move(*refreshed->refresh_token);
    stored->token.expires_at = expiry_after(refreshed->expires_in, Clock::now());
    NUVEX_TRY(cache_.save(*stored));
    log(base::log::Level::Info, "Gemini OAuth token refreshed successfully");
    return std::move(*stored);
  }
  const auto failure = classify(refreshed.error());
  if (failure.signs_out) {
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
  return std::unexpected(failure.error.into_error());
}

}  // namespace nuvex::providers::gemini_oauth
