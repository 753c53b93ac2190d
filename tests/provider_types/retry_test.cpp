#include "provider_types/retry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "provider_types/diagnostics.hpp"
#include "provider_types/retry_wait.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_provider.hpp"

namespace nuvex::provider_types {
namespace {

using fakes::ScriptedProvider;
using nuvex::testing::ScopedEnv;

using namespace std::chrono_literals;
using base::log::Level;
using Outcome = std::expected<int, ProviderError>;


// Answers the scripted outcomes in order, the last one for ever after.
struct Script {
  std::deque<Outcome> outcomes;
  int attempts = 0;

  Outcome operator()() {
    ++attempts;
    Outcome next = outcomes.front();
    if (outcomes.size() > 1) outcomes.pop_front();
    return next;
  }
};

Outcome fail(ProviderError e) { return std::unexpected(std::move(e)); }

std::vector<std::string> lines_at(const base::log::Capture& capture, Level level) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == level) out.push_back(r.message);
  return out;
}

std::size_t count_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::ranges::count_if(lines, [&](const std::string& l) { return l.starts_with(prefix); });
}

TEST(ProviderRetry, RetriesRetryableErrorsUntilSuccessAndLogsEachRetry) {
  ScriptedProvider provider;
  Script script{{fail(ProviderError::server_error("bad gateway")), fail(ProviderError::network_error("reset")), 7}};
  base::log::Capture capture;

  auto result = ProviderRetry::with_retry(provider, std::ref(script), {});

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
  EXPECT_EQ(script.attempts, 3);
  EXPECT_EQ(lines_at(capture, Level::Warn),
            (std::vector<std::string>{R"(Request failed, retrying (1/3): ServerError("bad gateway"))",
                                      R"(Request failed, retrying (2/3): NetworkError("reset"))"}));
  const auto info = lines_at(capture, Level::Info);
  EXPECT_EQ(count_starting(info, "Backing off for "), 2u);
  for (const auto& line : info) EXPECT_TRUE(line.ends_with(" before retry")) << line;
}

TEST(ProviderRetry, ReturnsTheLastErrorOnceRetriesAreSpent) {
  ScriptedProvider provider;
  Script script{{fail(ProviderError::server_error("1")), fail(ProviderError::server_error("2")),
                 fail(ProviderError::server_error("3"))}};

  auto result = ProviderRetry::with_retry_config(provider, std::ref(script), ScriptedProvider::fast_policy(2), {});

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ProviderError::server_error("3"));
  EXPECT_EQ(script.attempts, 3);
}

TEST(ProviderRetry, ReturnsAtOnceWhatIsNotWorthRetrying) {
  const std::vector<ProviderError> errors = {
      ProviderError::context_length_exceeded("too long"),
      ProviderError::request_failed("x: Reasoning is mandatory for this endpoint"),
      ProviderError::credits_exhausted("empty"),
  };
  for (const auto& error : errors) {
    ScriptedProvider provider;
    Script script{{fail(error), 1}};
    base::log::Capture capture;

    auto result = ProviderRetry::with_retry(provider, std::ref(script), {});

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), error);
    EXPECT_EQ(script.attempts, 1);
    EXPECT_TRUE(capture.records().empty()) << error.debug();
  }
}

TEST(ProviderRetry, WithoutRetriesARetryableErrorEndsTheFirstAttempt) {
  ScriptedProvider provider;
  provider.policy = ScriptedProvider::fast_policy(0);
  Script script{{fail(ProviderError::rate_limit_exceeded("slow", 1ms)), 1}};
  base::log::Capture capture;

  auto result = ProviderRetry::with_retry(provider, std::ref(script), {});

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ProviderError::Kind::RateLimitExceeded);
  EXPECT_EQ(script.attempts, 1);
  EXPECT_TRUE(capture.records().empty());
}

TEST(ProviderRetry, WaitsTheDelayARateLimitNames) {
  ScriptedProvider provider;
  // An exponential wait, and the policy's cap on it, would be 1 ms; the
  // server asks for 50.
  Script script{{fail(ProviderError::rate_limit_exceeded("slow down", 50ms)), 1}};
  base::log::Capture capture;

  const auto start = std::chrono::steady_clock::now();
  auto result = ProviderRetry::with_retry(provider, std::ref(script), {});
  const auto elapsed = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(script.attempts, 2);
  EXPECT_GE(elapsed, 50ms);
  // Outside a diagnosed operation the named delay is used as it is.
  EXPECT_EQ(lines_at(capture, Level::Info), std::vector<std::string>{"Backing off for 50ms before retry"});
}

