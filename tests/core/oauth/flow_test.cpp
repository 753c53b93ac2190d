#include "core/oauth/flow.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "core/oauth/persist/credential_store.hpp"
#include "fakes/oauth_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/silent_listener.hpp"
#include "net/form_query.hpp"
#include "net/http_client.hpp"
#include "net/http_error.hpp"
#include "net/loopback_server.hpp"
#include "platform/browser.hpp"
#include "store/config/config.hpp"

namespace nuvex::oauth {
namespace {

using fakes::OAuthServer;
using fakes::OAuthServerScript;
using persist::NuvexCredentialStore;
using testing::ScopedEnv;
using Scopes = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr const char* kName = "srv";

std::string query_param(const std::string& url, const std::string& name) {
  auto pos = url.find(name + "=");
  if (pos == std::string::npos) return {};
  pos += name.size() + 1;
  return url.substr(pos, url.find('&', pos) - pos);
}

// What the browser saw of the callback page.
struct BrowserVisit {
  int status = 0;
  std::string body;
};

class OAuthFlow : public fakes::SettingsRootTest {
 protected:
  OAuthFlow()
      : SettingsRootTest({"NUVEX_OAUTH_CALLBACK_PORT", "NUVEX_OAUTH_CALLBACK_TIMEOUT_SECONDS",
                          "NUVEX_OAUTH_AUTOMATIC_CALLBACK", "NUVEX_MCP_OAUTH_CLIENT_ID",
                          "NUVEX_MCP_OAUTH_CLIENT_SECRET", "NUVEX_MCP_OAUTH_CLIENT_METADATA_URL", "BROWSER"}) {}
  ~OAuthFlow() override {
    platform::set_browser_opener({});
    for (auto& t : browsers_) t.join();
  }

  static void automatic() { env_.emplace_back(std::make_unique<ScopedEnv>("NUVEX_OAUTH_AUTOMATIC_CALLBACK", "")); }
  static void set_env(const char* name, const char* value) {
    env_.emplace_back(std::make_unique<ScopedEnv>(name, value));
  }
  void TearDown() override { env_.clear(); }

  // A browser that follows the authorization URL to the callback, first
  // visiting each of `detours` (query texts sent to the callback instead),
  // and records every page it was shown.
  void browser(std::vector<std::string> detours = {}) {
    platform::set_browser_opener([this, detours](std::string_view url) -> base::Result<void> {
      browsers_.emplace_back([this, detours, url = std::string(url)] {
        auto redirect = net::HttpClient().send({.url = url, .follow_redirects = false});
        if (!redirect || !redirect->header("Location")) return;
        const std::string callback(*redirect->header("Location"));
        const std::string base = callback.substr(0, callback.find('?'));
        for (const auto& query : detours) visit(base + "?" + query);
        visit(callback);
      });
      return {};
    });
  }
  void visit(const std::string& url) {
    auto response = net::HttpClient().send({.url = url});
    std::lock_guard lk(mu_);
    visits_.push_back(response ? BrowserVisit{response->status, response->body} : BrowserVisit{-1, ""});
  }
  std::vector<BrowserVisit> visits() {
    for (auto& t : browsers_) t.join();
    browsers_.clear();
    std::lock_guard lk(mu_);
    return visits_;
  }

  static std::optional<persist::PersistedCredentials> stored() {
    config::Config::global().invalidate_secrets_cache();
    return NuvexCredentialStore(kName).load_persisted();
  }
  static base::Json stored_json() {
    config::Config::global().invalidate_secrets_cache();
    auto secrets = config::Config::global().all_secrets();
    if (!secrets || !secrets->contains("oauth_creds_srv")) return nullptr;
    return secrets->at("oauth_creds_srv");
  }

