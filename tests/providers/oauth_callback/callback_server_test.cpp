#include "providers/oauth_callback/callback_server.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "net/form_query.hpp"
#include "net/http_client.hpp"
#include "net/loopback_server.hpp"
#include "net/pkce.hpp"

namespace nuvex::providers::oauth_callback {
namespace {

using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string in_use_text(std::string_view address, std::uint16_t port, const base::Error& error) {
  const auto* code = error.find<std::error_code>();
  if (code && *code == std::errc::address_in_use) return fmt::format("in use {} {}", address, port);
  return "other";
}

CallbackConfig test_config(ForeignState foreign = ForeignState::EndsLogin) {
  return {.port = 0,
          .path = "/auth/callback",
          .verifier_length = 43,
          .provider_word = "ChatGPT",
          .wait_prefix = "",
          .bind_failure = &in_use_text,
          .foreign_state = foreign};
}

net::HttpResponse get(std::uint16_t port, const std::string& target) {
  auto response = net::HttpClient(net::HttpClientOptions{.proxy = ""})
                      .send({.url = fmt::format("http://127.0.0.1:{}{}", port, target), .timeout = 20s});
  EXPECT_TRUE(response) << response.error().full_message();
  return response ? *response : net::HttpResponse{};
}

// One running sign-in's server with its waiting end.
struct Running {
  explicit Running(CallbackConfig cfg = test_config()) : config(cfg) {
    auto [sender, rx] = base::oneshot<CallbackOutcome>();
    receiver.emplace(std::move(rx));
    auto slot = std::make_shared<CallbackSlot>();
    slot->sender.emplace(std::move(sender));
    auto spawned = CallbackServer::spawn(config, oauth_callback_router(config, "the-State_0123456789abcdefghijkl", slot));
    EXPECT_TRUE(spawned) << spawned.error().full_message();
    server.emplace(std::move(*spawned));
  }
  net::HttpResponse callback(const Pairs& query) {
    // Appended, which GCC 12 does not mistake for an overflow.
    std::string target = "/auth/callback";
    if (!query.empty()) target.append("?").append(net::form_query(query));
    return get(server->port(), target);
  }
  // The outcome, waiting only as long as a test may.
  base::Result<std::string> outcome(std::chrono::milliseconds limit = 20s) {
    return wait_for_oauth_code(config, *receiver, limit, {});
  }

