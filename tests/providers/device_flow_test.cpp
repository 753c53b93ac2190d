#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/cancellation.hpp"
#include "base/child.hpp"
#include "base/quote.hpp"
#include "fakes/everything_server.hpp"
#include "fakes/device_code_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/silent_listener.hpp"
#include "net/form_query.hpp"
#include "platform/browser.hpp"
#include "providers/oauth_device_flow.hpp"

namespace nuvex::providers::oauth_device_flow {
namespace {

using fakes::DeviceCodeScript;
using fakes::DeviceCodeServer;
using fakes::PollAnswer;
using namespace std::chrono_literals;

// No display: the clipboard is out of reach, as on a server.
struct NoDesktop {
  nuvex::testing::ScopedEnv display{"DISPLAY", nullptr};
  nuvex::testing::ScopedEnv wayland{"WAYLAND_DISPLAY", nullptr};
  std::vector<std::string> opened;
  NoDesktop() {
    platform::set_browser_opener([this](std::string_view url) -> base::Result<void> {
      opened.emplace_back(url);
      return {};
    });
  }
  ~NoDesktop() { platform::set_browser_opener({}); }
};

DeviceFlowConfig config_for(DeviceCodeServer& server, bool json_body = true) {
  return {.headers = {{"accept", "application/json"}, {"editor-version", "vscode/1.85.1"}},
          .token_url = server.token_url(),
          .client_id = "client-1",
          .device_auth_url = server.device_url(),
          .scope = json_body ? std::optional<std::string>("read:user") : std::nullopt,
          .json_body = json_body};
}

TEST(DeviceCodeAnswer, ReadsTheMembersWithDefaultsAndBoundsTheNumbers) {
  struct Case {
    const char* body;
    std::int64_t expires_in, interval;
  };
  const Case cases[] = {
      {R"({"device_code":"d","user_code":"u","verification_uri":"https://v"})", 300, 5},
      {R"({"device_code":"d","user_code":"u","verification_uri":"https://v","expires_in":900,"interval":7})", 900, 7},
      {R"({"device_code":"d","user_code":"u","verification_uri":"https://v","expires_in":null,"interval":0})", 300, 1},
      {R"({"device_code":"d","user_code":"u","verification_uri":"https://v","expires_in":18446744073709551615,
           "interval":100000})",
       3600, 60},
  };
  for (const auto& c : cases) {
    auto read = read_device_code_response(c.body);
    ASSERT_TRUE(read) << c.body << ": " << read.error().message();
    EXPECT_EQ(read->expires_in.count(), c.expires_in) << c.body;
    EXPECT_EQ(read->interval.count(), c.interval) << c.body;
  }
  for (const char* bad : {"", "[]", R"({"user_code":"u","verification_uri":"v"})",
                          R"({"device_code":"d","user_code":7,"verification_uri":"v"})",
                          R"({"device_code":"d","user_code":"u","verification_uri":"v","interval":-1})"})
    EXPECT_FALSE(read_device_code_response(bad)) << bad;
}

TEST(DeviceCodePoll, TheBodyDecidesWhateverTheStatus) {
  struct Case {
    int status;
    const char* body;
    const char* outcome;  // "tokens", "pending", "slow_down", or the error text
  };
  const Case cases[] = {
      {400, R"({"error":"authorization_pending"})", "pending"},
      {200, R"({"error":"slow_down"})", "slow_down"},
      {400, R"({"access_token":"a","error":"ignored"})", "tokens"},
      {400, R"({"error":"access_denied","error_description":"no"})", "authorization failed: access_denied"},
      {400, R"({"error":"expired_token"})", "authorization failed: expired_token"},
      {200, "{}", "authorization failed: unexpected token response: no access_token and no error code"},
      {502, "<html>down</html>", "token poll HTTP 502 Bad Gateway: <html>down</html>"},
      {200, "<html>ok?</html>", "failed to parse token poll response"},
      {400, R"({"access_token":5})", "token poll HTTP 400 Bad Request: {\"access_token\":5}"},
  };
  for (const auto& c : cases) {
    auto read = read_poll_answer(c.status, c.body);
    std::string got = !read                                              ? read.error().message()
                      : std::holds_alternative<DeviceFlowTokens>(*read)  ? "tokens"
                      : std::holds_alternative<poll::Pending>(*read)     ? "pending"
                                                                         : "slow_down";
    EXPECT_EQ(got, c.outcome) << c.status << " " << c.body;
  }
  // Invalid UTF-8 in an error page comes back replaced.
  auto page = read_poll_answer(500, "bad \xff byte");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "token poll HTTP 500 Internal Server Error: bad \xEF\xBF\xBD byte");
}

TEST(DeviceCodePoll, TokensKeepWhatTheServerSentAndAFarExpiryStaysInRange) {
  auto plain = read_poll_answer(200, R"({"access_token":"a"})");
  ASSERT_TRUE(plain);
  const auto& bare = std::get<DeviceFlowTokens>(*plain);
  EXPECT_EQ(bare.access_token, "a");
  EXPECT_FALSE(bare.refresh_token);
  EXPECT_FALSE(bare.expires_at);

  const auto before = std::chrono::system_clock::now();
  auto full = read_poll_answer(200, R"({"access_token":"a","refresh_token":"r","expires_in":3600})");
  ASSERT_TRUE(full);
  const auto& tokens = std::get<DeviceFlowTokens>(*full);
  EXPECT_EQ(tokens.refresh_token, "r");
  ASSERT_TRUE(tokens.expires_at);
  EXPECT_GE(*tokens.expires_at, before + 3600s);

  for (const char* extreme : {R"({"access_token":"a","expires_in":9223372036854775807})",
                              R"({"access_token":"a","expires_in":-9223372036854775807})"})
    EXPECT_TRUE(read_poll_answer(200, extreme)) << extreme;
}

TEST(DeviceCodePoll, SlowDownAddsFiveSecondsUpToAMinute) {
  EXPECT_EQ(slowed_down(slowed_down(5s)), 15s);
  EXPECT_EQ(slowed_down(57s), 60s);
  EXPECT_EQ(slowed_down(60s), 60s);
}

TEST(DeviceFlow, AskForACodeThenPollOnceAnIntervalHasPassedUntilTheTokenComes) {
  NoDesktop desktop;
  DeviceCodeServer server;
  ::testing::internal::CaptureStderr();
  auto tokens = run_device_flow(net::HttpClient(), config_for(server));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tokens) << tokens.error().full_message();
  EXPECT_EQ(tokens->access_token, "gho_device_token");
  EXPECT_FALSE(tokens->refresh_token);
  EXPECT_FALSE(tokens->expires_at);

