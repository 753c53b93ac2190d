#include "provider_types/diagnostics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/scripted_provider.hpp"
#include "provider_types/retry.hpp"

namespace nuvex::provider_types::diagnostics::native {
namespace {

using namespace std::chrono_literals;
using base::Json;

// The desktop host's bridge: records every POST it gets, whatever the path.
class FakeBridge {
 public:
  struct Request {
    std::string path;
    std::string authorization;
    Json body;
  };

  FakeBridge()
      : server_([this](httplib::Server& s, const base::CancellationToken&) {
          s.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            auto body = base::parse_json(req.body);
            {
              std::lock_guard lk(mu_);
              received_.push_back({req.path, req.get_header_value("Authorization"), body ? *body : Json("<not JSON>")});
            }
            cv_.notify_all();
            res.status = 204;
          });
        }) {}

  std::string origin() const { return server_.origin(); }
  int port() const { return server_.port(); }

  // Waits (generously) until at least `n` requests arrived and returns all so far.
  std::vector<Request> wait_for(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 30s, [&] { return received_.size() >= n; });
    return received_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> received_;
  fakes::LoopbackServer server_;
};

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELMORA_VODEVER_ONLY", "1", 1);
    ::setenv("VELMORA_BRIDGE_URL", bridge_.origin().c_str(), 1);
    ::setenv("VELMORA_BRIDGE_TOKEN", "bridge-secret", 1);
  }
  void TearDown() override {
    ::unsetenv("VELMORA_VODEVER_ONLY");
    ::unsetenv("VELMORA_BRIDGE_URL");
    ::unsetenv("VELMORA_BRIDGE_TOKEN");
  }

  // Starts one attempt of a fresh operation and returns the operation's id.
  static std::string start_operation() {
    return scope("custom_velmora", [] {
      begin_attempt();
      return metadata()->operation_id;
    });
  }

  // Nothing can prove that an event never comes; instead correctly
  // configured operations are started afterwards, one after the other, and
  // once their events arrived they must be the only ones the bridge saw. A
  // stray event sent earlier has had that long to land.
  void expect_only_markers_arrive() {
    ::setenv("VELMORA_VODEVER_ONLY", "1", 1);
    ::setenv("VELMORA_BRIDGE_URL", bridge_.origin().c_str(), 1);
    ::setenv("VELMORA_BRIDGE_TOKEN", "bridge-secret", 1);
    std::set<std::string> markers;
    for (std::size_t i = 1; i <= 3; ++i) {
      markers.insert(start_operation());
      ASSERT_GE(bridge_.wait_for(i).size(), i);
    }
    for (const auto& r : bridge_.wait_for(markers.size())) {
      EXPECT_TRUE(markers.contains(r.body.value("operation_id", ""))) << r.body.dump();
    }
  }

  FakeBridge bridge_;
};

TEST_F(DiagnosticsTest, AttemptEventCarriesTheKeysInOrderAndTheBearerToken) {
  std::string id;
  scope("custom_velmora", [&] {
    id = metadata()->operation_id;
    EXPECT_EQ(metadata()->attempt, 0u);
    begin_attempt();
    EXPECT_EQ(metadata()->attempt, 1u);
  });
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');

  const auto got = bridge_.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/diagnostics/engine-event");
  EXPECT_EQ(got[0].authorization, "Bearer bridge-secret");

  const Json& e = got[0].body;
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "operation_id", "attempt", "operation", "delay_ms", "reason",
                                            "remaining_budget_ms"}));
  EXPECT_EQ(e["event"], "attempt_started");
  EXPECT_EQ(e["operation_id"], id);
  EXPECT_EQ(e["attempt"], 1);
  EXPECT_EQ(e["operation"], "chat");
  EXPECT_EQ(e["delay_ms"], 0);
  EXPECT_EQ(e["reason"], "unknown");
  ASSERT_TRUE(e["remaining_budget_ms"].is_number_integer());
  EXPECT_GT(e["remaining_budget_ms"].get<std::int64_t>(), 0);
  EXPECT_LE(e["remaining_budget_ms"].get<std::int64_t>(), 1230000);
}

TEST_F(DiagnosticsTest, RetryReasonsAreMappedToTheBridgeVocabulary) {
  const std::map<std::string, std::string> mapping = {
      {"auth", "authentication"}, {"server", "server_error"}, {"network", "network"},
      {"rate_limit", "rate_limit"}, {"timeout", "unknown"},   {"", "unknown"},
  };
  std::map<std::string, std::string> expected_by_operation;
  for (const auto& [label, reason] : mapping) {
    scope("custom_velmora", [&] {
      begin_attempt();
      const auto delay = retry_delay(1000ms, label);
      ASSERT_TRUE(delay.has_value());
      EXPECT_GE(*delay, 1000ms);
      EXPECT_LT(*delay, 1250ms);
      expected_by_operation[metadata()->operation_id] = reason;
    });
    // One operation at a time, so that a busy machine does not stretch a
    // delivery past its 500 ms window.
    bridge_.wait_for(2 * expected_by_operation.size());
  }

  const auto got = bridge_.wait_for(2 * mapping.size());
  ASSERT_EQ(got.size(), 2 * mapping.size());
  std::size_t retries = 0;
  for (const auto& r : got) {
    if (r.body["event"] != "retry_scheduled") continue;
    ++retries;
    EXPECT_EQ(r.body["attempt"], 1);
    EXPECT_EQ(r.body["reason"], expected_by_operation.at(r.body["operation_id"].get<std::string>()));
    EXPECT_GE(r.body["delay_ms"].get<std::int64_t>(), 1000);
    EXPECT_LT(r.body["delay_ms"].get<std::int64_t>(), 1250);
  }
  EXPECT_EQ(retries, mapping.size());
}

