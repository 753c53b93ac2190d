#include "providers/xai_oauth.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/time.hpp"
#include "fakes/callback_browser.hpp"
#include "fakes/device_code_server.hpp"
#include "fakes/oidc_login_reference.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/silent_listener.hpp"
#include "fakes/subscription_auth_server.hpp"
#include "net/form_query.hpp"
#include "net/loopback_server.hpp"
#include "net/pkce.hpp"
#include "platform/browser.hpp"
#include "providers/oauth_device_flow.hpp"

namespace nuvex::providers::xai_oauth {
namespace {

using base::Json;
using provider_types::ProviderError;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using Form = std::vector<std::pair<std::string, std::string>>;

// A settings root with the authorization server on a loopback fake.
struct Vendor {
  fakes::SettingsRoot root;
  fakes::SubscriptionAuthServer auth;
  testing::ScopedEnv host{"XAI_AUTH_HOST", auth.origin().c_str()};
  testing::ScopedEnv client{"XAI_CLIENT_ID", "test-client"};
  TokenCache cache = TokenCache::create();
  XaiOAuthAuthProvider provider{cache};

  Vendor() { auth.set_token_path("/oauth2/token"); }
  void store(std::chrono::seconds left, std::optional<std::string> id = "old-id") {
    ASSERT_TRUE(cache.save({"old-access", "old-refresh", std::move(id), Clock::now() + left}));
  }
  void device_code(Json extra = Json::object()) {
    Json body = {{"device_code", "dev-1"}, {"user_code", "ABCD-1234"}, {"verification_uri", "https://x.test/device"}};
    body.update(extra);
    auth.answer_at("/oauth2/device/code", 200, body.dump());
  }
};

std::string file_text(const std::filesystem::path& path) { return base::read_file(path).value_or("<unreadable>"); }

TEST(XaiTokenFile, IsCompactOwnerOnlyAndLoadsOnlyWhole) {
  fakes::SettingsRoot root;
  const auto cache = TokenCache::create();
  const auto at = *base::parse_rfc3339("2031-02-03T04:05:06.5Z");
  ASSERT_TRUE(cache.save({"a", "r", std::nullopt, at}));
  EXPECT_EQ(file_text(cache.path()),
            R"({"access_token":"a","refresh_token":"r","id_token":null,"expires_at":"2031-02-03T04:05:06.500Z"})");
  struct stat st {};
  ASSERT_EQ(::stat(cache.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(cache.load(), (TokenData{"a", "r", std::nullopt, at}));

  struct Case {
    const char* text;
    bool loads;
  };
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_at":"2031-01-01T00:00:00+02:00","x":1})", true},
      {R"({"access_token":"a","refresh_token":"r","id_token":null,"expires_at":"2031-01-01T00:00:00Z"})", true},
      // "Never expires", past the clock's years.
      {R"({"access_token":"a","refresh_token":"r","expires_at":"2999-01-01T00:00:00Z"})", true},
      {R"({"access_token":"a","id_token":"i","expires_at":"2031-01-01T00:00:00Z"})", false},
      {R"({"access_token":"a","refresh_token":"r","id_token":5,"expires_at":"2031-01-01T00:00:00Z"})", false},
      {R"({"access_token":"a","refresh_token":"r"})", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::write_file_in_place(cache.path(), c.text));
    EXPECT_EQ(cache.load().has_value(), c.loads) << c.text;
    EXPECT_EQ(has_cached_token(), c.loads) << c.text;
  }
}

TEST(XaiAuthorizeUrl, HoldsTheTenPairsInOrder) {
  const oauth_callback::PkcePair pkce{"v", "chal"};
  const auto url = build_authorize_url("https://auth.test", "cid", pkce, "st", "nn");
  EXPECT_EQ(url,
            "https://auth.test/oauth2/authorize?response_type=code&client_id=cid&redirect_uri=http%3A%2F%2F127.0.0.1%"
            "3A56121%2Fcallback&scope=openid+profile+email+offline_access+grok-cli%3Aaccess+api%3Aaccess&code_"
            "challenge=chal&code_challenge_method=S256&state=st&nonce=nn&plan=generic&referrer=nuvex");
}

TEST(XaiSettings, AnEmptyClientIdOrAPlainRemoteHostRefusesTheSignIn) {
  Vendor vendor;
  vendor.store(-10s);
  {
    testing::ScopedEnv id("XAI_CLIENT_ID", "");
    // The build's id is empty by default: the sign-in says how to set one.
    if (std::string(NUVEX_XAI_CLIENT_ID_FOR_TESTS).empty()) {
      auto got = configure_oauth(vendor.cache);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(),
                "xAI OAuth flow failed: xAI (SuperGrok Subscription) sign-in is not set up in this build: set "
                "XAI_CLIENT_ID");
    }
  }
  testing::ScopedEnv host("XAI_AUTH_HOST", "http://auth.example.com");
  auto got = vendor.provider.get_valid_token();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("XAI_AUTH_HOST must use HTTPS unless it targets loopback"), std::string::npos);
  // Nothing was sent and the login is kept.
  EXPECT_TRUE(vendor.cache.load());
  EXPECT_EQ(vendor.auth.recorder().seen().size(), 0u);
}

