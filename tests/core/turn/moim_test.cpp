#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

#include "core/agents/extension_manager/lease.hpp"
#include "core/turn/moim.hpp"
#include "core/turn/persistence.hpp"
#include "fakes/scripted_provider.hpp"
#include "persist_fixture.hpp"

namespace nuvex::turn::testing_support {
namespace {

using namespace std::chrono;
using conversation::Message;
using moim::ZonedTime;

// 2026-12-17 11:34:56 UTC.
const system_clock::time_point kNoon = sys_days{2026y / 12 / 17} + 11h + 34min + 56s;

TEST(TurnContextTagTest, EscapesMarkupOnceInOrder) {
  EXPECT_EQ(moim::tag("working-directory", "/a&b/<c>/&lt;"),
            "<working-directory>/a&amp;b/&lt;c&gt;/&amp;lt;</working-directory>");
  EXPECT_EQ(moim::tag("compaction", ""), "<compaction></compaction>");
}

TEST(TurnContextEventTest, LaysOutTheBlock) {
  auto block = moim::turn_context_event(
      "/home/me/a&b <c>", false, 0,
      {" \n\t ", "Extension says <b>&</b>\nsecond line", "", "<turn-budget>1/2 used</turn-budget>"},
      ZonedTime{kNoon, minutes(330)});
  ASSERT_TRUE(block);
  EXPECT_EQ(block->as_concat_text(),
            "<turn-context>\n"
            "<current-time>2026-12-17 17:04:00 +05:30</current-time>\n"
            "<working-directory>/home/me/a&amp;b &lt;c&gt;</working-directory>\n"
            "\n"
            "Extension says <b>&</b>\n"
            "second line\n"
            "\n"
            "<turn-budget>1/2 used</turn-budget>\n"
            "</turn-context>");
  EXPECT_EQ(block->role, conversation::Role::User);
  EXPECT_EQ(block->id, std::nullopt);
  conversation::MessageMetadata expected;
  expected.user_visible = false;
  expected.agent_visible = true;
  expected.turn_context = true;
  EXPECT_EQ(block->metadata, expected);
}

TEST(TurnContextEventTest, TimeIsShownInItsOffsetToTheMinute) {
  struct Case {
    system_clock::time_point time;
    minutes offset;
    const char* shown;
  };
  for (const auto& c :
       {Case{kNoon, minutes(0), "2026-12-17 11:34:00 +00:00"}, Case{kNoon, minutes(-180), "2026-12-17 08:34:00 -03:00"},
        Case{kNoon + 12h + 30min, minutes(60), "2026-12-18 01:04:00 +01:00"},
        Case{sys_days{2027y / 1 / 1} + 30min, minutes(-570), "2026-12-31 15:00:00 -09:30"}}) {
    auto block = moim::turn_context_event("/w", false, 0, {}, ZonedTime{c.time, c.offset});
    ASSERT_TRUE(block);
    EXPECT_EQ(block->as_concat_text(),
              fmt::format("<turn-context>\n<current-time>{}</current-time>\n<working-directory>/w</working-directory>"
                          "\n</turn-context>",
                          c.shown));
  }
}

TEST(TurnContextEventTest, SmallContextsGetNoBlock) {
  const ZonedTime now{kNoon, minutes(0)};
  EXPECT_FALSE(moim::turn_context_event("/w", true, 31999, {}, now));
  EXPECT_TRUE(moim::turn_context_event("/w", true, 32000, {}, now));
  EXPECT_TRUE(moim::turn_context_event("/w", false, 0, {}, now));
}

TEST(TurnBudgetTest, FromHalfTheBudgetOn) {
  struct Case {
    std::uint32_t used, limit;
    std::optional<std::string> line;
  };
  for (const auto& c :
       {Case{99, 200, std::nullopt}, Case{100, 200, "100/200 used"}, Case{0, 0, std::nullopt},
        Case{5000, 0, std::nullopt}, Case{0, 1, std::nullopt}, Case{1, 1, "1/1 used"}, Case{250, 200, "250/200 used"},
        Case{2147483648u, 4294967295u, "2147483648/4294967295 used"}, Case{2147483647u, 4294967295u, std::nullopt}}) {
    EXPECT_EQ(moim::turn_budget_part(c.used, c.limit), c.line) << c.used << "/" << c.limit;
  }
}

TEST(CompactionLineTest, RemainingTokensBeforeTheCompactionPoint) {
  struct Case {
    std::optional<std::int32_t> total;
    bool known;
    std::size_t limit;
    double threshold;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {30000, true, 100000, 0.8, std::nullopt},  // 0.375 of the compaction point
      {40000, true, 100000, 0.8, "~40k tokens remaining"},
      {50000, true, 100000, 0.8, "~30k tokens remaining"},
      {79500, true, 100000, 0.8, "~0k tokens remaining"},
      {80500, true, 100000, 0.8, "~0k tokens remaining"},
      {90000, true, 100000, 0.8, "~-10k tokens remaining"},
      {std::nullopt, true, 100000, 0.8, std::nullopt},
      {0, true, 100000, 0.8, std::nullopt},
      {50000, false, 100000, 0.8, std::nullopt},
      {50000, true, 0, 0.8, std::nullopt},
      {50000, true, 100000, 1.0, std::nullopt},
      {50000, true, 100000, 0.0, std::nullopt},
      {50000, true, 100000, -0.5, std::nullopt},
      {1, true, 1, 0.5, std::nullopt},  // the compaction point rounds down to 0
      // The point saturates at the largest 32-bit count.
      {2000000000, true, std::size_t{1} << 40, 0.5, "~147483k tokens remaining"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(moim::compaction_remaining_line(c.total, c.known, c.limit, c.threshold), c.line)
        << c.total.value_or(-1) << " of " << c.limit << " at " << c.threshold;
  }
}

class TurnContextMessageTest : public PersistTest {
 protected:
  // A session whose stored model is served by the agent's provider.
  session::Session session_with_model() {
    auto s = new_session();
    EXPECT_TRUE(sessions->update(s.id).model_config(provider_types::ModelConfig("velmora-large")).apply({}));
    agent->provider_slot()->set(std::make_shared<fakes::ScriptedProvider>());
    return s;
  }

  void set_total_tokens(const std::string& id, std::int32_t total) {
    exec(fmt::format("UPDATE sessions SET total_tokens = {} WHERE id = '{}'", total, id));
  }

  std::optional<Message> block(const std::string& id, std::optional<std::filesystem::path> lease_dir = std::nullopt,
                               std::optional<std::string> compaction = std::nullopt, std::uint32_t used = 1,
                               std::uint32_t limit = 200) {
    extension_manager::ExtensionLease lease(id, std::move(lease_dir), {}, nullptr, false);
    return moim::turn_context_message(*sessions, id, *agent, lease, compaction, used, limit, kNoon);
  }

  static std::string body(const std::optional<Message>& m) {
    // Everything after the time line, which depends on the machine's zone.
    auto text = m ? m->as_concat_text() : "<none>";
    return text.substr(text.find("</current-time>\n") + 16);
  }
};

TEST_F(TurnContextMessageTest, TheSessionsModelDecidesWhetherThereIsABlock) {
  auto s = session_with_model();
  {
    nuvex::testing::ScopedEnv limit("NUVEX_CONTEXT_LIMIT", "31999");
    EXPECT_FALSE(block(s.id));
  }
  {
    nuvex::testing::ScopedEnv limit("NUVEX_CONTEXT_LIMIT", "32000");
    EXPECT_TRUE(block(s.id));
  }
  // Without a provider (or with a limit that cannot be read) the limit is unknown.
  nuvex::testing::ScopedEnv limit("NUVEX_CONTEXT_LIMIT", "1000");
  EXPECT_FALSE(block(s.id));
  {
    nuvex::testing::ScopedEnv unreadable("NUVEX_CONTEXT_LIMIT", "\"many\"");
    EXPECT_TRUE(block(s.id));
  }
  agent->provider_slot()->set(nullptr);
  EXPECT_TRUE(block(s.id));
  EXPECT_TRUE(block(new_session().id));
}

TEST_F(TurnContextMessageTest, GathersDirectoryCompactionAndBudget) {
  auto s = new_session();
  EXPECT_EQ(body(block(s.id, std::nullopt, "~12k tokens remaining", 100, 200)),
            fmt::format("<working-directory>{}</working-directory>\n\n<compaction>~12k tokens remaining</compaction>"
                        "\n\n<turn-budget>100/200 used</turn-budget>\n</turn-context>",
                        work.path().string()));
  EXPECT_EQ(body(block(s.id, "/srv/a&b<c>", std::nullopt, 99, 200)),
            "<working-directory>/srv/a&amp;b&lt;c&gt;</working-directory>\n</turn-context>");
  EXPECT_EQ(body(block("20990101_1")), "<working-directory>.</working-directory>\n</turn-context>");
}

TEST_F(TurnContextMessageTest, TheSameBlockInTheSameMinuteIsStoredOnce) {
  auto s = new_session();
  conversation::Conversation conversation;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(persist_turn_context_if_changed(block(s.id), conversation, *sessions, s.id));
  ASSERT_TRUE(persist_turn_context_if_changed(block(s.id, std::nullopt, std::nullopt, 150, 200), conversation,
                                              *sessions, s.id));
  EXPECT_EQ(conversation.size(), 2u);
  EXPECT_EQ(stored_messages(s.id).size(), 2u);
}

TEST_F(TurnContextMessageTest, CompactionInfoFromTheSessionsTotalAndThreshold) {
  auto s = session_with_model();
  nuvex::testing::ScopedEnv limit("NUVEX_CONTEXT_LIMIT", "100000");
  EXPECT_EQ(moim::compute_compaction_info(*sessions, s.id, *agent), std::nullopt);  // no total yet

  set_total_tokens(s.id, 50000);
  EXPECT_EQ(moim::compute_compaction_info(*sessions, s.id, *agent), "~30k tokens remaining");
  {
    nuvex::testing::ScopedEnv threshold("NUVEX_AUTO_COMPACT_THRESHOLD", "0.6");
    EXPECT_EQ(moim::compute_compaction_info(*sessions, s.id, *agent), "~10k tokens remaining");
  }
  for (const char* threshold : {"1.0", "0"}) {
    nuvex::testing::ScopedEnv env("NUVEX_AUTO_COMPACT_THRESHOLD", threshold);
    EXPECT_EQ(moim::compute_compaction_info(*sessions, s.id, *agent), std::nullopt) << threshold;
  }
  {
    nuvex::testing::ScopedEnv unreadable("NUVEX_AUTO_COMPACT_THRESHOLD", "\"high\"");
    EXPECT_EQ(moim::compute_compaction_info(*sessions, s.id, *agent), "~30k tokens remaining");
  }
  EXPECT_EQ(moim::compute_compaction_info(*sessions, "20990101_1", *agent), std::nullopt);
  agent->provider_slot()->set(nullptr);
  EXPECT_EQ(moim::compute_compaction_info(*sessions, s.id, *agent), std::nullopt);
}

}  // namespace
}  // namespace nuvex::turn::testing_support
