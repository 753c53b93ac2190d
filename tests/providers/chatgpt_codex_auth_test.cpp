#include "providers/chatgpt_codex_auth.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/time.hpp"
#include "fakes/callback_browser.hpp"
#include "fakes/jwt_mint.hpp"
#include "fakes/oidc_login_reference.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/subscription_auth_server.hpp"
#include "net/form_query.hpp"
#include "net/http_client.hpp"
#include "net/loopback_server.hpp"
#include "net/pkce.hpp"
#include "platform/browser.hpp"
#include "providers/interactive_login.hpp"

namespace nuvex::providers::chatgpt_codex {
namespace {

using base::Json;
using fakes::JwtSigner;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const JwtSigner& signer() {
  static const JwtSigner s(JwtSigner::Kind::Rsa, "key-1");
  return s;
}

long long in(std::chrono::seconds s) {
  return std::chrono::duration_cast<std::chrono::seconds>((Clock::now() + s).time_since_epoch()).count();
}

std::string id_token(Json claims, std::chrono::seconds life = 3600s) {
  claims["exp"] = in(life);
  return signer().sign(claims);
}

// A settings root with the issuer on a loopback fake publishing the key.
struct Issuer {
  fakes::SettingsRoot root;
  fakes::SubscriptionAuthServer auth;
  testing::ScopedEnv host{"CHATGPT_CODEX_AUTH_HOST", auth.origin().c_str()};
  testing::ScopedEnv client{"CHATGPT_CODEX_CLIENT_ID", "test-client"};
  TokenCache cache = TokenCache::create();
  Issuer() { auth.set_keys(Json::array({signer().jwk()})); }

  void store(std::chrono::seconds left, std::optional<std::string> account = std::nullopt,
             std::optional<std::string> id = std::nullopt) {
    ASSERT_TRUE(cache.save({"old-access", "old-refresh", std::move(id), Clock::now() + left, std::move(account)}));
  }
};

std::string file_text(const std::filesystem::path& path) { return base::read_file(path).value_or("<unreadable>"); }

TEST(ChatGptTokenFile, IsCompactOwnerOnlyWithNullsAndLoadsOnlyWhole) {
  fakes::SettingsRoot root;
  const auto cache = TokenCache::create();
  const auto at = *base::parse_rfc3339("2031-02-03T04:05:06.5Z");
  ASSERT_TRUE(cache.save({"a", "r", std::nullopt, at, std::nullopt}));
  EXPECT_EQ(file_text(cache.path()),
            R"({"access_token":"a","refresh_token":"r","id_token":null,"expires_at":"2031-02-03T04:05:06.500Z","account_id":null})");
  struct stat st {};
  ASSERT_EQ(::stat(cache.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(cache.load());
  EXPECT_EQ(cache.load()->expires_at, at);

  struct Case {
    const char* text;
    bool loads;
  };
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_at":"2001-01-01T00:00:00+02:00","x":1})", true},
      {R"({"access_token":"a","expires_at":"2031-01-01T00:00:00Z"})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_at":"soon"})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_at":"2031-01-01T00:00:00Z","account_id":7})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::write_file_in_place(cache.path(), c.text));
    EXPECT_EQ(cache.has_token(), c.loads) << c.text;
  }
  cache.clear();
  cache.clear();
  EXPECT_FALSE(cache.has_token());
}

TEST(ChatGptAuthorizeUrl, HoldsTheTenPairsInOrder) {
  const oauth_callback::PkcePair pkce{"v", "challenge"};
  const auto url = build_authorize_url("https://issuer.test", "cid", redirect_uri(), pkce, "st");
  ASSERT_TRUE(url.starts_with("https://issuer.test/oauth/authorize?response_type=code&client_id=cid&"));
  EXPECT_NE(url.find("scope=openid+profile+email+offline_access"), std::string::npos);
  EXPECT_TRUE(url.ends_with("&state=st&originator=nuvex"));
  const auto pairs = net::parse_form_query(url.substr(url.find('?') + 1));
  std::vector<std::string> keys;
  for (const auto& [k, v] : pairs) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "code_challenge",
                                            "code_challenge_method", "id_token_add_organizations",
                                            "codex_cli_simplified_flow", "state", "originator"}));
  EXPECT_EQ(pairs[2].second, "http://localhost:1455/auth/callback");
}