  auto device = server.device_requests();
  ASSERT_EQ(device.size(), 1u);
  EXPECT_EQ(device[0].body, R"({"client_id":"client-1","scope":"read:user"})");
  EXPECT_EQ(device[0].header("Content-Type"), "application/json");
  EXPECT_EQ(device[0].header("editor-version"), "vscode/1.85.1");

  auto polls = server.polls();
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].body,
            R"({"client_id":"client-1","device_code":"dev-code-1","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
  EXPECT_EQ(polls[1].header("editor-version"), "vscode/1.85.1");
  const auto times = server.poll_times();
  EXPECT_GE(times[0] - server.device_time(), 1s);
  EXPECT_GE(times[1] - times[0], 1s);

  // The terminal path: the page opened, one line on standard error.
  const std::string page = server.url("/device");
  EXPECT_EQ(desktop.opened, std::vector<std::string>{page});
  EXPECT_EQ(err, "Please visit " + page + " and enter code WDJB-MJHT\n");
}

TEST(DeviceFlow, ASlowDownLengthensEveryLaterWait) {
  NoDesktop desktop;
  DeviceCodeScript script;
  script.polls = {PollAnswer::SlowDown, PollAnswer::Pending, PollAnswer::Token};
  DeviceCodeServer server(script);
  ::testing::internal::CaptureStderr();
  auto tokens = run_device_flow(net::HttpClient(), config_for(server));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tokens) << tokens.error().full_message();
  const auto times = server.poll_times();
  ASSERT_EQ(times.size(), 3u);
  EXPECT_GE(times[1] - times[0], 6s);
  EXPECT_GE(times[2] - times[1], 6s);
}

