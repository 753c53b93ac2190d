#include "core/agents/extension_manager/oauth_step_up.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/deadline.hpp"
#include "core/agents/extension_manager/auth_failure.hpp"
#include "fakes/fake_mcp_client.hpp"
#include "mcp_sdk/streamable_http/error.hpp"

namespace nuvex::agents::extension_manager::streamable_http {
namespace {

using fakes::FakeMcpClient;
using namespace std::chrono_literals;

mcp::ServiceError refused(mcp::StreamableHttpError::Kind kind, std::string challenge) {
  mcp::ServiceError e{mcp::ServiceError::Kind::TransportSend};
  auto cause = mcp::streamable_http_error({kind, std::move(challenge), {}});
  e.detail = cause.message();
  e.cause = std::move(cause);
  return e;
}

mcp::ServiceError narrow_scope(std::string challenge = R"(Bearer error="insufficient_scope", scope="write")") {
  return refused(mcp::StreamableHttpError::Kind::InsufficientScope, std::move(challenge));
}

mcp::CallToolResult text(std::string t) {
  mcp::CallToolResult r;
  r.content.push_back(mcp::TextContent{std::move(t), {}, {}});
  return r;
}

std::string text_of(const mcp_client::ServiceResult<mcp::CallToolResult>& r) {
  if (!r) return "error: " + r.error().display();
  return std::get<mcp::TextContent>(r->content.at(0)).text;
}

// A step-up client over `first`, connecting to `next` after a sign-in; the
// steps count their calls and record the challenges they were given.
struct StepUpFixture {
  std::shared_ptr<FakeMcpClient> first = std::make_shared<FakeMcpClient>();
  std::shared_ptr<FakeMcpClient> next = std::make_shared<FakeMcpClient>();
  std::atomic<int> sign_ins = 0;
  std::atomic<int> connects = 0;
  std::mutex mu;
  std::vector<std::string> challenges;
  std::optional<std::string> sign_in_failure;
  std::optional<std::string> connect_failure;
  std::chrono::milliseconds sign_in_takes{0};