TEST_F(DiagnosticsTest, ServerNamedDelayReplacesTheComputedOneUntilTheNextAttempt) {
  ::unsetenv("VELMORA_BRIDGE_URL");
  scope("custom_velmora", [] {
    begin_attempt();
    note_retry_after(5s);
    auto d = retry_delay(100ms, "rate_limit");
    ASSERT_TRUE(d.has_value());
    EXPECT_GE(*d, 5000ms);
    EXPECT_LT(*d, 5250ms);

    note_retry_after(std::nullopt);
    d = retry_delay(100ms, "rate_limit");
    ASSERT_TRUE(d.has_value());
    EXPECT_LT(*d, 350ms);

    note_retry_after(5s);
    begin_attempt();
    d = retry_delay(100ms, "rate_limit");
    ASSERT_TRUE(d.has_value());
    EXPECT_LT(*d, 350ms);
  });
}

TEST_F(DiagnosticsTest, JitterStaysBelow250AndVaries) {
  ::unsetenv("VELMORA_BRIDGE_URL");
  scope("custom_velmora", [] {
    std::set<std::int64_t> seen;
    for (int i = 0; i < 200; ++i) {
      const auto d = retry_delay(0ms, "network");
      ASSERT_TRUE(d.has_value());
      EXPECT_GE(d->count(), 0);
      EXPECT_LT(d->count(), 250);
      seen.insert(d->count());
    }
    EXPECT_GT(seen.size(), 1u);
  });
}

TEST_F(DiagnosticsTest, SpentBudgetGivesUpWithRequestFailed) {
  auto ctx = context_for("custom_velmora");
  ASSERT_TRUE(ctx);
  ctx->started_at -= 1200s;  // 30 s of budget left
  std::string id = ctx->operation_id;
  {
    base::TaskLocal<std::shared_ptr<Context>>::Scope s(CONTEXT, ctx);
    ASSERT_TRUE(remaining().has_value());
    EXPECT_LE(*remaining(), 30s);
    EXPECT_GT(*remaining(), 0ms);
    begin_attempt();
    note_retry_after(60s);
    EXPECT_EQ(retry_delay(1s, "rate_limit"), std::nullopt);
  }

  const auto got = bridge_.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  const auto failed = std::find_if(got.begin(), got.end(), [](const auto& r) { return r.body["event"] != "attempt_started"; });
  ASSERT_NE(failed, got.end());
  EXPECT_EQ(failed->body["event"], "request_failed");
  EXPECT_EQ(failed->body["operation_id"], id);
  EXPECT_EQ(failed->body["reason"], "budget_exhausted");
  EXPECT_EQ(failed->body["delay_ms"], 0);
  EXPECT_LE(failed->body["remaining_budget_ms"].get<std::int64_t>(), 30000);
}

TEST_F(DiagnosticsTest, LongestDelayGivesUp) {
  ::unsetenv("VELMORA_BRIDGE_URL");
  scope("custom_velmora", [] { EXPECT_EQ(retry_delay(std::chrono::milliseconds::max(), "server"), std::nullopt); });
}

TEST_F(DiagnosticsTest, RemainingBudgetFloorsAtZero) {
  auto ctx = context_for("custom_velmora");
  ASSERT_TRUE(ctx);
  ctx->started_at -= 2000s;
  base::TaskLocal<std::shared_ptr<Context>>::Scope s(CONTEXT, ctx);
  EXPECT_EQ(remaining(), 0ms);
}

TEST_F(DiagnosticsTest, NoOperationOutsideDesktopOnlyModeOrForOtherProviders) {
  struct Case {
    const char* vodever_only;  // nullptr: unset
    const char* provider;
  };
  for (const Case& c : {Case{"1", "openai"}, Case{"1", "custom_velmora2"}, Case{"1", "Custom_Velmora"},
                        Case{"true", "custom_velmora"}, Case{"1 ", "custom_velmora"}, Case{"0", "custom_velmora"},
                        Case{nullptr, "custom_velmora"}}) {
    SCOPED_TRACE(testing::Message() << (c.vodever_only ? c.vodever_only : "<unset>") << " " << c.provider);
    if (c.vodever_only) {
      ::setenv("VELMORA_VODEVER_ONLY", c.vodever_only, 1);
    } else {
      ::unsetenv("VELMORA_VODEVER_ONLY");
    }
    EXPECT_EQ(context_for(c.provider), nullptr);
    scope(c.provider, [] {
      begin_attempt();
      note_retry_after(60s);
      EXPECT_EQ(metadata(), std::nullopt);
      EXPECT_EQ(remaining(), std::nullopt);
      EXPECT_EQ(retry_delay(1234ms, "rate_limit"), 1234ms);
      emit("attempt_started", 0ms, "unknown");
    });
  }
  expect_only_markers_arrive();
}