  // The remaining lifetime is counted in whole seconds: starting early in
  // one keeps a check made right after from landing in the next.
  static void at_second_start() {
    while (base::unix_now_millis() % 1000 > 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // A stored record whose token has `left` seconds of `lifetime` to run.
  static void age_token(std::int64_t left, std::uint64_t lifetime = 3600) {
    auto record = stored();
    ASSERT_TRUE(record);
    record->credentials.token_response->expires_in = lifetime;
    record->credentials.token_received_at = base::unix_now_seconds() - static_cast<std::int64_t>(lifetime) + left;
    ASSERT_TRUE(NuvexCredentialStore(kName).save_with_requested_scopes(record->credentials, record->requested_scopes));
  }

  // A stored sign-in of client-1 whose token has `left` seconds to run.
  static void store_sign_in(std::int64_t left) {
    mcp::auth::TokenResponse response{
        .access_token = "stored-access", .token_type = "Bearer", .expires_in = 3600, .refresh_token = "stored-refresh"};
    const mcp::auth::StoredCredentials record{.client_id = "client-1",
                                              .token_response = std::move(response),
                                              .token_received_at = base::unix_now_seconds() - 3600 + left};
    ASSERT_TRUE(NuvexCredentialStore(kName).save_with_requested_scopes(record, std::nullopt));
  }

  // The failure a sign-in host that never answered leaves: a time-out
  // naming it, reached well before anyone would call it a hang.
  static void expect_gave_up_on(const fakes::SilentListener& silent, const base::Error& error,
                                base::Clock::time_point started) {
    EXPECT_LT(base::Clock::now() - started, 30s);
    const auto* http = error.find<net::HttpError>();
    EXPECT_TRUE(http && http->timeout) << error.full_message();
    EXPECT_NE(error.full_message().find(silent.host()), std::string::npos) << error.full_message();
  }

  static std::string token_of(const std::shared_ptr<mcp::auth::AuthorizationManager>& manager) {
    auto token = manager->access_token();
    return token ? *token : "<" + token.error().full_message() + ">";
  }

  static std::vector<std::string> warnings(const base::log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
      if (r.level == base::log::Level::Warn && r.message.starts_with("[OAuth:")) out.push_back(r.message);
    return out;
  }

  static inline std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::mutex mu_;
  std::vector<BrowserVisit> visits_;
  std::vector<std::thread> browsers_;
};

TEST_F(OAuthFlow, AnAutomaticSignInStoresTheRecordWithoutIssuerAndReusesItNextTime) {
  automatic();
  OAuthServer server;
  const auto before = base::unix_now_seconds();
  auto manager = oauth_flow_with_challenge(server.resource(), kName, std::nullopt, std::nullopt);
  ASSERT_TRUE(manager) << manager.error().full_message();
  EXPECT_EQ(token_of(*manager), "access-1");
  ASSERT_EQ(server.seen("/register").size(), 1u);
  EXPECT_EQ(server.seen("/register")[0].json.value("client_name", ""), "nuvex");
  const auto authorize = server.seen("/authorize");
  ASSERT_EQ(authorize.size(), 1u);
  EXPECT_EQ(authorize[0].params.find("resource")->second, server.resource());
  EXPECT_TRUE(authorize[0].params.find("redirect_uri")->second.starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(authorize[0].params.find("redirect_uri")->second.ends_with("/oauth_callback"));

  const auto record = stored_json();
  ASSERT_TRUE(record.is_object()) << record.dump();
  EXPECT_EQ(record["client_id"], "client-1");
  EXPECT_EQ(record["token_response"]["access_token"], "access-1");
  EXPECT_TRUE(record["issuer"].is_null());
  EXPECT_GE(record["token_received_at"].get<std::int64_t>(), before);
  EXPECT_LE(record["token_received_at"].get<std::int64_t>(), base::unix_now_seconds());
  EXPECT_FALSE(record.contains("requested_scopes")) << "no static client, no requested scopes";

  // Flow A: the stored record fits and is fresh, so nothing is asked again.
  auto again = oauth_flow_with_challenge(server.resource(), kName, std::nullopt, std::nullopt);
  ASSERT_TRUE(again) << again.error().full_message();
  EXPECT_EQ(token_of(*again), "access-1");
  EXPECT_EQ(server.seen("/authorize").size(), 1u);
  EXPECT_EQ(server.token_forms().size(), 1u);

  // A challenge forces a new sign-in even with fresh credentials.
  auto challenged =
      oauth_flow_with_challenge(server.resource(), kName, std::string("Bearer scope=\"admin\""), std::nullopt);
  ASSERT_TRUE(challenged) << challenged.error().full_message();
  EXPECT_EQ(token_of(*challenged), "access-2");
  EXPECT_EQ(server.seen("/authorize").back().params.find("scope")->second, "admin");
  EXPECT_EQ(stored()->credentials.token_response->access_token, "access-2");
}

TEST_F(OAuthFlow, AStaticClientIsPresentedAndItsScopesRecorded) {
  automatic();
  OAuthServer server;
  const StaticOAuthClientConfig client{"static-1", "s3cret", {"read", "write"}};
  auto manager = oauth_flow_with_challenge(server.resource(), kName, std::nullopt, client);
  ASSERT_TRUE(manager) << manager.error().full_message();
  EXPECT_TRUE(server.seen("/register").empty());
  EXPECT_EQ(server.token_forms().at(0).at("client_id"), "static-1");
  const auto record = stored_json();
  EXPECT_EQ(record["client_id"], "static-1");
  EXPECT_EQ(record["requested_scopes"], base::Json({"read", "write"}));

  // Another client, or other scopes, no longer fit: cleared, signed in anew.
  const StaticOAuthClientConfig other{"static-2", std::nullopt, {"read", "write"}};
  auto replaced = oauth_flow_with_challenge(server.resource(), kName, std::nullopt, other);
  ASSERT_TRUE(replaced) << replaced.error().full_message();
  EXPECT_EQ(server.seen("/authorize").size(), 2u);
  EXPECT_EQ(stored_json()["client_id"], "static-2");
  const StaticOAuthClientConfig narrower{"static-2", std::nullopt, {"read"}};
  ASSERT_TRUE(oauth_flow_with_challenge(server.resource(), kName, std::nullopt, narrower));
  EXPECT_EQ(server.seen("/authorize").size(), 3u);
  EXPECT_EQ(stored_json()["requested_scopes"], base::Json({"read"}));
}

TEST_F(OAuthFlow, ATokenIsRefreshedWithTwentyNineSecondsLeftButNotWithThirty) {
  automatic();
  struct Case {
    std::int64_t left;
    std::size_t refreshes;
    const char* token;
  };
  for (const Case c : {Case{30, 0, "access-1"}, Case{29, 1, "access-2"}}) {
    SCOPED_TRACE(c.left);
    ASSERT_TRUE(NuvexCredentialStore(kName).clear());
    OAuthServer server;
    ASSERT_TRUE(oauth_flow_with_challenge(server.resource(), kName, std::nullopt, std::nullopt));
    at_second_start();
    age_token(c.left);
    auto manager = oauth_flow_with_challenge(server.resource(), kName, std::nullopt, std::nullopt);
    ASSERT_TRUE(manager) << manager.error().full_message();
    EXPECT_EQ(server.refresh_requests(), c.refreshes);
    EXPECT_EQ(stored()->credentials.token_response->access_token, c.token);
    EXPECT_EQ(server.seen("/authorize").size(), 1u);
  }
}

TEST_F(OAuthFlow, ARefreshThatLeavesScopesOutKeepsThemAndHandsBackAWorkingManager) {
  automatic();
  OAuthServer server({.scopes_supported = {"read", "write"}, .omit_scope_on_refresh = true});
  ASSERT_TRUE(oauth_flow_with_challenge(server.resource(), kName, std::nullopt, std::nullopt));
  age_token(5);
  auto manager = oauth_flow_with_challenge(server.resource(), kName, std::nullopt, std::nullopt);
  ASSERT_TRUE(manager) << manager.error().full_message();
  EXPECT_EQ(server.refresh_requests(), 1u);
  const auto record = stored();
  EXPECT_EQ(record->credentials.granted_scopes, (Scopes{"read", "write"}));
  EXPECT_EQ(record->credentials.token_response->scopes, (Scopes{"read", "write"}));
  EXPECT_EQ(token_of(*manager), "access-2");
  EXPECT_EQ((*manager)->credentials()->token_response->scopes, (Scopes{"read", "write"}));
}

TEST_F(OAuthFlow, AFailedRefreshWarnsClearsAndSignsInThroughTheBrowser) {
  automatic();
  OAuthServer server({.token_failures = {0, 400}});
  ASSERT_TRUE(oauth_flow_with_challenge(server.resource(), kName, std::nullopt, std::nullopt));
  age_token(0);
  base::log::Capture capture;
  auto manager = oauth_flow_with_challenge(server.resource(), kName, std::nullopt, std::nullopt);
  ASSERT_TRUE(manager) << manager.error().full_message();
  EXPECT_EQ(token_of(*manager), "access-2");
  EXPECT_EQ(server.seen("/authorize").size(), 2u);
  const auto logged = warnings(capture);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("[OAuth:srv] Token refresh failed: ")) << logged[0];
  EXPECT_TRUE(logged[0].ends_with(" - clearing stored credentials and falling back to browser auth")) << logged[0];
  EXPECT_EQ(stored()->credentials.token_response->access_token, "access-2");
}

// No person waits on these requests: a host that takes the connection and
// never answers ends the sign-in after the read time-out, named, with
// nothing stored.
TEST_F(OAuthFlow, EachSignInRequestGivesUpOnAHostThatNeverAnswers) {
  automatic();
  const fakes::SilentListener silent;
  const std::string at = silent.origin();
  struct Case {
    const char* step;
    OAuthServerScript script;
    std::optional<std::string> challenge;
  };
  const Case cases[] = {
      {"protected resource metadata",
       {},
       "Bearer resource_metadata=\"" + at + "/.well-known/oauth-protected-resource\""},
      {"authorization server metadata", {.authorization_server_override = at}, std::nullopt},
      {"registration", {.registration_endpoint_override = at + "/register"}, std::nullopt},
      {"authorization URL followed without a browser",
       {.authorization_endpoint_override = at + "/authorize"},
       std::nullopt},
      {"code exchange", {.token_endpoint_override = at + "/token"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    OAuthServer server(c.script);
    const auto started = base::Clock::now();
    auto manager = oauth_flow_with_challenge(server.resource(), kName, c.challenge, std::nullopt, 1s);
    ASSERT_FALSE(manager);
    expect_gave_up_on(silent, manager.error(), started);
    EXPECT_FALSE(stored());
  }
}

// The refreshes of stored credentials are bounded too: the one the flow
// makes (which then falls back to a sign-in that meets the same host) and
// those of the manager it hands back.
TEST_F(OAuthFlow, ARefreshAtATokenEndpointThatNeverAnswersGivesUp) {
  automatic();
  const fakes::SilentListener silent;
  OAuthServer server({.token_endpoint_override = silent.origin() + "/token"});
  store_sign_in(3000);
  auto manager = oauth_flow_with_challenge(server.resource(), kName, std::nullopt, std::nullopt, 1s);
  ASSERT_TRUE(manager) << manager.error().full_message();
  auto started = base::Clock::now();
  auto refreshed = (*manager)->refresh();
  ASSERT_FALSE(refreshed);
  expect_gave_up_on(silent, refreshed.error(), started);

  age_token(0);
  base::log::Capture capture;
  started = base::Clock::now();
  auto due = oauth_flow_with_challenge(server.resource(), kName, std::nullopt, std::nullopt, 1s);
  ASSERT_FALSE(due);
  expect_gave_up_on(silent, due.error(), started);
  const auto logged = warnings(capture);
  ASSERT_FALSE(logged.empty());
  EXPECT_TRUE(logged[0].starts_with("[OAuth:srv] Token refresh failed: ")) << logged[0];
  EXPECT_NE(logged[0].find(silent.host()), std::string::npos) << logged[0];
}

TEST_F(OAuthFlow, TheBrowserSeesTheSuccessPageOnlyAfterTheSignInIsSaved) {
  OAuthServer server;
  browser();
  base::log::Capture capture;
  auto manager = oauth_flow_with_challenge(server.resource(), kName, std::nullopt, std::nullopt);
  ASSERT_TRUE(manager) << manager.error().full_message();
  const auto seen = visits();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, 200);
  EXPECT_NE(seen[0].body.find("Authorization Success"), std::string::npos);
  EXPECT_TRUE(stored());
  const auto logged = warnings(capture);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with(
      "[OAuth:srv] If the browser did not open, authorize manually at: " + server.origin() + "/authorize?"))
      << logged[0];
}

TEST_F(OAuthFlow, ACallbackWithoutTheRightStateIsTurnedAwayAndTheWaitGoesOn) {
  OAuthServer server;
  browser({"code=forged&state=wrong", "code=forged", "state=x&error=access_denied"});
  auto manager = oauth_flow_with_challenge(server.resource(), kName, std::nullopt, std::nullopt);
  ASSERT_TRUE(manager) << manager.error().full_message();
  const auto seen = visits();
  ASSERT_EQ(seen.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].status, 400) << i;
    EXPECT_NE(seen[i].body.find("Authorization Failed"), std::string::npos) << i;
  }
  EXPECT_EQ(seen[3].status, 200);
  // The forged code never reached the token endpoint.
  ASSERT_EQ(server.token_forms().size(), 1u);
  EXPECT_EQ(server.token_forms()[0].at("code"), "code-1");
}

TEST_F(OAuthFlow, ARefusalWithTheRightStateEndsTheFlowAtOnce) {
  set_env("NUVEX_OAUTH_CALLBACK_TIMEOUT_SECONDS", "120");
  struct Case {
    std::optional<std::string> description;
    std::string message;
  };
  for (const auto& c : {Case{std::nullopt, "OAuth authorization for srv was refused: access_denied"},
                        Case{"the user said no",
                             "OAuth authorization for srv was refused: access_denied: the user "
                             "said no"}}) {
    OAuthServer server({.authorize = OAuthServerScript::Authorize::Error, .error_description = c.description});
    browser();
    const auto started = std::chrono::steady_clock::now();
    auto manager = oauth_flow_with_challenge(server.resource(), kName, std::nullopt, std::nullopt);
    ASSERT_FALSE(manager);
    EXPECT_EQ(manager.error().full_message(), c.message);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    const auto seen = visits();
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen.back().body.find("Authorization Failed"), std::string::npos);
    EXPECT_TRUE(server.token_forms().empty());
    EXPECT_FALSE(stored());
    std::lock_guard lk(mu_);
    visits_.clear();
  }
}

TEST_F(OAuthFlow, AFailedExchangeShowsTheFailurePageAndKeepsTheStoreAsItWas) {
  OAuthServer server({.token_failures = {400}});
  browser();
  auto manager = oauth_flow_with_challenge(server.resource(), kName, std::nullopt, std::nullopt);
  ASSERT_FALSE(manager);
  const auto seen = visits();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].body.find("Authorization Failed"), std::string::npos);
  EXPECT_FALSE(stored());
}