struct RefreshCase {
  const char* name;
  std::chrono::seconds left;
  int status;  // 0: no request expected
  std::string body;
  bool file_kept;
  ProviderError::Kind kind;  // of the error; NotConfigured stands for success
  std::string result;        // the access token, or the error text
};

TEST(XaiRefresh, RenewsWithinTheMarginAndDeletesTheFileOnlyOnInvalidGrant) {
  const std::string renewed = Json{{"access_token", "new-access"}, {"refresh_token", "new-refresh"}}.dump();
  using K = ProviderError::Kind;
  const std::vector<RefreshCase> cases = {
      {"121 s left: used as is", 121s, 0, "", true, K::NotConfigured, "old-access"},
      {"120 s left: renewed", 120s, 200, renewed, true, K::NotConfigured, "new-access"},
      {"invalid_grant", 10s, 400, R"({"error":"invalid_grant"})", false, K::Authentication,
       R"(xAI token refresh failed (400 Bad Request): {"error":"invalid_grant"})"},
      {"another 400, expired", -10s, 400, R"({"error":"invalid_request"})", true, K::RequestFailed,
       R"(xAI token refresh failed (400 Bad Request): {"error":"invalid_request"})"},
      {"401 keeps the file", -10s, 401, "no", true, K::RequestFailed,
       "xAI token refresh failed (401 Unauthorized): no"},
      {"503, 30 s left", 30s, 503, "busy", true, K::NotConfigured, "old-access"},
      {"503, expired", -10s, 503, "busy", true, K::ServerError,
       "xAI token refresh failed (503 Service Unavailable): busy"},
      {"429, expired", -10s, 429, "slow", true, K::RateLimitExceeded,
       "xAI token refresh failed (429 Too Many Requests): slow"},
      {"unreadable answer, expired", -10s, 200, R"({"access_token":"x"})", true, K::RequestFailed,
       "error decoding response body: missing field `refresh_token`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vendor vendor;
    vendor.store(c.left);
    if (c.status) vendor.auth.answer(c.status, c.body);
    auto got = vendor.provider.get_valid_token();
    if (c.kind == K::NotConfigured) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->access_token, c.result);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), c.kind);
      EXPECT_EQ(got.error().text(), c.result);
    }
    EXPECT_EQ(vendor.cache.load().has_value(), c.file_kept);
    EXPECT_EQ(vendor.auth.count("/oauth2/token"), c.status ? 1u : 0u);
  }
}

TEST(XaiRefresh, KeepsWhatTheAnswerLeavesOutAndBoundsItsLifetime) {
  Vendor vendor;
  vendor.store(0s);
  vendor.auth.tokens({{"access_token", "a2"}, {"refresh_token", ""}});
  auto got = vendor.provider.get_valid_token();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->refresh_token, "old-refresh");
  EXPECT_EQ(got->id_token, std::optional<std::string>("old-id"));
  const auto now = Clock::now();
  EXPECT_GT(got->expires_at, now + 3590s);
  EXPECT_LT(got->expires_at, now + 3610s);
  EXPECT_EQ(vendor.cache.load(), got.value());
  EXPECT_EQ(net::parse_form_query(vendor.auth.last("/oauth2/token").body),
            (Form{{"grant_type", "refresh_token"}, {"refresh_token", "old-refresh"}, {"client_id", "test-client"}}));
  EXPECT_EQ(vendor.auth.last("/oauth2/token").header("Accept"), "application/json");

  // A lifetime past the clock is cut to 400 days; a negative one is spent.
  vendor.auth.tokens({{"access_token", "a3"}, {"refresh_token", "r3"}, {"id_token", "id3"},
                      {"expires_in", 9'000'000'000'000'000'000LL}});
  vendor.store(0s);
  got = vendor.provider.get_valid_token();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->id_token, std::optional<std::string>("id3"));
  EXPECT_LT(got->expires_at, Clock::now() + std::chrono::hours(24 * 401));
  EXPECT_LT(token_data_from_response({"a", "r", -5, std::nullopt}).expires_at, Clock::now());
}