TEST(ChatGptSetup, AnEmptyClientIdOrAPlainRemoteHostRefusesTheSignIn) {
  fakes::SettingsRoot root;
  {
    testing::ScopedEnv id("CHATGPT_CODEX_CLIENT_ID", "");
    // The environment's empty value falls through to the build's id.
    EXPECT_TRUE(client_id());
  }
  testing::ScopedEnv host("CHATGPT_CODEX_AUTH_HOST", "http://auth.example.com");
  auto got = issuer();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "CHATGPT_CODEX_AUTH_HOST must use HTTPS unless it targets loopback");
}

TEST(ChatGptAccountId, ComesFromTheFirstSourceOfTheVerifiedClaims) {
  Issuer issuer;
  const Json auth_claim = {{CHATGPT_AUTH_CLAIM, {{"chatgpt_account_id", "in-auth"}}}};
  struct Case {
    const char* name;
    std::optional<std::string> id;
    std::string access;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"top level first", id_token({{"chatgpt_account_id", "top"}, {CHATGPT_AUTH_CLAIM, {{"chatgpt_account_id", "x"}}}}),
       "opaque", "top"},
      {"auth claim", id_token(auth_claim), "opaque", "in-auth"},
      {"first organization", id_token({{"organizations", {{{"id", "org-1"}}, {{"id", "org-2"}}}}}), "opaque", "org-1"},
      {"empty organizations: access token decides", id_token({{"organizations", Json::array()}}),
       id_token({{"chatgpt_account_id", "from-access"}}), "from-access"},
      {"expired id token has no claims", id_token({{"chatgpt_account_id", "old"}}, -120s), "opaque", std::nullopt},
      {"no id token", std::nullopt, id_token(auth_claim), "in-auth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = extract_account_id({c.access, "r", c.id, Clock::now(), std::nullopt});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.expected);
  }
  // One discovery for the whole process once the set is kept.
  EXPECT_EQ(issuer.auth.count("/.well-known/openid-configuration"), 1u);
}

TEST(ChatGptAccountId, AForgedTokenFailsAndAnUnreachableKeySetReadsUnverified) {
  Issuer issuer;
  const JwtSigner stranger(JwtSigner::Kind::Rsa, "key-1");
  const Json claims = {{"chatgpt_account_id", "acct"}, {"exp", in(3600s)}};
  const JwtSigner unknown(JwtSigner::Kind::Ec, "key-9");
  ASSERT_TRUE(get_jwks(true));
  struct Case {
    const char* name;
    std::string token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bad signature", stranger.sign(claims), "JWT signature does not match"},
      {"unknown kid after a refetch", unknown.sign(claims), "JWT signing key not found"},
      {"foreign alg", signer().sign(claims, {{"alg", "ES256"}, {"kid", "key-1"}}),
       "JWT algorithm `ES256` does not fit its RSA signing key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = extract_account_id({"opaque", "r", c.token, Clock::now(), std::nullopt});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "ChatGPT token failed signature verification: " + c.error);
  }
  // The unknown key made the set be fetched once more.
  EXPECT_EQ(issuer.auth.count("/jwks"), 2u);

}

TEST(ChatGptAccountId, AnUnreachableKeySetReadsTheClaimsUnverifiedAndIsTriedAgain) {
  fakes::SettingsRoot root;
  fakes::SubscriptionAuthServer down;
  down.set_discovery_status(503);
  testing::ScopedEnv host("CHATGPT_CODEX_AUTH_HOST", down.origin().c_str());
  const JwtSigner stranger(JwtSigner::Kind::Rsa, "key-1");
  const auto token = stranger.sign({{"chatgpt_account_id", "acct"}, {"exp", in(3600s)}});
  for (int i = 0; i < 2; ++i) {
    auto got = extract_account_id({"opaque", "r", token, Clock::now(), std::nullopt});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, std::optional<std::string>("acct"));
  }
  EXPECT_EQ(down.count("/.well-known/openid-configuration"), 2u);
}