TEST(ProviderRetry, RefreshesCredentialsOnceAfterAnAuthenticationError) {
  ScriptedProvider provider;
  provider.policy = ScriptedProvider::fast_policy(0);  // the attempt after a refresh is not a retry
  provider.refresh_result = std::expected<void, ProviderError>();
  Script script{{fail(ProviderError::authentication("expired")), 5}};
  base::log::Capture capture;

  auto result = ProviderRetry::with_retry(provider, std::ref(script), {});

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 5);
  EXPECT_EQ(script.attempts, 2);
  EXPECT_EQ(provider.refreshes, 1);
  EXPECT_EQ(lines_at(capture, Level::Warn),
            std::vector<std::string>{R"(Credentials refreshed after auth error, retrying: Authentication("expired"))"});
}

TEST(ProviderRetry, ASecondAuthenticationErrorAfterTheRefreshIsReturned) {
  ScriptedProvider provider;
  provider.refresh_result = std::expected<void, ProviderError>();
  Script script{{fail(ProviderError::authentication("first")), fail(ProviderError::authentication("second")), 1}};

  auto result = ProviderRetry::with_retry(provider, std::ref(script), {});

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ProviderError::authentication("second"));
  EXPECT_EQ(script.attempts, 2);
  EXPECT_EQ(provider.refreshes, 1);
}

TEST(ProviderRetry, TheDefaultRefreshFailsAndTheOriginalErrorIsReturned) {
  ScriptedProvider provider;
  Script script{{fail(ProviderError::authentication("bad key")), 1}};
  base::log::Capture capture;

  auto result = ProviderRetry::with_retry(provider, std::ref(script), {});

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ProviderError::authentication("bad key"));
  EXPECT_EQ(script.attempts, 1);
  EXPECT_EQ(provider.refreshes, 1);
  EXPECT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(lines_at(capture, Level::Warn),
            std::vector<std::string>{"Credential refresh failed, returning original auth error: "
                                     R"(NotImplemented("credential refresh not supported by this provider"))"});
}

TEST(ProviderRetry, SkipsBackOffOnlyWhenTheSwitchIsExactlyTrue) {
  struct Case {
    const char* value;
    bool skips;
  };
  for (const Case& c : {Case{"true", true}, Case{"1", false}, Case{"TRUE", false}}) {
    ScopedEnv env("NUVEX_PROVIDER_SKIP_BACKOFF", c.value);
    ScriptedProvider provider;
    Script script{{fail(ProviderError::server_error("down"))}};
    base::log::Capture capture;

    auto result = ProviderRetry::with_retry_config(provider, std::ref(script), ScriptedProvider::fast_policy(2), {});

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(script.attempts, 3) << c.value;  // skipped waits still count as retries
    const auto info = lines_at(capture, Level::Info);
    EXPECT_EQ(count_starting(info, "Skipping backoff due to NUVEX_PROVIDER_SKIP_BACKOFF"), c.skips ? 2u : 0u)
        << c.value;
    EXPECT_EQ(count_starting(info, "Backing off for "), c.skips ? 0u : 2u) << c.value;
  }
}

TEST(ProviderRetry, CancellationDuringALongBackOffReturnsTheErrorAtOnce) {
  ScriptedProvider provider;
  CancellationToken token;
  std::atomic<bool> first_attempt_done{false};
  auto op = [&]() -> Outcome {
    first_attempt_done = true;
    return fail(ProviderError::rate_limit_exceeded("wait a minute", 60s));
  };
  std::thread canceller([&] {
    while (!first_attempt_done) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });

  const auto start = std::chrono::steady_clock::now();
  auto result = ProviderRetry::with_retry(provider, op, token);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "wait a minute");
  EXPECT_LT(elapsed, 10s);
}

