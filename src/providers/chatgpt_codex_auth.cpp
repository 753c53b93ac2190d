#include "providers/chatgpt_codex_auth.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/log.hpp"
#include "base/record_codec.hpp"
#include "provider_types/sign_in_watch.hpp"
#include "providers/host_rule.hpp"
#include "providers/interactive_login.hpp"
#include "providers/signin/browser_login.hpp"
#include "providers/signin/id_token.hpp"

#ifndef NUVEX_CHATGPT_CODEX_CLIENT_ID
#define NUVEX_CHATGPT_CODEX_CLIENT_ID ""
#endif

namespace nuvex::providers::chatgpt_codex {

namespace {

using base::Json;
using provider_types::ProviderError;
using provider_types::ProviderResult;
using namespace std::chrono_literals;
namespace codec = base::codec;

constexpr std::string_view kLogTarget = "nuvex::providers::chatgpt_codex";
constexpr auto kRenewMargin = 60s;
// Nothing the vendor issues lives longer; keeps `now + expires_in` inside
// the clock.
constexpr auto kLongestLifetime = std::chrono::seconds(400LL * 24 * 3600);

constexpr signin::FixedPair kBeforeState[] = {{"id_token_add_organizations", "true"},
                                              {"codex_cli_simplified_flow", "true"}};
constexpr signin::FixedPair kAfterState[] = {{"originator", "nuvex"}};

const signin::BrowserLogin kLogin{
    .callback = {.port = CHATGPT_OAUTH_PORT,
                 .path = "/auth/callback",
                 .verifier_length = 43,
                 .provider_word = "ChatGPT",
                 .wait_prefix = "",
                 .in_use_advice = ". Please stop the process using this port and try again."},
    .log_target = kLogTarget,
    .in_progress = "Another OAuth flow is already in progress; please try again later",
    .open_prompt = "Please open this URL in your browser:\n",
    .scope = "openid profile email offline_access",
    .before_state = kBeforeState,
    .after_state = kAfterState,
    .redirect_host = "localhost",
};

signin::IssuerKeys& CHATGPT_CODEX_KEYS() {
  static signin::IssuerKeys keys;
  return keys;
}

struct JwtClaims {
  std::optional<std::string> chatgpt_account_id{};
  std::optional<std::string> auth_chatgpt_account_id{};  // inside the CHATGPT_AUTH_CLAIM object
  std::optional<std::vector<std::string>> organization_ids{};
};

struct AuthClaim {
  std::optional<std::string> chatgpt_account_id;
};
struct Organization {
  std::string id;
};
struct ClaimsRecord {
  std::optional<std::string> chatgpt_account_id;
  std::optional<AuthClaim> auth;
  std::optional<std::vector<Organization>> organizations;
};

constexpr auto kAuthClaimFields =
    codec::record<AuthClaim>("AuthClaim", codec::optional("chatgpt_account_id", &AuthClaim::chatgpt_account_id))
        .objects_only();
constexpr auto kOrganizationFields =
    codec::record<Organization>("Organization", codec::required("id", &Organization::id)).objects_only();
constexpr auto kClaimsFields =
    codec::record<ClaimsRecord>("Claims", codec::optional("chatgpt_account_id", &ClaimsRecord::chatgpt_account_id),
                                codec::optional(CHATGPT_AUTH_CLAIM, &ClaimsRecord::auth),
                                codec::optional("organizations", &ClaimsRecord::organizations))
        .objects_only();

base::Result<AuthClaim> from_json(Json& v, base::Tag<AuthClaim>) { return codec::read(kAuthClaimFields, v); }
base::Result<Organization> from_json(Json& v, base::Tag<Organization>) { return codec::read(kOrganizationFields, v); }

// None when a member has the wrong type or an organization has no text id.
std::optional<JwtClaims> read_claims(Json payload) {
  auto read = codec::read(kClaimsFields, payload);
  if (!read) return std::nullopt;
  JwtClaims out{std::move(read->chatgpt_account_id), read->auth ? std::move(read->auth->chatgpt_account_id) : std::nullopt};
  if (read->organizations) {
    out.organization_ids.emplace();
    for (auto& org : *read->organizations) out.organization_ids->push_back(std::move(org.id));
  }
  return out;
}

base::Result<std::optional<JwtClaims>> parse_jwt_claims(const std::string& token, const base::CancellationToken& cancel) {
  auto payload = NUVEX_TRY(signin::verified_payload(
      token, [&](bool refetch) { return get_jwks(refetch, cancel); }, "ChatGPT", kLogTarget));
  if (!payload) return std::optional<JwtClaims>();
  return read_claims(std::move(*payload));
}

std::optional<std::string> account_id_of(const JwtClaims& claims) {
  if (claims.chatgpt_account_id) return claims.chatgpt_account_id;
  if (claims.auth_chatgpt_account_id) return claims.auth_chatgpt_account_id;
  if (claims.organization_ids && !claims.organization_ids->empty()) return claims.organization_ids->front();
  return std::nullopt;
}

base::Result<signin::Endpoints> endpoints() {
  const auto host = NUVEX_TRY(issuer());
  auto client = NUVEX_TRY(client_id());
  return signin::Endpoints{{host + "/oauth/authorize", client}, {.url = host + "/oauth/token", .client_id = client}};
}

}  // namespace

constexpr auto kTokenFields =
    codec::record<TokenData>("TokenData", codec::required("access_token", &TokenData::access_token),
                             codec::required("refresh_token", &TokenData::refresh_token),
                             codec::optional_null("id_token", &TokenData::id_token),
                             codec::required("expires_at", &TokenData::expires_at),
                             codec::optional_null("account_id", &TokenData::account_id))
        .objects_only();

Json to_json(const TokenData& record) { return codec::write(kTokenFields, record); }
base::Result<TokenData> from_json(Json& v, base::Tag<TokenData>) { return codec::read(kTokenFields, v); }

base::Result<std::string> issuer() {
  std::string out = signin::host_setting("CHATGPT_CODEX_AUTH_HOST", kDefaultIssuer);
  NUVEX_TRY(require_https_unless_loopback(out, "CHATGPT_CODEX_AUTH_HOST"));
  return out;
}

base::Result<std::string> client_id() {
  return signin::client_setting("CHATGPT_CODEX_CLIENT_ID", NUVEX_CHATGPT_CODEX_CLIENT_ID, kDisplayName);
}

std::string redirect_uri() { return signin::redirect_uri(kLogin, CHATGPT_OAUTH_PORT); }

std::string build_authorize_url(const std::string& issuer, const std::string& client_id,
                                const std::string& redirect_uri, const oauth_callback::PkcePair& pkce,
                                const std::string& state) {
  return signin::authorize_url(kLogin, {issuer + "/oauth/authorize", client_id}, redirect_uri, pkce, state);
}

base::Result<jose::JwkSet> get_jwks(bool refetch, const base::CancellationToken& token) {
  return CHATGPT_CODEX_KEYS().get(NUVEX_TRY(issuer()), refetch, token);
}

base::Result<std::optional<std::string>> extract_account_id(const TokenData& record,
                                                            const base::CancellationToken& cancel) {
  if (record.id_token) {
    auto claims = NUVEX_TRY(parse_jwt_claims(*record.id_token, cancel));
    if (claims)
      if (auto id = account_id_of(*claims)) return id;
  }
  auto claims = NUVEX_TRY(parse_jwt_claims(record.access_token, cancel));
  if (claims) return account_id_of(*claims);
  return std::optional<std::string>();
}

base::Result<TokenData> perform_oauth_flow(const LoginTimeouts& timeouts, const base::CancellationToken& token) {
  const auto got = NUVEX_TRY(signin::authorize(kLogin, endpoints, timeouts.callback, token));
  auto answer = signin::exchange_code(got, "Token exchange failed", true, token);
  if (!answer) return base::fail(answer.error().full_message());
  TokenData record{std::move(answer->access_token), std::move(*answer->refresh_token), std::move(answer->id_token),
                   signin::expiry_after(answer->expires_in, 3600s, kLongestLifetime), std::nullopt};
  record.account_id = NUVEX_TRY(extract_account_id(record, token));
  return record;
}

ProviderError not_signed_in() {
  return ProviderError::authentication(fmt::format(
      "{} is not signed in. Run `nuvex configure` to sign in, then try again.", kDisplayName));
}

ProviderResult<TokenData> get_valid_token(const TokenCache& cache, const LoginTimeouts& timeouts,
                                          const base::CancellationToken& token) {
  const auto login = [&]() -> ProviderResult<TokenData> {
    if (!interactive_login_allowed()) return std::unexpected(not_signed_in());
    base::log::write(kLogTarget, base::log::Level::Info, "Starting OAuth flow for ChatGPT Codex");
    provider_types::note_sign_in(false);
    auto record = perform_oauth_flow(timeouts, token);
    if (record) provider_types::note_sign_in(true);
    if (record)
      if (auto saved = cache.save(*record); !saved) record = std::unexpected(std::move(saved).error());
    if (!record) return std::unexpected(ProviderError::authentication(record.error().full_message()));
    return std::move(*record);
  };

  auto stored = cache.load();
  if (!stored) return login();
  const auto now = std::chrono::system_clock::now();
  if (stored->expires_at > now + kRenewMargin) return std::move(*stored);

  base::log::write(kLogTarget, base::log::Level::Debug, "Token expired, attempting refresh");
  auto at = endpoints();
  if (!at) return std::unexpected(ProviderError::authentication(at.error().message()));
  auto renewed = signin::refresh_grant(at->token, stored->refresh_token, "Token refresh failed", true, token);
  if (!renewed) {
    const std::string why = renewed.error().full_message();
    if (signin::signs_out(renewed.error(), signin::SignOutRule::InvalidGrantOrDenied)) {
      base::log::write(kLogTarget, base::log::Level::Warn, "Token refresh failed, will re-authenticate: " + why);
      cache.clear();
      return login();
    }
    // The login may still be good: keep it, and use the token while it lasts.
    base::log::write(kLogTarget, base::log::Level::Warn, "Token refresh failed, keeping the stored login: " + why);
    if (stored->expires_at > now) return std::move(*stored);
    return std::unexpected(ProviderError::network_error("ChatGPT token refresh failed: " + why));
  }
  TokenData record = *stored;
  record.access_token = std::move(renewed->access_token);
  record.refresh_token = std::move(*renewed->refresh_token);
  if (renewed->id_token) record.id_token = std::move(renewed->id_token);
  record.expires_at = signin::expiry_after(renewed->expires_in, 3600s, kLongestLifetime);
  if (!record.account_id) {
    auto account = extract_account_id(record, token);
    if (!account) return std::unexpected(ProviderError::authentication(account.error().message()));
    record.account_id = std::move(*account);
  }
  if (auto saved = cache.save(record); !saved)
    return std::unexpected(ProviderError::authentication(saved.error().full_message()));
  base::log::write(kLogTarget, base::log::Level::Info, "Token refreshed successfully");
  return record;
}

}  // namespace nuvex::providers::chatgpt_codex