TEST(XaiRefresh, ConcurrentCallsNearExpirySendOneRefresh) {
  Vendor vendor;
  vendor.store(5s);
  vendor.auth.tokens({{"access_token", "fresh"}, {"refresh_token", "r2"}, {"expires_in", 3600}});
  std::vector<std::thread> callers;
  std::atomic<int> fresh{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      auto got = vendor.provider.get_valid_token();
      if (got && got->access_token == "fresh") ++fresh;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(fresh.load(), 4);
  EXPECT_EQ(vendor.auth.count("/oauth2/token"), 1u);
}

TEST(XaiLogin, SignsInThroughTheBrowserWithPkceAndNonce) {
  Vendor vendor;
  fakes::CallbackBrowser browser;
  vendor.auth.tokens({{"access_token", "a"}, {"refresh_token", "r"}, {"id_token", "i"}, {"expires_in", 600}});
  auto done = configure_oauth(vendor.cache);
  ASSERT_TRUE(done) << done.error().display();
  auto stored = vendor.cache.load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "a");
  EXPECT_EQ(stored->id_token, std::optional<std::string>("i"));

  ASSERT_EQ(browser.urls.size(), 1u);
  const auto authorize = browser.authorize_pairs();
  ASSERT_EQ(authorize.size(), 10u);
  const auto form = net::parse_form_query(vendor.auth.last("/oauth2/token").body);
  ASSERT_EQ(form.size(), 5u);
  EXPECT_EQ(form[0].second, "authorization_code");
  EXPECT_EQ(form[1].second, "the-code");
  EXPECT_EQ(form[2].second, "http://127.0.0.1:56121/callback");
  EXPECT_EQ(form[4].first, "code_verifier");
  EXPECT_EQ(form[4].second.size(), 64u);
  EXPECT_EQ(net::pkce_code_challenge(form[4].second), authorize[4].second);
  EXPECT_EQ(authorize[6].second.size(), 32u);
  EXPECT_EQ(authorize[7].second.size(), 32u);
  EXPECT_NE(authorize[6].second, authorize[7].second);
}

TEST(XaiLogin, FallsBackToTheDeviceCodeHandedToTheAnnouncer) {
  Vendor vendor;
  // The loopback port is taken, so the browser attempt fails at once.
  auto taken = net::LoopbackListener::bind(XAI_OAUTH_PORT);
  ASSERT_TRUE(taken);
  vendor.device_code({{"verification_uri_complete", "https://x.test/device?c=ABCD-1234"}, {"interval", 1}});
  vendor.auth.answer(400, R"({"error":"authorization_pending"})");
  vendor.auth.tokens({{"access_token", "dev-access"}, {"refresh_token", "dev-refresh"}});
  std::vector<std::string> announced;
  auto done = oauth_device_flow::with_device_code_announce(
      [&](const std::string& code, const std::string& uri, std::uint64_t life) {
        announced = {code, uri, std::to_string(life)};
      },
      [&] { return configure_oauth(vendor.cache); });
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(vendor.cache.load()->access_token, "dev-access");
  EXPECT_EQ(announced, (std::vector<std::string>{"ABCD-1234", "https://x.test/device?c=ABCD-1234", "300"}));
  EXPECT_EQ(net::parse_form_query(vendor.auth.last("/oauth2/device/code").body),
            (Form{{"client_id", "test-client"}, {"scope", XAI_SCOPES}}));
  EXPECT_EQ(net::parse_form_query(vendor.auth.last("/oauth2/token").body),
            (Form{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                  {"client_id", "test-client"},
                  {"device_code", "dev-1"}}));
  EXPECT_EQ(vendor.auth.count("/oauth2/token"), 2u);
}