TEST(ProviderRetry, AWaitLongerThanFiveSecondsIsToldToTheListenerJustBeforeIt) {
  retry::RetryConfig long_backoff;  // 10 s, jittered: 8 to 12 s
  long_backoff.initial_retry_interval_ms = 10000;
  // Its back-off, and the cap on it, is 1 ms; a server's delay is no back-off.
  const retry::RetryConfig quick = ScriptedProvider::fast_policy(3);
  struct Case {
    const char* name;
    ProviderError error;
    retry::RetryConfig config;
    const char* skip_backoff;  // NUVEX_PROVIDER_SKIP_BACKOFF
    bool told;
  };
  const std::vector<Case> cases = {
      {"the provider's own delay", ProviderError::rate_limit_exceeded("slow down", 6s), quick, nullptr, true},
      {"a delay of hours", ProviderError::rate_limit_exceeded("slow down", 27h), quick, nullptr, true},
      {"a long back-off of the policy", ProviderError::server_error("busy"), long_backoff, nullptr, true},
      {"a short delay", ProviderError::rate_limit_exceeded("slow down", 5ms), quick, nullptr, false},
      {"no wait at all", ProviderError::rate_limit_exceeded("slow down", 6s), quick, "true", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv skip("NUVEX_PROVIDER_SKIP_BACKOFF", c.skip_backoff);
    ScriptedProvider provider;
    Script script{{fail(c.error), 1}};
    CancellationToken token;
    std::vector<RetryWait> told;
    // The listener ends the wait it hears of, so the test need not sit it out.
    auto result = with_retry_wait_listener(
        [&](const RetryWait& wait) {
          told.push_back(wait);
          token.cancel();
        },
        [&] { return ProviderRetry::with_retry_config(provider, std::ref(script), c.config, token); });

    if (!c.told) {
      EXPECT_TRUE(told.empty());
      EXPECT_EQ(result, Outcome(1));
      continue;
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].attempt, 1u);
    EXPECT_EQ(told[0].max_retries, 3u);
    if (c.error.kind() == ProviderError::Kind::RateLimitExceeded) {
      // Waited and told as asked.
      EXPECT_EQ(told[0].asked, c.error.retry_delay());
      EXPECT_EQ(told[0].delay, c.error.retry_delay());
    } else {
      EXPECT_EQ(told[0].asked, std::nullopt);
      EXPECT_GE(told[0].delay, 8s);
      EXPECT_LE(told[0].delay, 12s);
    }
    // The wait it was told of was the one cut short.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(script.attempts, 1);
  }
}

// A retry after the provider went quiet is told however short its wait:
// the user has sat through the silence already. Other short waits are not.
TEST(ProviderRetry, EveryRetryAfterASilenceIsToldWithTheSilenceAndTheAttemptsLeft) {
  const ProviderError quiet = ProviderError::network_error("nothing came").with_silence(3s);
  struct Case {
    const char* name;
    const char* skip_backoff;  // NUVEX_PROVIDER_SKIP_BACKOFF
  };
  for (const Case& c : {Case{"with the policy's back-off", nullptr}, Case{"without a back-off", "true"}}) {
    SCOPED_TRACE(c.name);
    ScopedEnv skip("NUVEX_PROVIDER_SKIP_BACKOFF", c.skip_backoff);
    ScriptedProvider provider;
    Script script{{fail(quiet), fail(ProviderError::server_error("busy")), fail(quiet), 7}};
    std::vector<RetryWait> told;

    auto result = with_retry_wait_listener([&](const RetryWait& wait) { told.push_back(wait); }, [&] {
      return ProviderRetry::with_retry_config(provider, std::ref(script), ScriptedProvider::fast_policy(3), {});
    });

    ASSERT_EQ(result, Outcome(7));
    // The second retry followed a server error, not a silence.
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].attempt, 1u);
    EXPECT_EQ(told[1].attempt, 3u);
    for (const RetryWait& wait : told) {
      EXPECT_EQ(wait.max_retries, 3u);
      EXPECT_EQ(wait.silent_for, std::optional(3s));
      EXPECT_EQ(wait.asked, std::nullopt);
      EXPECT_LE(wait.delay, 1ms);
    }
  }
}