TEST_F(OAuthFlow, NoCallbackTimesOutWithTheUrlToOpenByHand) {
  set_env("NUVEX_OAUTH_CALLBACK_TIMEOUT_SECONDS", " 1 ");
  OAuthServer server;
  std::string opened;
  platform::set_browser_opener([&](std::string_view url) -> base::Result<void> {
    opened = url;
    return base::fail("no display");
  });
  base::log::Capture capture;
  auto manager = oauth_flow_with_challenge(server.resource(), kName, std::nullopt, std::nullopt);
  ASSERT_FALSE(manager);
  const std::string message =
      "OAuth authorization for srv timed out waiting for the local callback. Start the OAuth flow again and open "
      "this URL manually if the browser does not open: " +
      opened;
  EXPECT_EQ(manager.error().full_message(), message);
  const auto logged = warnings(capture);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[1], "[OAuth:srv] Failed to open browser automatically: no display");
  EXPECT_EQ(logged[2], "[OAuth:srv] " + message);
}

TEST_F(OAuthFlow, CancellingEndsTheWaitAtOnceAndStopsTheServer) {
  OAuthServer server;
  base::CancellationToken token;
  std::string redirect;
  platform::set_browser_opener([&](std::string_view url) -> base::Result<void> {
    redirect = std::string(url);
    token.cancel();
    return {};
  });
  const auto started = std::chrono::steady_clock::now();
  auto manager =
      oauth_flow_with_challenge(server.resource(), kName, std::nullopt, std::nullopt, mcp::auth::kReadTimeout, token);
  ASSERT_FALSE(manager);
  EXPECT_TRUE(manager.error().find<base::Cancelled>());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  const std::string callback = net::form_decode(query_param(redirect, "redirect_uri"));
  ASSERT_TRUE(callback.starts_with("http://127.0.0.1:")) << redirect;
  EXPECT_FALSE(net::HttpClient().send({.url = callback + "?code=c&state=s"})) << "the callback server still answers";
}