TEST(XaiLogin, ASecondSignInWhileTheBrowserWaitsGoesStraightToTheDeviceCode) {
  Vendor vendor;
  std::promise<void> opened;
  platform::set_browser_opener([&](std::string_view) -> base::Result<void> {
    opened.set_value();
    return {};
  });
  // The first waits for a browser that never calls back.
  std::thread first([&] { (void)perform_loopback_oauth_flow({.callback = 2s}); });
  opened.get_future().wait();
  vendor.device_code();
  vendor.auth.tokens({{"access_token", "second"}, {"refresh_token", "r"}});
  auto second = oauth_device_flow::with_device_code_announce([](auto&&...) {}, [&] {
    return configure_oauth(vendor.cache);
  });
  first.join();
  platform::set_browser_opener({});
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(vendor.cache.load()->access_token, "second");
  EXPECT_EQ(vendor.auth.count("/oauth2/device/code"), 1u);
}

TEST(XaiLogin, AFailedSignInKeepsTheEarlierLoginAndNamesTheDeviceOutcome) {
  auto taken = net::LoopbackListener::bind(XAI_OAUTH_PORT);
  ASSERT_TRUE(taken);
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"denied", 400, R"({"error":"access_denied"})", "xAI device authorization was denied"},
      {"also denied", 403, R"({"error":"authorization_denied"})", "xAI device authorization was denied"},
      {"expired", 400, R"({"error":"expired_token"})", "xAI device code expired - please re-run nuvex configure"},
      {"empty body", 400, "", "xAI device token exchange failed (400 Bad Request): "},
      {"description first", 500, R"({"error":"e","error_description":"went wrong"})",
       "xAI device token exchange failed (500 Internal Server Error): went wrong"},
  };
  for (const auto& c : cases) {
    for (bool earlier : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (earlier ? ", earlier login" : ", none"));
      Vendor vendor;
      if (earlier) vendor.store(3600s);
      const auto before = file_text(vendor.cache.path());
      vendor.device_code();
      vendor.auth.answer(c.status, c.body);
      auto got = oauth_device_flow::with_device_code_announce([](auto&&...) {}, [&] {
        return configure_oauth(vendor.cache);
      });
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), ProviderError::Kind::Authentication);
      EXPECT_EQ(got.error().text(), "xAI OAuth flow failed: " + c.error);
      EXPECT_EQ(file_text(vendor.cache.path()), before);
    }
  }
  // A refused device-code request.
  Vendor vendor;
  vendor.auth.answer_at("/oauth2/device/code", 401, "who");
  auto got = configure_oauth(vendor.cache);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "xAI OAuth flow failed: xAI device code request failed (401 Unauthorized): who");
}

TEST(XaiLogin, TheBrowserAttemptReportsItsOwnFailures) {
  Vendor vendor;
  {
    fakes::CallbackBrowser browser;
    browser.state_override = "forged";
    auto got = perform_loopback_oauth_flow();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "xAI OAuth callback error: Invalid state - potential CSRF attack");
  }
  {
    fakes::CallbackBrowser browser;
    vendor.auth.answer(400, "bad code");
    auto got = perform_loopback_oauth_flow();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "xAI token exchange failed (400 Bad Request): bad code");
  }
  // Nobody calls back.
  platform::set_browser_opener([](std::string_view) -> base::Result<void> { return {}; });
  auto got = perform_loopback_oauth_flow({.callback = 50ms});
  platform::set_browser_opener({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "xAI OAuth flow timed out");

  auto taken = net::LoopbackListener::bind(XAI_OAUTH_PORT);
  ASSERT_TRUE(taken);
  got = perform_loopback_oauth_flow();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "xAI OAuth callback server failed to bind to 127.0.0.1:56121: port 56121 is already in use (likely "
            "another OAuth client like Grok-CLI is bound to the same port). Stop the process using this port and try "
            "again, or use the device-code flow.");
}