TEST_F(DiagnosticsTest, UnacceptableBridgeSettingsSendNothing) {
  const std::string port = std::to_string(bridge_.port());
  for (const std::string& url : {
           "https://127.0.0.1:" + port,
           "ftp://127.0.0.1:" + port,
           std::string("http://127.0.0.1"),
           std::string("http://127.0.0.1/"),
           std::string("http://127.0.0.1:"),
           std::string("http://127.0.0.1:80"),
           "http://localhost:" + port,
           "http://127.0.0.2:" + port,
           "http://user:pass@127.0.0.1:" + port,
           "http://user@127.0.0.1:" + port,
           "http://:pass@127.0.0.1:" + port,
           "127.0.0.1:" + port,
           // Read by other parsers as user "127.0.0.1" at localhost: must not leak the token there.
           "http://127.0.0.1:1\\@localhost:" + port,
           "http://127.0.0.1:" + port + " /x",
           std::string(""),
       }) {
    SCOPED_TRACE(url);
    ::setenv("VELMORA_BRIDGE_URL", url.c_str(), 1);
    start_operation();
  }
  ::unsetenv("VELMORA_BRIDGE_URL");
  start_operation();
  ::setenv("VELMORA_BRIDGE_URL", bridge_.origin().c_str(), 1);
  ::unsetenv("VELMORA_BRIDGE_TOKEN");
  start_operation();

  expect_only_markers_arrive();
}

TEST_F(DiagnosticsTest, TrailingSlashesAreDroppedBeforeTheEventPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {bridge_.origin(), "/diagnostics/engine-event"},
      {bridge_.origin() + "/", "/diagnostics/engine-event"},
      {bridge_.origin() + "///", "/diagnostics/engine-event"},
      {bridge_.origin() + "/bridge//", "/bridge/diagnostics/engine-event"},
  };
  std::map<std::string, std::string> expected_path;
  for (const auto& [url, path] : cases) {
    ::setenv("VELMORA_BRIDGE_URL", url.c_str(), 1);
    expected_path[start_operation()] = path;
    bridge_.wait_for(expected_path.size());
  }
  const auto got = bridge_.wait_for(cases.size());
  ASSERT_EQ(got.size(), cases.size());
  for (const auto& r : got) EXPECT_EQ(r.path, expected_path.at(r.body["operation_id"].get<std::string>()));
}

TEST_F(DiagnosticsTest, SessionTitleLabelTravelsThroughKind) {
  scope("custom_velmora", [] {
    EXPECT_EQ(metadata()->operation, "chat");
    kind("session_title", [] {
      EXPECT_EQ(metadata()->operation, "session_title");
      begin_attempt();
    });
    EXPECT_EQ(metadata()->operation, "chat");
  });
  const auto got = bridge_.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body["operation"], "session_title");
}

// The retry the bridge hears of is the one the loop waits: a server's delay
// past the policy's cap on its own back-off is waited whole, and the event
// says that wait.
TEST_F(DiagnosticsTest, TheScheduledRetryEventIsTheWaitTheLoopTakes) {
  fakes::ScriptedProvider provider("custom_velmora");
  provider.policy.max_retry_interval_ms = 500;
  std::vector<std::chrono::steady_clock::time_point> attempts;
  auto op = [&]() -> std::expected<int, ProviderError> {
    attempts.push_back(std::chrono::steady_clock::now());
    if (attempts.size() > 1) return 1;
    note_retry_after(2s);
    return std::unexpected(ProviderError::rate_limit_exceeded("slow down", 2s));
  };
  auto result = ProviderRetry::with_retry(provider, op, {});
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(attempts.size(), 2u);
  const auto waited = attempts[1] - attempts[0];

  // Two attempts and the retry between them.
  const auto got = bridge_.wait_for(3);
  std::vector<Json> scheduled;
  for (const auto& r : got)
    if (r.body["event"] == "retry_scheduled") scheduled.push_back(r.body);
  ASSERT_EQ(scheduled.size(), 1u);
  const std::chrono::milliseconds told(scheduled[0]["delay_ms"].get<std::int64_t>());
  EXPECT_GE(told, 2s);
  EXPECT_LT(told, 2250ms);
  EXPECT_EQ(scheduled[0]["reason"], "rate_limit");
  EXPECT_GE(waited, told) << "the loop retried before the wait it told the bridge of";
}

TEST_F(DiagnosticsTest, ContextEndsWithTheScope) {
  scope("custom_velmora", [] { EXPECT_TRUE(metadata().has_value()); });
  EXPECT_EQ(metadata(), std::nullopt);
  EXPECT_EQ(remaining(), std::nullopt);
}

}  // namespace
}  // namespace nuvex::provider_types::diagnostics::native