TEST(DeviceFlow, FormBodiesWithoutScopeAndTheCompletePageWhenOffered) {
  NoDesktop desktop;
  DeviceCodeScript script;
  script.device_answer["verification_uri_complete"] = "https://example.test/device?code=WDJB";
  script.polls = {PollAnswer::Token};
  DeviceCodeServer server(script);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run_device_flow(net::HttpClient(), config_for(server, false)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Please visit https://example.test/device?code=WDJB and enter code WDJB-MJHT\n");
  EXPECT_EQ(desktop.opened, std::vector<std::string>{"https://example.test/device?code=WDJB"});
  auto device = server.device_requests();
  ASSERT_EQ(device.size(), 1u);
  EXPECT_EQ(device[0].body, "client_id=client-1");
  EXPECT_EQ(device[0].header("Content-Type"), "application/x-www-form-urlencoded");
  auto polls = server.polls();
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(net::parse_form_query(polls[0].body),
            (std::vector<std::pair<std::string, std::string>>{
                {"client_id", "client-1"},
                {"device_code", "dev-code-1"},
                {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}}));
}

TEST(DeviceFlow, AnAnnouncerTakesTheCodeAndNothingElseHappens) {
  NoDesktop desktop;
  DeviceCodeScript script;
  script.device_answer.erase("expires_in");
  script.device_answer["verification_uri_complete"] = "https://example.test/complete";
  script.polls = {PollAnswer::Token};
  DeviceCodeServer server(script);
  std::vector<std::string> heard;
  ::testing::internal::CaptureStderr();
  auto tokens = with_device_code_announce(
      [&](const std::string& code, const std::string& uri, std::uint64_t expires_in) {
        heard.push_back(code + " " + uri + " " + std::to_string(expires_in));
      },
      [&] { return run_device_flow(net::HttpClient(), config_for(server)); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(heard, std::vector<std::string>{"WDJB-MJHT https://example.test/complete 300"});
  EXPECT_TRUE(desktop.opened.empty());
}

TEST(DeviceFlow, AServerPageThatIsNotHttpsOrHttpOnLoopbackEndsTheSignInUnshownAndUnopened) {
  NoDesktop desktop;
  for (const char* member : {"verification_uri", "verification_uri_complete"}) {
    for (const char* address : {"file:///etc/passwd", "file://localhost/home/u/x.desktop",
                                "ftp://files.example.com/device", "http://login.example.com/device",
                                "http://evil.test\\@127.0.0.1/device"}) {
      SCOPED_TRACE(std::string(member) + " " + address);
      DeviceCodeScript script;
      script.device_answer[member] = address;
      script.polls = {PollAnswer::Token};
      DeviceCodeServer server(script);
      std::vector<std::string> heard;
      ::testing::internal::CaptureStderr();
      auto terminal = run_device_flow(net::HttpClient(), config_for(server));
      auto announced = with_device_code_announce(
          [&](const std::string& code, const std::string&, std::uint64_t) { heard.push_back(code); },
          [&] { return run_device_flow(net::HttpClient(), config_for(server)); });
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      // The refusal is the error, not a parse failure that hides it.
      for (const auto* result : {&terminal, &announced}) {
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().full_message(),
                  fmt::format("{} {} must use HTTPS unless it targets loopback", member, base::debug_quoted(address)));
      }
      EXPECT_TRUE(heard.empty());
      EXPECT_TRUE(server.polls().empty());
    }
  }
  EXPECT_TRUE(desktop.opened.empty());
}

TEST(DeviceFlow, TheCodeAndThePageReachTheTerminalCleanedOfControls) {
  NoDesktop desktop;
  DeviceCodeScript script;
  script.device_answer["user_code"] = "AB\x1b]0;PWNTITLE\a\x1b[2JCD\r\n\xc2\x9b" "2J";
  script.polls = {PollAnswer::Token};
  DeviceCodeServer server(script);
  ::testing::internal::CaptureStderr();
  auto tokens = run_device_flow(net::HttpClient(), config_for(server));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tokens) << tokens.error().full_message();
  EXPECT_EQ(err, "Please visit " + server.url("/device") + " and enter code ABCD2J\n");
}

// A host that takes the connection and never answers ends the sign-in by the
// read time-out, naming itself, whether it is the device endpoint or the
// token endpoint that falls silent.
TEST(DeviceFlow, AHostThatNeverAnswersEndsTheSignInNamingIt) {
  NoDesktop desktop;
  fakes::SilentListener silent;
  DeviceCodeServer dummy;
  auto config = config_for(dummy);
  config.read_timeout = 1s;
  config.device_auth_url = silent.origin() + "/login/device/code";
  const auto started = std::chrono::steady_clock::now();
  auto device = run_device_flow(net::HttpClient(), config);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "failed to request device authorization");
  EXPECT_NE(device.error().full_message().find(silent.host()), std::string::npos) << device.error().full_message();

  DeviceCodeScript script;
  script.polls = {PollAnswer::Hang};
  DeviceCodeServer server(script);
  config = config_for(server);
  config.read_timeout = 1s;
  ::testing::internal::CaptureStderr();
  auto polled = run_device_flow(net::HttpClient(), config);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().message(), "failed to poll for token");
  const std::string host = server.origin().substr(std::string_view("http://").size());
  EXPECT_NE(polled.error().full_message().find(host), std::string::npos) << polled.error().full_message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST(DeviceFlow, EachWayItEndsWithoutATokenHasItsMessage) {
  NoDesktop desktop;
  struct Case {
    std::vector<PollAnswer> polls;
    int device_status;
    base::Json device_answer;
    const char* message;
  };
  const base::Json ok = DeviceCodeScript{}.device_answer;
  base::Json short_lived = ok;
  short_lived["expires_in"] = 1;
  const Case cases[] = {
      {{PollAnswer::AccessDenied}, 200, ok, "authorization failed: access_denied"},
      {{PollAnswer::Pending, PollAnswer::ExpiredToken}, 200, ok, "authorization failed: expired_token"},
      {{PollAnswer::BadGateway}, 200, ok, "token poll HTTP 502 Bad Gateway: <html><body><h1>502 Bad Gateway</h1></body></html>"},
      {{PollAnswer::Empty}, 200, ok,
       "authorization failed: unexpected token response: no access_token and no error code"},
      {{PollAnswer::Pending}, 200, short_lived, "timed out waiting for user authorization"},
      {{}, 500, {{"error", "down"}}, "device authorization request failed"},
      {{}, 200, {{"user_code", "x"}}, "failed to parse device authorization response"},
  };
  for (const auto& c : cases) {
    DeviceCodeScript script;
    script.polls = c.polls;
    script.device_status = c.device_status;
    script.device_answer = c.device_answer;
    DeviceCodeServer server(script);
    ::testing::internal::CaptureStderr();
    auto tokens = run_device_flow(net::HttpClient(), config_for(server));
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(tokens) << c.message;
    EXPECT_EQ(tokens.error().message(), c.message);
  }
}