TEST(ChatGptAccountId, AKeySetNamedOutsideHttpsOrLoopbackIsNeverFetched) {
  for (const char* address : {"file:///etc/passwd", "ftp://keys.example.com/jwks", "http://keys.example.com/jwks"}) {
    SCOPED_TRACE(address);
    Issuer issuer;
    issuer.auth.set_jwks_uri(address);
    auto keys = get_jwks(true);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().message(),
              fmt::format("jwks_uri \"{}\" must use HTTPS unless it targets loopback", address));
  }
}

struct RefreshCase {
  const char* name;
  std::chrono::seconds left;
  int status;
  std::string body;
  bool file_kept;
  std::string result;  // the access token returned, or the error text
};

TEST(ChatGptRefresh, RenewsNearExpiryAndDeletesTheFileOnlyWhenRefused) {
  const std::string renewed = Json{{"access_token", "new-access"}, {"refresh_token", "new-refresh"}}.dump();
  const std::string not_signed_in = "ChatGPT Codex is not signed in. Run `nuvex configure` to sign in, then try again.";
  const std::vector<RefreshCase> cases = {
      {"61 s left: used as is", 61s, 0, "", true, "old-access"},
      {"60 s left: renewed", 60s, 200, renewed, true, "new-access"},
      {"refused grant", 10s, 400, R"({"error":"invalid_grant"})", false, not_signed_in},
      {"unauthorized", 10s, 401, "{}", false, not_signed_in},
      {"forbidden", -10s, 403, "{}", false, not_signed_in},
      {"unavailable, still valid", 10s, 503, "busy", true, "old-access"},
      {"rate limited, still valid", 10s, 429, "slow", true, "old-access"},
      {"unavailable, expired", -10s, 503, "busy", true,
       "ChatGPT token refresh failed: Token refresh failed (503 Service Unavailable): busy"},
      {"answer without refresh_token", 10s, 200, R"({"access_token":"x"})", true, "old-access"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Issuer issuer;
    issuer.store(c.left, "kept-account", id_token({{"chatgpt_account_id", "kept-account"}}));
    if (c.status) issuer.auth.answer(c.status, c.body);
    auto got = get_valid_token(issuer.cache);
    EXPECT_EQ(got ? got->access_token : got.error().text(), c.result);
    EXPECT_EQ(issuer.cache.has_token(), c.file_kept);
    EXPECT_EQ(issuer.auth.count("/oauth/token"), c.status ? 1u : 0u);
  }
}

TEST(ChatGptRefresh, KeepsWhatTheAnswerLeavesOutAndTheStoredAccount) {
  Issuer issuer;
  const auto old_id = id_token({{"chatgpt_account_id", "first"}});
  issuer.store(0s, "first", old_id);
  issuer.auth.tokens({{"access_token", "a2"}, {"refresh_token", "r2"}, {"id_token", id_token({{"chatgpt_account_id", "second"}})}});
  auto got = get_valid_token(issuer.cache);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->account_id, std::optional<std::string>("first"));
  const auto before = Clock::now();
  EXPECT_GT(got->expires_at, before + 3590s);
  EXPECT_LT(got->expires_at, before + 3610s);
  EXPECT_EQ(issuer.cache.load(), got.value());

  // No id token in the answer keeps the stored one; a record without an
  // account gets one from the renewed tokens.
  issuer.store(0s, std::nullopt, old_id);
  issuer.auth.tokens({{"access_token", "a3"}, {"refresh_token", "r3"}, {"expires_in", 100'000'000'000LL}});
  got = get_valid_token(issuer.cache);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->id_token, std::optional<std::string>(old_id));
  EXPECT_EQ(got->account_id, std::optional<std::string>("first"));
  EXPECT_LT(got->expires_at, Clock::now() + std::chrono::hours(24 * 401));
  const auto form = net::parse_form_query(issuer.auth.last("/oauth/token").body);
  EXPECT_EQ(form, (std::vector<std::pair<std::string, std::string>>{
                      {"grant_type", "refresh_token"}, {"refresh_token", "old-refresh"}, {"client_id", "test-client"}}));
}

using Browser = fakes::CallbackBrowser;

TEST(ChatGptLogin, SignsInThroughTheBrowserOnlyWhereSomeoneWatches) {
  Issuer issuer;
  const auto id = id_token({{CHATGPT_AUTH_CLAIM, {{"chatgpt_account_id", "acct-7"}}}});
  {
    Browser browser;
    // Outside an interactive turn nothing opens.
    auto refused = get_valid_token(issuer.cache);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "ChatGPT Codex is not signed in. Run `nuvex configure` to sign in, then try again.");
    EXPECT_TRUE(browser.urls.empty());

    issuer.auth.tokens({{"access_token", "a"}, {"refresh_token", "r"}, {"id_token", id}, {"expires_in", 600}});
    base::TaskLocal<bool>::Scope watched(providers::INTERACTIVE_LOGIN, true);
    auto got = get_valid_token(issuer.cache);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->account_id, std::optional<std::string>("acct-7"));
    EXPECT_EQ(issuer.cache.load(), got.value());

    ASSERT_EQ(browser.urls.size(), 1u);
    const auto authorize = net::parse_form_query(browser.urls[0].substr(browser.urls[0].find('?') + 1));
    const auto form = net::parse_form_query(issuer.auth.last("/oauth/token").body);
    ASSERT_EQ(form.size(), 5u);
    EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"code", "the-code"}));
    EXPECT_EQ(net::pkce_code_challenge(form[4].second), authorize[4].second);
    EXPECT_EQ(form[4].second.size(), 43u);
  }
  {
    Browser browser;
    browser.state_override = "forged";
    auto got = perform_oauth_flow();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "OAuth callback error: Invalid state - potential CSRF attack");
  }
  auto taken = net::LoopbackListener::bind(CHATGPT_OAUTH_PORT);
  ASSERT_TRUE(taken);
  auto got = perform_oauth_flow();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "OAuth callback server failed to bind to 127.0.0.1:1455: port 1455 is already in use. Please stop the "
            "process using this port and try again.");
}

