#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/turn/session_metrics.hpp"
#include "persist_fixture.hpp"
#include "providers/declarative/custom_providers.hpp"

namespace nuvex::turn::testing_support {
namespace {

using conversation::CostSource;
using conversation::ProviderUsage;
using conversation::Usage;

ProviderUsage usage_of(std::optional<std::int32_t> input, std::optional<std::int32_t> output,
                       std::optional<std::int32_t> total, std::optional<double> cost = std::nullopt) {
  ProviderUsage u("model-a", Usage{.input_tokens = input,
                                   .output_tokens = output,
                                   .total_tokens = total,
                                   .cache_read_input_tokens = std::nullopt,
                                   .cache_write_input_tokens = std::nullopt});
  u.cost = cost;
  return u;
}

class SessionMetricsTest : public PersistTest {
 protected:
  ProviderUsage record(const std::string& id, const ProviderUsage& usage,
                       std::optional<std::string> schedule = std::nullopt,
                       std::optional<std::int32_t> compaction = std::nullopt) {
    auto done = turn::update_session_metrics(*agent, id, schedule, usage, compaction);
    EXPECT_TRUE(done) << done.error().full_message();
    return done ? *done : ProviderUsage{};
  }

  // "current in/out/total/cr/cw accumulated in/out/total/cr/cw cost schedule".
  std::string session_row(const std::string& id) {
    auto out = rows(fmt::format(
        "SELECT 'current', input_tokens, output_tokens, total_tokens, cache_read_tokens, cache_write_tokens, "
        "'accumulated', accumulated_input_tokens, accumulated_output_tokens, accumulated_total_tokens, "
        "accumulated_cache_read_tokens, accumulated_cache_write_tokens, accumulated_cost, schedule_id "
        "FROM sessions WHERE id = '{}'",
        id));
    return out.empty() ? "<none>" : out[0];
  }