TEST(DeviceFlow, NoDeviceAddressSendsNothingAndAnUnreachableOneSaysSo) {
  DeviceCodeServer server;
  auto config = config_for(server);
  config.device_auth_url.reset();
  auto missing = run_device_flow(net::HttpClient(), config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "device_auth_url is required for device code request");
  EXPECT_TRUE(server.device_requests().empty());

  config.device_auth_url = "http://127.0.0.1:1/login/device/code";
  auto unreachable = run_device_flow(net::HttpClient(), config);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "failed to request device authorization");
  EXPECT_GT(unreachable.error().chain().size(), 1u);  // the transport's own error below
}

TEST(DeviceFlow, CancellingEndsAPollThatHangs) {
  NoDesktop desktop;
  DeviceCodeScript script;
  script.polls = {PollAnswer::Hang};
  DeviceCodeServer server(script);
  base::CancellationToken token;
  std::thread canceller([&] {
    while (server.polls().empty()) std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  ::testing::internal::CaptureStderr();
  auto tokens = run_device_flow(net::HttpClient(), config_for(server), token);
  ::testing::internal::GetCapturedStderr();
  canceller.join();
  ASSERT_FALSE(tokens);
  EXPECT_NE(tokens.error().find<base::Cancelled>(), nullptr);
}

TEST(DeviceFlowRefresh, RenewsOrReportsTheRefusal) {
  struct Case {
    int status;
    std::string body;
    const char* message;  // empty: tokens come back
    std::optional<std::string> refusal_error;
  };
  const Case cases[] = {
      {200, R"({"access_token":"new","refresh_token":"r2","expires_in":60})", "", std::nullopt},
      {400, R"({"error":"invalid_grant","error_description":"gone"})",
       R"(token refresh failed (400 Bad Request): {"error":"invalid_grant","error_description":"gone"})",
       "invalid_grant"},
      {401, "nope", "token refresh failed (401 Unauthorized): nope", std::nullopt},
      {200, "<html/>", "failed to parse token refresh response", std::nullopt},
      {200, R"({"token_type":"bearer"})", "refresh response missing access_token", std::nullopt},
  };
  for (const auto& c : cases) {
    fakes::RecordingServer server([&](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    DeviceFlowConfig config{.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                            .token_url = server.url("/token"),
                            .client_id = "client-1"};
    auto renewed = refresh_device_flow_token(net::HttpClient(), config, "r1");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "client_id=client-1&grant_type=refresh_token&refresh_token=r1");
    // The caller's Content-Type stands alone.
    EXPECT_EQ(seen[0].headers.count("Content-Type"), 1u);
    if (!*c.message) {
      ASSERT_TRUE(renewed) << renewed.error().message();
      EXPECT_EQ(renewed->access_token, "new");
      EXPECT_EQ(renewed->refresh_token, "r2");
      EXPECT_TRUE(renewed->expires_at);
      continue;
    }
    ASSERT_FALSE(renewed);
    EXPECT_EQ(renewed.error().message(), c.message);
    const auto* refusal = renewed.error().find<DeviceFlowTokenRefreshError>();
    EXPECT_EQ(refusal != nullptr, c.status >= 400) << c.body;
    if (refusal) {
      EXPECT_EQ(refusal->status, c.status);
      EXPECT_EQ(refusal->error, c.refusal_error);
      EXPECT_EQ(refusal->body, c.body);
    }
  }
}

}  // namespace
}  // namespace nuvex::providers::oauth_device_flow

namespace nuvex::providers::oauth_device_flow {
namespace {

// The reference server (oidc-provider) on a loopback port; its script stands
// in for the user and decides the code a second after it was issued.
struct ReferenceDeviceServer {
  explicit ReferenceDeviceServer(const char* outcome) : port(fakes::free_port()) {
    const auto script = std::filesystem::path(NUVEX_FIXTURES_DIR).parent_path() / "fakes" / "oidc_device_server.mjs";
    base::ChildSpec spec{.program = "node",
                         .args = {script.native()},
                         .env_set = {{"PORT", std::to_string(port)},
                                     {"NUVEX_NPM_DIR", NUVEX_NPM_DIR},
                                     {"DEVICE_OUTCOME", outcome},
                                     {"DEVICE_DECIDE_MS", "1000"}},
                         .stdin_io = base::ChildStdio::Null,
                         .stdout_io = base::ChildStdio::Null,
                         .stderr_io = base::ChildStdio::Null};
    auto started = base::Child::spawn(spec);
    if (!started) throw std::runtime_error(started.error().message());
    child.emplace(std::move(*started));
    for (int i = 0; i < 300 && !fakes::accepts(port); ++i) std::this_thread::sleep_for(100ms);
  }
  ~ReferenceDeviceServer() {
    if (child) child->terminate_group();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
  DeviceFlowConfig config() const {
    return {.token_url = url("/token"),
            .client_id = "nuvex-device",
            .device_auth_url = url("/device/auth"),
            .scope = "openid offline_access"};
  }

  int port;
  std::optional<base::Child> child;
};

TEST(DeviceFlowReference, SignsInAndRenewsAgainstTheReferenceServer) {
  NoDesktop desktop;
  ReferenceDeviceServer server("confirm");
  std::string announced;
  auto tokens = with_device_code_announce(
      [&](const std::string& code, const std::string& uri, std::uint64_t) { announced = uri + " " + code; },
      [&] { return run_device_flow(net::HttpClient(), server.config()); });
  ASSERT_TRUE(tokens) << tokens.error().full_message();
  EXPECT_TRUE(announced.starts_with(server.url("/device?user_code="))) << announced;
  EXPECT_FALSE(tokens->access_token.empty());
  ASSERT_TRUE(tokens->refresh_token);
  EXPECT_TRUE(tokens->expires_at);

  auto renewed = refresh_device_flow_token(net::HttpClient(), server.config(), *tokens->refresh_token);
  ASSERT_TRUE(renewed) << renewed.error().full_message();
  EXPECT_NE(renewed->access_token, tokens->access_token);
  // The reference server rotates refresh tokens: the old one is now refused.
  auto reused = refresh_device_flow_token(net::HttpClient(), server.config(), *tokens->refresh_token);
  ASSERT_FALSE(reused);
  const auto* refusal = reused.error().find<DeviceFlowTokenRefreshError>();
  ASSERT_NE(refusal, nullptr) << reused.error().message();
  EXPECT_EQ(refusal->status, 400);
  EXPECT_EQ(refusal->error, "invalid_grant");
}

TEST(DeviceFlowReference, ARefusedCodeEndsTheFlowWithTheServersError) {
  NoDesktop desktop;
  ReferenceDeviceServer server("deny");
  auto tokens = with_device_code_announce([](const std::string&, const std::string&, std::uint64_t) {},
                                          [&] { return run_device_flow(net::HttpClient(), server.config()); });
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().message(), "authorization failed: access_denied");
}

}  // namespace
}  // namespace nuvex::providers::oauth_device_flow