TEST_F(OAuthFlow, TheCallbackPortSettingIsUsedAndABusyPortFailsTheFlow) {
  automatic();
  OAuthServer server;
  std::uint16_t free_port = 0;
  {
    auto probe = net::LoopbackListener::bind(0);
    ASSERT_TRUE(probe);
    free_port = probe->port();
  }
  const std::string with_plus = "+" + std::to_string(free_port);
  set_env("NUVEX_OAUTH_CALLBACK_PORT", with_plus.c_str());
  ASSERT_TRUE(oauth_flow_with_challenge(server.resource(), kName, std::nullopt, std::nullopt));
  EXPECT_EQ(server.seen("/authorize").at(0).params.find("redirect_uri")->second,
            "http://127.0.0.1:" + std::to_string(free_port) + "/oauth_callback");

  auto busy = net::LoopbackListener::bind(0);
  ASSERT_TRUE(busy);
  const std::string taken = std::to_string(busy->port());
  set_env("NUVEX_OAUTH_CALLBACK_PORT", taken.c_str());
  auto failed = oauth_flow_with_challenge(server.resource(), kName, std::string("Bearer"), std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().full_message().find("in use"), std::string::npos) << failed.error().full_message();
  EXPECT_EQ(server.seen("/authorize").size(), 1u);
}