  std::shared_ptr<OAuthStepUpClient> make() {
    OAuthStepUpClient::Steps steps;
    steps.sign_in = [this](const ConnectParams& params, const std::string& challenge,
                           const base::CancellationToken&) -> base::Result<OAuthStepUpClient::Authorization> {
      EXPECT_EQ(params.name, "remote");
      ++sign_ins;
      {
        std::lock_guard lk(mu);
        challenges.push_back(challenge);
      }
      std::this_thread::sleep_for(sign_in_takes);
      if (sign_in_failure) return std::unexpected(base::Error(*sign_in_failure));
      return OAuthStepUpClient::Authorization{};
    };
    steps.connect = [this](const ConnectParams&, OAuthStepUpClient::Authorization,
                           const base::CancellationToken&) -> extension::ExtensionResult<OAuthStepUpClient::Client> {
      ++connects;
      if (connect_failure)
        return std::unexpected(
            extension::ExtensionError::initialize(mcp::InitError{mcp::InitError::Kind::Transport, *connect_failure}));
      return next;
    };
    ConnectParams params;
    params.uri = "http://127.0.0.1:1/mcp";
    params.name = "remote";
    return OAuthStepUpClient::create(first, std::move(params), std::move(steps));
  }
};

TEST(OAuthStepUp, AFailureWithoutAChallengeIsReturnedAfterOneAttempt) {
  StepUpFixture f;
  mcp::ServiceError remote{mcp::ServiceError::Kind::Remote};
  remote.remote = mcp::ErrorData{-32000, "boom", {}};
  f.first->call_answer = std::unexpected(remote);
  auto client = f.make();

  EXPECT_EQ(text_of(client->call_tool({}, "t", std::nullopt, {})), "error: Mcp error: -32000: boom");
  EXPECT_EQ(f.first->calls().size(), 1u);
  EXPECT_EQ(f.sign_ins, 0);
}

TEST(OAuthStepUp, ANarrowTokenSignsInWithTheFirstChallengeAndRepeatsTheCallOnTheNewClient) {
  StepUpFixture f;
  f.first->info.emplace().instructions = "first";
  f.next->info.emplace().instructions = "second";
  // The old client refuses with a different challenge on the retry.
  std::atomic<int> attempts = 0;
  f.first->call_answer = std::unexpected(narrow_scope());
  f.first->on_call = [&](const ToolCallContext&) {
    if (++attempts == 2) f.first->call_answer = std::unexpected(narrow_scope("Bearer scope=\"other\""));
  };
  f.next->call_answer = text("done");
  auto client = f.make();

  EXPECT_EQ(text_of(client->call_tool({}, "t", std::nullopt, {})), "done");
  EXPECT_EQ(f.first->calls().size(), 2u);
  EXPECT_EQ(f.next->calls().size(), 1u);
  EXPECT_EQ(f.challenges, (std::vector<std::string>{R"(Bearer error="insufficient_scope", scope="write")"}));
  // The first connection's report stands after the swap.
  EXPECT_EQ(client->get_instructions("s", "/"), "first");
  EXPECT_EQ(client->get_info()->instructions, "first");
  // Later calls go straight to the new client.
  EXPECT_EQ(text_of(client->call_tool({}, "t", std::nullopt, {})), "done");
  EXPECT_EQ(f.sign_ins, 1);
}

TEST(OAuthStepUp, ConcurrentRefusalsLeadToOneSignIn) {
  StepUpFixture f;
  f.first->call_answer = std::unexpected(refused(mcp::StreamableHttpError::Kind::AuthorizationRequired, "Bearer"));
  f.next->call_answer = text("ok");
  f.sign_in_takes = 100ms;
  auto client = f.make();

  std::vector<std::string> answers(8);
  std::vector<std::thread> callers;
  for (auto& answer : answers)
    callers.emplace_back([&] { answer = text_of(client->call_tool({}, "t", std::nullopt, {})); });
  for (auto& t : callers) t.join();

  EXPECT_EQ(answers, std::vector<std::string>(8, "ok"));
  EXPECT_EQ(f.sign_ins, 1);
  EXPECT_EQ(f.connects, 1);
}

TEST(OAuthStepUp, AFailedStepUpEndsTheCallWithAnInternalErrorAndKeepsTheOldClient) {
  struct Case {
    std::optional<std::string> sign_in_failure, connect_failure;
    const char* expected;
  };
  const Case cases[] = {
      {"user went away", std::nullopt, "error: Mcp error: -32603: step-up authorization failed: user went away"},
      {std::nullopt, "no route",
       "error: Mcp error: -32603: reconnect after step-up authorization failed: failed to initialize MCP client: "
       "transport error: no route"},
  };
  for (const auto& c : cases) {
    StepUpFixture f;
    f.first->call_answer = std::unexpected(narrow_scope());
    f.sign_in_failure = c.sign_in_failure;
    f.connect_failure = c.connect_failure;
    auto client = f.make();

    EXPECT_EQ(text_of(client->call_tool({}, "t", std::nullopt, {})), c.expected);
    // The next call starts over on the old client.
    EXPECT_EQ(text_of(client->call_tool({}, "t", std::nullopt, {})), c.expected);
    EXPECT_EQ(f.sign_ins, 2);
    EXPECT_EQ(f.first->calls().size(), 4u);
    EXPECT_TRUE(f.next->calls().empty());
  }
}

TEST(OAuthStepUp, ARefusalAfterTheStepUpIsReturnedWithoutAnotherSignIn) {
  StepUpFixture f;
  f.first->call_answer = std::unexpected(narrow_scope());
  f.next->call_answer = std::unexpected(narrow_scope("Bearer scope=\"more\""));
  auto client = f.make();

  auto r = client->call_tool({}, "t", std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(auth_challenge_from_service_error(r.error()), "Bearer scope=\"more\"");
  EXPECT_EQ(f.sign_ins, 1);
  EXPECT_EQ(f.next->calls().size(), 1u);
}

TEST(OAuthStepUp, WaitingForAnotherCallsStepUpCanBeCancelled) {
  StepUpFixture f;
  f.first->call_answer = std::unexpected(narrow_scope());
  f.next->call_answer = text("ok");
  f.sign_in_takes = 500ms;
  auto client = f.make();
  std::thread stepping([&] { EXPECT_EQ(text_of(client->call_tool({}, "t", std::nullopt, {})), "ok"); });
  while (f.sign_ins == 0) std::this_thread::sleep_for(1ms);

  base::CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = client->call_tool({}, "t", std::nullopt, token);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 400ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, mcp::ServiceError::Kind::Cancelled);
  canceller.join();
  stepping.join();
  EXPECT_EQ(f.sign_ins, 1);
}

std::optional<mcp::ServerNotification> next_of(base::Receiver<mcp::ServerNotification>& rx) {
  auto got = rx.recv({}, base::deadline_after(5s));
  if (!got) return std::nullopt;
  return *got;
}

mcp::ServerNotification progress(int n) { return {"notifications/progress", base::Json{{"n", n}}}; }

TEST(OAuthStepUp, SubscribersKeepTheirStreamAcrossASwap) {
  StepUpFixture f;
  f.first->hold_subscriptions = true;
  f.next->hold_subscriptions = true;
  f.first->call_answer = std::unexpected(narrow_scope());
  f.next->call_answer = text("ok");
  auto client = f.make();
  auto rx = client->subscribe();

  f.first->notify(progress(1));
  EXPECT_EQ(next_of(rx), progress(1));
  EXPECT_EQ(text_of(client->call_tool({}, "t", std::nullopt, {})), "ok");
  f.next->notify(progress(2));
  EXPECT_EQ(next_of(rx), progress(2));
}

TEST(OAuthStepUp, ASubscriberThatStopsReadingIsDroppedAfterItsQueueFills) {
  StepUpFixture f;
  f.first->hold_subscriptions = true;
  auto client = f.make();
  auto idle = client->subscribe();
  auto reader = client->subscribe();

  for (int n = 0; n < static_cast<int>(kStepUpSubscriberCapacity) + 5; ++n) {
    f.first->notify(progress(n));
    ASSERT_EQ(next_of(reader), progress(n));
  }
  for (int n = 0; n < static_cast<int>(kStepUpSubscriberCapacity); ++n) EXPECT_EQ(idle.try_recv(), progress(n));
  EXPECT_EQ(idle.try_recv(), std::unexpected(base::TryError::Closed));
  f.first->end_subscriptions();
}

}  // namespace
}  // namespace nuvex::agents::extension_manager::streamable_http