TEST(XaiDeviceCode, AnswersReadWithTheirDefaultsAndBounds) {
  const Json base = {{"device_code", "d"}, {"user_code", "u"}, {"verification_uri", "https://v"}};
  struct Case {
    Json extra;
    long long life;
    long long every;
  };
  const std::vector<Case> cases = {
      {Json::object(), 300, 5},
      {{{"expires_in", 0}, {"interval", 0}}, 300, 5},
      {{{"expires_in", 120}, {"interval", 2}}, 120, 2},
      {{{"expires_in", 18446744073709551615ULL}, {"interval", 18446744073709551615ULL}}, 3600, 60},
  };
  for (const auto& c : cases) {
    Json body = base;
    body.update(c.extra);
    auto got = read_device_code_response(body.dump());
    ASSERT_TRUE(got) << body.dump();
    EXPECT_EQ(got->expires_in.count(), c.life);
    EXPECT_EQ(got->interval.count(), c.every);
  }
  EXPECT_FALSE(read_device_code_response(R"({"device_code":"d","user_code":"u"})"));
  EXPECT_FALSE(read_device_code_response(R"({"device_code":"d","user_code":"u","verification_uri":"v","interval":-1})"));

  // A page the user would be sent to that is not https, or http on loopback.
  for (const char* member : {"verification_uri", "verification_uri_complete"}) {
    for (const char* address : {"file:///etc/passwd", "ftp://x.test/device", "http://x.test/device"}) {
      Json body = base;
      body[member] = address;
      auto refused = read_device_code_response(body.dump());
      ASSERT_FALSE(refused) << body.dump();
      EXPECT_EQ(refused.error().message(),
                fmt::format("{} \"{}\" must use HTTPS unless it targets loopback", member, address));
    }
  }
  Json local = base;
  local["verification_uri_complete"] = "http://127.0.0.1:8/device?c=u";
  EXPECT_TRUE(read_device_code_response(local.dump()));
}

// The xAI paths of the shared device-code fake.
fakes::DeviceCodeScript xai_device_script() {
  fakes::DeviceCodeScript script;
  script.device_path = "/oauth2/device/code";
  script.token_path = "/oauth2/token";
  script.token = {{"access_token", "dev-access"}, {"refresh_token", "dev-refresh"}};
  return script;
}

TEST(XaiDeviceCode, TheCodeReachesTheTerminalCleanedOfControls) {
  fakes::SettingsRoot root;
  testing::ScopedEnv client("XAI_CLIENT_ID", "test-client");
  auto script = xai_device_script();
  script.device_answer["user_code"] = "AB\x1b]0;PWNTITLE\a\x1b[2JCD";
  script.polls = {fakes::PollAnswer::Token};
  fakes::DeviceCodeServer server(script);
  testing::ScopedEnv host("XAI_AUTH_HOST", server.origin().c_str());
  ::testing::internal::CaptureStderr();
  auto got = perform_device_code_flow();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error().full_message();
  EXPECT_EQ(err, "\nTo authorize nuvex with xAI, open this URL in any browser:\n  " + server.url("/device") +
                     "\nand enter code: ABCD\n\n");
}

// Each device-code request has a read time-out: a host that takes the
// connection and never answers ends the attempt with an error naming it.
TEST(XaiDeviceCode, AHostThatNeverAnswersEndsTheAttemptNamingIt) {
  fakes::SettingsRoot root;
  testing::ScopedEnv client("XAI_CLIENT_ID", "test-client");
  const LoginTimeouts quick{.device_read = 1s};
  {
    fakes::SilentListener silent;
    testing::ScopedEnv host("XAI_AUTH_HOST", silent.origin().c_str());
    const auto started = std::chrono::steady_clock::now();
    auto got = perform_device_code_flow(quick);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().full_message().find(silent.host()), std::string::npos) << got.error().full_message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }
  auto script = xai_device_script();
  script.polls = {fakes::PollAnswer::Hang};
  fakes::DeviceCodeServer server(script);
  testing::ScopedEnv host("XAI_AUTH_HOST", server.origin().c_str());
  const auto started = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  auto got = perform_device_code_flow(quick);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got);
  EXPECT_EQ(server.polls().size(), 1u);
  EXPECT_NE(got.error().full_message().find(server.origin().substr(7) + "/oauth2/token"), std::string::npos)
      << got.error().full_message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// xAI's Chat Completions API: answers each call with a short streamed reply.