TEST_F(OAuthFlow, AutomaticModeChecksWhereTheAuthorizationServerRedirects) {
  automatic();
  std::uint16_t port = 0;
  {
    auto probe = net::LoopbackListener::bind(0);
    ASSERT_TRUE(probe);
    port = probe->port();
  }
  const std::string port_text = std::to_string(port);
  set_env("NUVEX_OAUTH_CALLBACK_PORT", port_text.c_str());
  const std::string wrong = "authorization response redirected to an unexpected callback URI";
  struct Case {
    std::string location;
    std::string message;  // empty: the URL parser's own
  };
  for (const auto& c : {Case{"http://localhost:" + port_text + "/oauth_callback?code=c&state=s", wrong},
                        Case{"https://127.0.0.1:" + port_text + "/oauth_callback?code=c&state=s", wrong},
                        Case{"http://127.0.0.1:" + std::to_string(port + 1) + "/oauth_callback?code=c", wrong},
                        Case{"http://127.0.0.1:" + port_text + "/oauth_callback/x?code=c", wrong},
                        Case{"/oauth_callback?code=c", ""}}) {
    SCOPED_TRACE(c.location);
    OAuthServer server({.authorize = OAuthServerScript::Authorize::Elsewhere, .elsewhere = c.location});
    auto manager = oauth_flow_with_challenge(server.resource(), kName, std::nullopt, std::nullopt);
    ASSERT_FALSE(manager);
    if (!c.message.empty()) {
      EXPECT_EQ(manager.error().full_message(), c.message);
    }
    EXPECT_TRUE(server.token_forms().empty());
    EXPECT_FALSE(stored());
  }
}

}  // namespace
}  // namespace nuvex::oauth
