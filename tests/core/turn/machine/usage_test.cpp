#include "core/turn/machine/usage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/turn/persist_fixture.hpp"
#include "providers/declarative/custom_providers.hpp"

namespace nuvex::turn::machine {
namespace {

using agent_engine::ConversationEffect;
using conversation::CostSource;
using conversation::Message;
using conversation::ProviderUsage;

ProviderUsage usage_of(std::optional<double> cost, std::optional<CostSource> source = std::nullopt) {
  ProviderUsage u("model-a", conversation::Usage{1000, 100, 1100, {}, {}});
  u.cost = cost;
  u.cost_source = source;
  return u;
}

class UsageTest : public turn::testing_support::PersistTest {
 protected:
  // A provider whose file prices model-a: 0.0045 for 1000 in and 100 out.
  void priced_provider() {
    const auto dir = providers::declarative::custom_providers_dir();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "velmora.json") << R"({"name": "velmora", "engine": "openai", "display_name": "Velmora",
        "base_url": "http://127.0.0.1:9/v1", "models": [{"name": "model-a", "context_limit": 1000,
        "input_token_cost": 0.000003, "output_token_cost": 0.000015}]})";
  }
};

TEST_F(UsageTest, EnrichPricesEachUsageAsTheClassicLoopDoes) {
  priced_provider();
  struct Case {
    const char* name;
    std::optional<std::string> provider;
    ProviderUsage usage;
    std::optional<double> cost;
    std::optional<CostSource> source;
  };
  const std::vector<Case> cases{
      {"reported cost stays", "velmora", usage_of(0.25, CostSource::Estimated), 0.25, CostSource::ProviderReported},
      {"estimated from the prices", "velmora", usage_of(std::nullopt), 0.0045, CostSource::Estimated},
      {"no provider name", std::nullopt, usage_of(std::nullopt, CostSource::Estimated), std::nullopt, std::nullopt},
      {"no prices", "scripted", usage_of(std::nullopt), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session::Session session;
    session.provider_name = c.provider;
    std::vector<NuvexEffect> effects{UsageEffect{c.usage}, CompactedConversation{{}, c.usage}};
    usage::enrich(session, effects);
    for (const auto& effect : effects) {
      const auto* priced = std::holds_alternative<UsageEffect>(effect.value)
                               ? &std::get<UsageEffect>(effect.value).usage
                               : &*std::get<CompactedConversation>(effect.value).usage;
      ASSERT_EQ(priced->cost.has_value(), c.cost.has_value());
      if (c.cost) {
        EXPECT_DOUBLE_EQ(*priced->cost, *c.cost);
      }
      EXPECT_EQ(priced->cost_source, c.source);
      EXPECT_EQ(priced->usage, c.usage.usage);
    }
  }
}

TEST_F(UsageTest, OnlyAnOrdinaryUsageIsAttachedAndItReplacesTheRecordTheReplyHad) {
  auto reply = Message::assistant().with_text("hi");
  reply.metadata.usage.emplace().total_tokens = 1;
  std::vector<NuvexEffect> effects{CompactedConversation{{}, usage_of(0.5)}, ConversationEffect::append(reply)};
  usage::enrich(session::Session{}, effects);
  auto carried = [&] {
    return std::get<ConversationEffect::Append>(std::get<ConversationEffect>(effects[1].value).value)
        .message.metadata.usage;
  };
  EXPECT_EQ(carried()->total_tokens, 1);

  effects.push_back(UsageEffect{usage_of(0.5)});
  usage::enrich(session::Session{}, effects);
  ASSERT_TRUE(carried());
  EXPECT_EQ(*carried(), usage::message_usage(usage_of(0.5, CostSource::ProviderReported), false));
  EXPECT_EQ(carried()->total_tokens, 1100);
}

TEST_F(UsageTest, TheMessageRecordTakesCountsCostAndTimings) {
  auto u = usage_of(0.5, CostSource::ProviderReported);
  u.usage.cache_read_input_tokens = 7;
  u.usage.cache_write_input_tokens = 8;
  u.stats = conversation::ProviderStats{.time_to_first_token_ms = 12, .generation_duration_ms = 340};
  const auto record = usage::message_usage(u, true);
  EXPECT_EQ(record, (conversation::MessageUsage{.input_tokens = 1000,
                                                .output_tokens = 100,
                                                .total_tokens = 1100,
                                                .cache_read_tokens = 7,
                                                .cache_write_tokens = 8,
                                                .cost = 0.5,
                                                .cost_source = CostSource::ProviderReported,
                                                .elapsed_ms = 340,
                                                .time_to_first_token_ms = 12,
                                                .is_compaction = true}));
  EXPECT_FALSE(usage::message_usage(usage_of(std::nullopt), false).elapsed_ms);
}

TEST_F(UsageTest, RecordBooksTheUsageWithItsMarkAndTheSessionsSchedule) {
  auto s = new_session();
  ASSERT_TRUE(sessions->update(s.id).schedule_id("nightly").apply({}));
  s = stored(s.id);
  ASSERT_TRUE(usage::record(*sessions, s, usage_of(0.25, CostSource::Estimated), true));
  EXPECT_EQ(rows(fmt::format("SELECT model, total_tokens, cost, cost_source, is_compaction FROM usage_ledger WHERE "
                             "session_id = '{}'",
                             s.id)),
            std::vector<std::string>{"model-a|1100|0.25|estimated|1"});
  EXPECT_EQ(rows(fmt::format("SELECT schedule_id, total_tokens, accumulated_total_tokens FROM sessions WHERE id = '{}'",
                             s.id)),
            std::vector<std::string>{"nightly|1100|1100"});
  EXPECT_FALSE(usage::record(*sessions, s, usage_of(std::nullopt), false, cancelled()));
}

TEST_F(UsageTest, TheContextEstimateCountsWhatTheModelSees) {
  auto empty = usage::estimate_context({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (conversation::Usage{0, std::nullopt, 0, std::nullopt, std::nullopt}));

  auto hidden = Message::user().with_text("a long hidden note about nothing");
  hidden.metadata.agent_visible = false;
  const std::vector<Message> visible{Message::user().with_text("hello there")};
  auto counted = usage::estimate_context(visible);
  ASSERT_TRUE(counted);
  EXPECT_GT(*counted->input_tokens, 0);
  EXPECT_EQ(counted->total_tokens, counted->input_tokens);
  EXPECT_FALSE(counted->output_tokens);
  auto with_hidden = usage::estimate_context(std::vector<Message>{visible[0], hidden});
  ASSERT_TRUE(with_hidden);
  EXPECT_EQ(*with_hidden, *counted);
}

}  // namespace
}  // namespace nuvex::turn::machine