  CallbackConfig config;
  std::optional<base::OneshotReceiver<CallbackOutcome>> receiver;
  std::optional<CallbackServer> server;
};

constexpr const char* kState = "the-State_0123456789abcdefghijkl";

TEST(OAuthCallback, EachCallbackIsDecidedByItsQuery) {
  struct Case {
    Pairs query;
    std::string page_holds;    // in the answer's body
    std::string login_result;  // the code, or the wait's error
  };
  const std::vector<Case> cases = {
      {{{"code", "abc"}, {"state", kState}}, "Authorization Successful", "abc"},
      {{{"code", "abc"}, {"error", "access_denied"}}, "access_denied", "OAuth callback error: access_denied"},
      {{{"error", "access_denied"}, {"error_description", "User said <no> & \"left\""}},
       "User said &lt;no&gt; &amp; &#34;left&#34;", "OAuth callback error: User said <no> & \"left\""},
      {{{"code", "abc"}}, "Invalid state - potential CSRF attack",
       "OAuth callback error: Invalid state - potential CSRF attack"},
      {{{"code", "abc"}, {"state", "THE-State_0123456789abcdefghijkl"}}, "Invalid state",
       "OAuth callback error: Invalid state - potential CSRF attack"},
      {{{"code", "abc"}, {"state", std::string(kState) + "x"}}, "Invalid state",
       "OAuth callback error: Invalid state - potential CSRF attack"},
      {{}, "Missing authorization code", "OAuth callback error: Missing authorization code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(net::form_query(c.query));
    Running run;
    const auto page = run.callback(c.query);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type").value_or(""), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find(c.page_holds), std::string::npos) << page.body;
    auto got = run.outcome();
    EXPECT_EQ(got ? *got : got.error().message(), c.login_result);
  }
}

TEST(OAuthCallback, OnlyTheFirstDecidingRequestReachesTheSignIn) {
  Running run;
  for (const auto& code : {"first", "second"}) {
    const auto page = run.callback({{"code", code}, {"state", kState}});
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Authorization Successful"), std::string::npos);
  }
  auto got = run.outcome();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "first");
}

TEST(OAuthCallback, RequestsThatDecideNothingLeaveTheSignInWaiting) {
  Running run;
  const auto repeated = run.callback({{"code", "a"}, {"code", "b"}, {"state", kState}});
  EXPECT_EQ(repeated.status, 400);
  EXPECT_TRUE(repeated.body.starts_with("Failed to deserialize query string")) << repeated.body;
  EXPECT_EQ(get(run.server->port(), "/elsewhere?code=a").status, 404);

  const auto page = run.callback({{"code", "late"}, {"state", kState}});
  EXPECT_NE(page.body.find("Authorization Successful"), std::string::npos);
  auto got = run.outcome();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "late");
}

TEST(OAuthCallback, ARefusingConfigTurnsAForeignStateAwayAndKeepsWaiting) {
  Running run(test_config(ForeignState::Refused));
  const auto refused = run.callback({{"error", "access_denied"}, {"state", "forged"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("Invalid state - potential CSRF attack"), std::string::npos);
  EXPECT_EQ(run.callback({{"code", "real"}, {"state", kState}}).status, 200);
  auto got = run.outcome();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "real");
}

TEST(OAuthCallback, PagesNameTheProviderAndTheSuccessPageClosesItself) {
  const auto ok = success_page("xAI");
  EXPECT_NE(ok.find("<title>nuvex - xAI Authorization Successful</title>"), std::string::npos);
  EXPECT_NE(ok.find("const AUTO_CLOSE_TIMEOUT_MS = 2000;"), std::string::npos);
  EXPECT_EQ(ok.find("__AUTO_CLOSE_TIMEOUT_MS__"), std::string::npos);
  const auto failed = failure_page("Google", "<b>bad</b>");
  EXPECT_NE(failed.find("<title>nuvex - Google Authorization Failed</title>"), std::string::npos);
  EXPECT_NE(failed.find("<div class=\"error\">&lt;b&gt;bad&lt;/b&gt;</div>"), std::string::npos);
  EXPECT_EQ(failed.find("<script"), std::string::npos);
}

TEST(OAuthCallback, WaitingEndsOnTimeOutOrAClosedServerWithThePrefix) {
  auto config = test_config();
  config.wait_prefix = "xAI ";
  {
    Running run(config);
    auto got = run.outcome(1ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "xAI OAuth flow timed out");
  }
  Running run(config);
  const auto port = run.server->port();
  run.server->abort();
  auto got = run.outcome();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "channel closed");
  // The port is released once the server is stopped.
  EXPECT_TRUE(net::LoopbackListener::bind(port));
}

TEST(OAuthCallback, ATakenPortFailsWithTheConfigsBindText) {
  auto holder = net::LoopbackListener::bind(0);
  ASSERT_TRUE(holder);
  auto config = test_config();
  config.port = holder->port();
  auto spawned = CallbackServer::spawn(config, {});
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().message(), fmt::format("in use 127.0.0.1:{} {}", config.port, config.port));
}

TEST(OAuthCallback, VerifiersHaveTheirLengthAndDifferAndChallengesAreS256) {
  for (std::size_t length : {43u, 64u}) {
    const auto a = generate_pkce(length), b = generate_pkce(length);
    EXPECT_EQ(a.verifier.size(), length);
    EXPECT_NE(a.verifier, b.verifier);
    EXPECT_EQ(a.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(a.challenge, net::pkce_code_challenge(a.verifier));
    EXPECT_EQ(a.challenge.size(), 43u);
  }
  EXPECT_EQ(generate_state().size(), 32u);
}

}  // namespace
}  // namespace nuvex::providers::oauth_callback