TEST(RetryWaitNotice, SaysWhoAskedForTheWaitHowLongAndWhichAttemptFollows) {
  struct Case {
    RetryWait wait;
    const char* notice;
  };
  const std::vector<Case> cases = {
      {{3600s, 1, 3, 3600s}, "The provider asked to wait 1h before retrying (attempt 1 of 3)…"},
      {{6s, 2, 3, 6s}, "The provider asked to wait 6s before retrying (attempt 2 of 3)…"},
      // Part of a second is a whole one more: the wait is never understated.
      {{5001ms, 1, 3, 5001ms}, "The provider asked to wait 6s before retrying (attempt 1 of 3)…"},
      // The spread a diagnosed operation adds is no part of what was asked.
      {{37249ms, 1, 3, 37s}, "The provider asked to wait 37s before retrying (attempt 1 of 3)…"},
      {{90s, 1, 5, 90s}, "The provider asked to wait 1m 30s before retrying (attempt 1 of 5)…"},
      {{3661s, 3, 3, 3661s}, "The provider asked to wait 1h 1m 1s before retrying (attempt 3 of 3)…"},
      {{7200s + 300s, 1, 3, 7200s + 300s}, "The provider asked to wait 2h 5m before retrying (attempt 1 of 3)…"},
      // Cut short where a person watches: both the ask and the wait.
      {{30s, 1, 3, 3600s}, "The provider asked to wait 1h; trying again in 30s (attempt 1 of 3)…"},
      {{8400ms, 2, 3}, "Waiting 9s before retrying (attempt 2 of 3)…"},
      // After a silence, counted as every other wait is, so one call never shows two numberings.
      {{1s, 1, 3, std::nullopt, 3s}, "The provider sent nothing for 3s; trying again (attempt 1 of 3)…"},
      {{0s, 6, 6, std::nullopt, 600s}, "The provider sent nothing for 10m; trying again (attempt 6 of 6)…"},
      {{8400ms, 2, 6, std::nullopt, 600s}, "The provider sent nothing for 10m; waiting 9s before trying again (attempt 2 of 6)…"},
  };
  for (const Case& c : cases) EXPECT_EQ(retry_wait_notice(c.wait), c.notice);
}

TEST(ProviderRetry, OperationsWithoutAValueAreRetriedToo) {
  ScriptedProvider provider;
  int attempts = 0;
  auto op = [&]() -> std::expected<void, ProviderError> {
    if (++attempts == 1) return std::unexpected(ProviderError::network_error("reset"));
    return {};
  };

  auto result = ProviderRetry::with_retry(provider, op, {});

  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(attempts, 2);
}

TEST(ProviderRetry, RunsAsOneDiagnosedOperationOfTheHostsProvider) {
  ScopedEnv desktop("VELMORA_VODEVER_ONLY", "1");
  // Inside a diagnosed operation the switch does not apply.
  ScopedEnv skip("NUVEX_PROVIDER_SKIP_BACKOFF", "true");
  ScriptedProvider provider("custom_velmora");
  std::vector<std::uint64_t> attempts_seen;
  std::set<std::string> operation_ids;
  auto op = [&]() -> Outcome {
    auto meta = diagnostics::native::metadata();
    if (!meta) return 0;
    attempts_seen.push_back(meta->attempt);
    operation_ids.insert(meta->operation_id);
    if (attempts_seen.size() < 3) return fail(ProviderError::server_error("busy"));
    return 1;
  };
  base::log::Capture capture;

  auto result = ProviderRetry::with_retry(provider, op, {});

  ASSERT_EQ(result, Outcome(1));
  EXPECT_EQ(attempts_seen, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(operation_ids.size(), 1u);
  EXPECT_EQ(count_starting(lines_at(capture, Level::Info), "Backing off for "), 2u);
  EXPECT_FALSE(diagnostics::native::metadata().has_value());  // the operation ended with the loop
}

// A delay the server named during the attempt (its Retry-After, noted by the
// HTTP client) replaces the computed one whole, however far past the
// policy's cap on its own back-off, and is told as the server's.
TEST(ProviderRetry, AServerDelayNotedDuringTheAttemptIsWaitedWholeAndToldAsAsked) {
  ScopedEnv desktop("VELMORA_VODEVER_ONLY", "1");
  ScriptedProvider provider("custom_velmora");
  provider.policy.max_retry_interval_ms = 6000;
  auto op = [&]() -> Outcome {
    diagnostics::native::note_retry_after(std::chrono::milliseconds(600s));
    return fail(ProviderError::server_error("busy"));
  };
  CancellationToken token;
  std::vector<RetryWait> told;
  auto result = with_retry_wait_listener(
      [&](const RetryWait& wait) {
        told.push_back(wait);
        token.cancel();
      },
      [&] { return ProviderRetry::with_retry(provider, op, token); });
  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(told.size(), 1u);
  // With the operation's spread of under a quarter second.
  EXPECT_GE(told[0].delay, 600s);
  EXPECT_LT(told[0].delay, 600250ms);
  EXPECT_EQ(told[0].asked, std::optional<std::chrono::milliseconds>(600s));
  EXPECT_EQ(retry_wait_notice(told[0]), "The provider asked to wait 10m before retrying (attempt 1 of 3)…");
}

}  // namespace
}  // namespace nuvex::provider_types