  // "model|in|out|total|cr|cw|cost|source|compaction", oldest first.
  std::vector<std::string> ledger(const std::string& id) {
    return rows(fmt::format(
        "SELECT model, input_tokens, output_tokens, total_tokens, cache_read_tokens, cache_write_tokens, cost, "
        "cost_source, is_compaction FROM usage_ledger WHERE session_id = '{}' ORDER BY id",
        id));
  }
};

TEST_F(SessionMetricsTest, EachCallAddsOneLedgerRowAndMovesTheSessionTotals) {
  auto s = new_session();
  auto first = usage_of(100, 20, 120);
  first.usage.cache_read_input_tokens = 30;
  first.usage.cache_write_input_tokens = 4;
  record(s.id, first);
  record(s.id, usage_of(10, 5, 15));

  EXPECT_EQ(ledger(s.id), (std::vector<std::string>{"model-a|100|20|120|30|4|-|-|0", "model-a|10|5|15|-|-|-|-|0"}));
  EXPECT_EQ(session_row(s.id), "current|10|5|15|-|-|accumulated|110|25|135|30|4|-|-");
  EXPECT_EQ(rows(fmt::format("SELECT COUNT(*) FROM usage_ledger WHERE session_id = '{}' AND created_timestamp "
                             "BETWEEN unixepoch() - 60 AND unixepoch() + 60",
                             s.id)),
            std::vector<std::string>{"2"});
}

TEST_F(SessionMetricsTest, ARecordingWithoutAScheduleKeepsTheSessionsSchedule) {
  auto s = new_session();
  record(s.id, usage_of(1, 1, 2), "nightly");
  EXPECT_EQ(session_row(s.id), "current|1|1|2|-|-|accumulated|1|1|2|0|0|-|nightly");

  // An unscheduled call (a compaction, a follow-up turn) must not unmark it.
  record(s.id, usage_of(1, 1, 2));
  record(s.id, usage_of(1, 1, 2), std::nullopt, 40);
  EXPECT_EQ(session_row(s.id), "current|40|-|40|-|-|accumulated|3|3|6|0|0|-|nightly");

  record(s.id, usage_of(1, 1, 2), "weekly");
  EXPECT_EQ(session_row(s.id), "current|1|1|2|-|-|accumulated|4|4|8|0|0|-|weekly");
}

TEST_F(SessionMetricsTest, ProviderReportedCostIsUsedAsItIs) {
  auto s = new_session();
  ASSERT_TRUE(sessions->update(s.id).provider_name("scripted").apply({}));

  auto free = record(s.id, usage_of(1, 1, 2, 0.0));
  EXPECT_EQ(free.cost, 0.0);
  EXPECT_EQ(free.cost_source, CostSource::ProviderReported);
  EXPECT_EQ(rows(fmt::format("SELECT accumulated_cost FROM sessions WHERE id = '{}'", s.id)),
            std::vector<std::string>{"0.0"});

  auto paid = record(s.id, usage_of(1, 1, 2, 0.25));
  EXPECT_EQ(paid.cost, 0.25);
  EXPECT_EQ(paid.usage, usage_of(1, 1, 2).usage);
  EXPECT_EQ(ledger(s.id).back(), "model-a|1|1|2|-|-|0.25|provider_reported|0");
  EXPECT_EQ(rows(fmt::format("SELECT accumulated_cost FROM sessions WHERE id = '{}'", s.id)),
            std::vector<std::string>{"0.25"});
}

TEST_F(SessionMetricsTest, WithoutAReportedCostOrAPriceThereIsNoCost) {
  struct Case {
    const char* name;
    std::optional<std::string> provider_name;
  };
  for (const auto& c : {Case{"no provider name", std::nullopt}, Case{"provider without prices", "scripted"}}) {
    SCOPED_TRACE(c.name);
    auto s = new_session();
    if (c.provider_name) {
      ASSERT_TRUE(sessions->update(s.id).provider_name(*c.provider_name).apply({}));
    }
    auto priced = record(s.id, usage_of(1000, 1000, 2000));
    EXPECT_EQ(priced.cost, std::nullopt);
    EXPECT_EQ(priced.cost_source, std::nullopt);
    EXPECT_EQ(ledger(s.id).back(), "model-a|1000|1000|2000|-|-|-|-|0");
    EXPECT_EQ(rows(fmt::format("SELECT accumulated_cost FROM sessions WHERE id = '{}'", s.id)),
              std::vector<std::string>{"-"});
  }
}

TEST_F(SessionMetricsTest, AUsageWithoutCountsClearsTheCurrentCountsOnly) {
  auto s = new_session();
  record(s.id, usage_of(10, 5, 15, 0.5));
  record(s.id, usage_of(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(session_row(s.id), "current|-|-|-|-|-|accumulated|10|5|15|0|0|0.5|-");
  EXPECT_EQ(ledger(s.id).back(), "model-a|-|-|-|-|-|-|-|0");
}

TEST_F(SessionMetricsTest, ACompactionRecordingSetsTheKeptSizeAsCurrentAndBooksItsOwnUsage) {
  auto s = new_session();
  record(s.id, usage_of(1000, 100, 1100));
  auto returned = record(s.id, usage_of(500, 40, 540), std::nullopt, 300);
  EXPECT_EQ(returned.usage, usage_of(500, 40, 540).usage);
  EXPECT_EQ(session_row(s.id), "current|300|-|300|-|-|accumulated|1500|140|1640|0|0|-|-");
  EXPECT_EQ(ledger(s.id).back(), "model-a|500|40|540|-|-|-|-|1");
}

TEST_F(SessionMetricsTest, OlderTotalsAreCarriedForwardOnce) {
  auto s = new_session();
  exec(
      fmt::format("UPDATE sessions SET accumulated_input_tokens = 1000, accumulated_output_tokens = 200, "
                  "accumulated_total_tokens = 1200, accumulated_cost = 2.0 WHERE id = '{}'",
                  s.id));
  record(s.id, usage_of(10, 5, 15));
  record(s.id, usage_of(1, 1, 2));
  EXPECT_EQ(ledger(s.id), (std::vector<std::string>{"-|1000|200|1200|0|0|2.0|carried_forward|0",
                                                    "model-a|10|5|15|-|-|-|-|0", "model-a|1|1|2|-|-|-|-|0"}));
}

TEST_F(SessionMetricsTest, AnUnknownSessionOrAFailedStoreRecordsNothing) {
  EXPECT_FALSE(turn::update_session_metrics(*agent, "20990101_1", std::nullopt, usage_of(1, 1, 2), std::nullopt));
  auto s = new_session();
  EXPECT_FALSE(turn::update_session_metrics(*agent, s.id, "nightly", usage_of(1, 1, 2), std::nullopt, cancelled()));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM usage_ledger"), std::vector<std::string>{"0"});
  EXPECT_EQ(session_row(s.id), "current|-|-|-|-|-|accumulated|-|-|-|-|-|-|-");
}

TEST_F(SessionMetricsTest, ACustomProviderFilesCostsPriceACallItReportsNoCostFor) {
  const auto dir = providers::declarative::custom_providers_dir();
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "velmora.json") << R"({"name": "velmora", "engine": "openai", "display_name": "Velmora",
      "base_url": "http://127.0.0.1:9/v1", "models": [{"name": "model-a", "context_limit": 1000,
      "input_token_cost": 0.000003, "output_token_cost": 0.000015}]})";
  auto s = new_session();
  ASSERT_TRUE(sessions->update(s.id).provider_name("velmora").apply({}));
  auto priced = record(s.id, usage_of(1000, 100, 1100));
  ASSERT_TRUE(priced.cost);
  EXPECT_DOUBLE_EQ(*priced.cost, 0.0045);
  EXPECT_EQ(priced.cost_source, CostSource::Estimated);
  EXPECT_EQ(ledger(s.id).back(), "model-a|1000|100|1100|-|-|0.0045|estimated|0");
}

}  // namespace
}  // namespace nuvex::turn::testing_support