struct Api {
  fakes::RecordingServer server{[](const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
    if (req.path.ends_with("/models")) {
      res.set_content(R"({"data":[{"id":"grok-4.5"}]})", "application/json");
      return;
    }
    res.set_content(fakes::chat_event("Hel") + fakes::chat_event("lo") + fakes::kChatEnd, "text/event-stream");
  }};
};

TEST(XaiOAuthProvider, StreamsWithTheLoginsBearerAndRefusesWithoutOne) {
  Vendor vendor;
  Api api;
  testing::ScopedEnv host("XAI_HOST", (api.server.origin() + "/v1").c_str());
  auto provider = XaiOAuthProvider::from_env({}, std::nullopt);
  ASSERT_TRUE(provider) << provider.error().message();
  EXPECT_EQ((*provider)->get_name(), "xai_oauth");
  const auto complete = [&] {
    return (*provider)->complete(provider_types::ModelConfig("grok-4.5"), "sys",
                                 {conversation::Message::user().with_text("hi")}, {}, {});
  };

  auto refused = complete();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProviderError::Kind::NotConfigured);
  EXPECT_EQ(refused.error().display(), "Provider is not configured");
  EXPECT_FALSE((*provider)->fetch_supported_models({}));
  EXPECT_EQ(api.server.seen().size(), 0u);

  vendor.store(3600s);
  auto reply = complete();
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->first.as_concat_text(), "Hello");
  const auto seen = api.server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer old-access");
  EXPECT_EQ((*provider)->fetch_supported_models({}).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"grok-4.5"});

  auto unsupported = (*provider)->refresh_credentials({});
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().text(), "credential refresh not supported by this provider");
  ASSERT_TRUE(XaiOAuthProvider::cleanup());
  EXPECT_FALSE(vendor.cache.load());
  EXPECT_TRUE(XaiOAuthProvider::cleanup());
}

TEST(XaiOAuthProvider, TheApiHostIsASettingOnlyPlainOnLoopback) {
  fakes::SettingsRoot root;
  auto base = api_base();
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, "https://api.x.ai/v1");
  testing::ScopedEnv host("XAI_HOST", "http://api.example.com/v1");
  auto provider = XaiOAuthProvider::from_env({}, std::nullopt);
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().message(), "XAI_HOST must use HTTPS unless it targets loopback");
}

TEST(XaiReference, SignsInRenewsAndConfirmsADeviceCodeAgainstTheReferenceServer) {
  fakes::SettingsRoot root;
  const fakes::ReferenceLoginServer server({.client_id = "ref-xai",
                                            .redirect_uri = redirect_uri(),
                                            .authorize_path = "/oauth2/authorize",
                                            .token_path = "/oauth2/token",
                                            .device_path = "/oauth2/device/code",
                                            .scopes = XAI_SCOPES});
  testing::ScopedEnv host("XAI_AUTH_HOST", server.origin().c_str());
  testing::ScopedEnv client("XAI_CLIENT_ID", "ref-xai");
  const auto cache = TokenCache::create();
  const XaiOAuthAuthProvider provider(cache);
  {
    fakes::ReferenceBrowser browser;
    auto done = configure_oauth(cache);
    ASSERT_TRUE(done) << done.error().display();
  }
  const auto first = cache.load();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->id_token);

  auto expiring = *first;
  expiring.expires_at = Clock::now();
  ASSERT_TRUE(cache.save(expiring));
  auto renewed = provider.get_valid_token();
  ASSERT_TRUE(renewed) << renewed.error().display();
  EXPECT_NE(renewed->access_token, first->access_token);
  EXPECT_NE(renewed->refresh_token, first->refresh_token);
  // The server rotated the refresh token: the first one is refused with
  // invalid_grant, which ends the login.
  ASSERT_TRUE(cache.save(expiring));
  auto refused = provider.get_valid_token();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProviderError::Kind::Authentication) << refused.error().display();
  EXPECT_FALSE(cache.load());

  std::string announced;
  auto device = oauth_device_flow::with_device_code_announce(
      [&](const std::string& code, const std::string&, std::uint64_t) { announced = code; },
      [&] { return perform_device_code_flow(); });
  ASSERT_TRUE(device) << device.error().message();
  EXPECT_FALSE(announced.empty());
  EXPECT_FALSE(device->access_token.empty());
  EXPECT_FALSE(device->refresh_token.empty());
}

}  // namespace
}  // namespace nuvex::providers::xai_oauth