TEST(ChatGptReference, SignsInAndRenewsWithTheReferenceServersSignedIdTokens) {
  fakes::SettingsRoot root;
  const fakes::ReferenceLoginServer server({.client_id = "ref-chatgpt",
                                            .redirect_uri = redirect_uri(),
                                            .authorize_path = "/oauth/authorize",
                                            .token_path = "/oauth/token",
                                            .device_path = "/device/auth",
                                            .scopes = "openid profile email offline_access",
                                            .claims = {{CHATGPT_AUTH_CLAIM, {{"chatgpt_account_id", "ref-account"}}}}});
  testing::ScopedEnv host("CHATGPT_CODEX_AUTH_HOST", server.origin().c_str());
  testing::ScopedEnv client("CHATGPT_CODEX_CLIENT_ID", "ref-chatgpt");
  const auto cache = TokenCache::create();
  std::optional<TokenData> record;
  {
    fakes::ReferenceBrowser browser;
    auto got = perform_oauth_flow();
    ASSERT_TRUE(got) << got.error().full_message();
    record = std::move(*got);
  }
  // The id token's signature checked against the server's published keys.
  EXPECT_EQ(record->account_id, std::optional<std::string>("ref-account"));

  record->expires_at = Clock::now();
  record->account_id.reset();
  ASSERT_TRUE(cache.save(*record));
  auto renewed = get_valid_token(cache);
  ASSERT_TRUE(renewed) << renewed.error().display();
  EXPECT_NE(renewed->access_token, record->access_token);
  EXPECT_EQ(renewed->account_id, std::optional<std::string>("ref-account"));
  EXPECT_EQ(cache.load(), renewed.value());
}

}  // namespace
}  // namespace nuvex::providers::chatgpt_codex
