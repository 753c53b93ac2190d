#include "core/session/session_manager.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "core/session/row.hpp"
#include "core/session/schema.hpp"
#include "fakes/settings_root.hpp"
#include "session_fixture.hpp"

namespace nuvex::session {
namespace {

using testing::SessionFixture;
namespace fs = std::filesystem;
using conversation::Role;

std::string today() {
  auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  std::chrono::year_month_day d{day};
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

class SessionManagerTest : public SessionFixture {};

TEST_F(SessionManagerTest, FirstOpenCreatesOwnerOnlyFolderAndCurrentVersionDatabase) {
  auto dir = data_dir_ / "sessions";
  ::chmod(dir.c_str(), 0755);
  // A storage built again over an existing folder tightens it once more.
  auto again = SessionManager::create(data_dir_);
  ASSERT_TRUE(again);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Building opens nothing.
  EXPECT_FALSE(fs::exists(dir / "sessions.db"));

  EXPECT_EQ(scalar("SELECT group_concat(version) FROM schema_version"), "17");
  EXPECT_NE(scalar("SELECT applied_at FROM schema_version"), "<null>");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'provider_inventory_models'"), "1");
  EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar("PRAGMA foreign_keys"), "1");
}

TEST_F(SessionManagerTest, ConcurrentFirstOpensRunOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (manager().storage()->pool(token_)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM schema_version"), "1");
}

TEST_F(SessionManagerTest, FileWithTablesButNoVersionTableCountsAsNew) {
  {
    auto conn = sqlite::Connection::open(data_dir_ / "sessions" / "sessions.db");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(kCreateSessionsTable));
    ASSERT_TRUE(conn->exec(kCreateMessagesTable));
    ASSERT_TRUE(conn->exec("INSERT INTO sessions (id, working_dir, name) VALUES ('old', '/x', 'kept')"));
  }
  EXPECT_EQ(scalar("SELECT version FROM schema_version"), "17");
  EXPECT_EQ(scalar("SELECT name FROM sessions WHERE id = 'old'"), "kept");
}

TEST_F(SessionManagerTest, EmptyVersionTableFailsEveryFirstOpen) {
  {
    auto conn = sqlite::Connection::open(data_dir_ / "sessions" / "sessions.db");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at TIMESTAMP)"));
  }
  EXPECT_FALSE(manager().storage()->pool(token_));
  EXPECT_FALSE(manager().storage()->pool(token_));
  EXPECT_FALSE(manager().create_session("/tmp", "x", SessionType::User, NuvexMode::Auto, token_));
  // Each call runs the first open again, so a repaired file opens (and is
  // migrated on from the version it names).
  {
    auto conn = sqlite::Connection::open(data_dir_ / "sessions" / "sessions.db");
    ASSERT_TRUE(conn->exec("INSERT INTO schema_version (version) VALUES (17)"));
  }
  EXPECT_TRUE(manager().storage()->pool(token_));
  EXPECT_EQ(scalar("SELECT MAX(version) FROM schema_version"), "17");
}

TEST_F(SessionManagerTest, InstanceSharesOneStorage) {
  const fakes::SettingsRoot settings_root;
  auto a = SessionManager::instance();
  auto b = SessionManager::instance();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->storage().get(), b->storage().get());
  EXPECT_EQ(a->storage()->action_required_manager().get(), b->storage()->action_required_manager().get());
}

TEST_F(SessionManagerTest, CreatedSessionHasTheDaysNextIdentifierAndDefaults) {
  Session first = create("First", SessionType::Acp, "/work/a");
  EXPECT_EQ(first.id, today() + "_1");
  EXPECT_EQ(first.name, "First");
  EXPECT_FALSE(first.user_set_name);
  EXPECT_EQ(first.session_type, SessionType::Acp);
  EXPECT_EQ(first.working_dir, "/work/a");
  EXPECT_TRUE(first.extension_data.empty());
  EXPECT_EQ(first.message_count, 0u);
  EXPECT_FALSE(first.conversation);
  EXPECT_EQ(first.usage, conversation::Usage{});
  EXPECT_LE(std::chrono::abs(first.created_at - std::chrono::system_clock::now()), std::chrono::minutes(1));

  // Other days do not count; a non-numeric suffix counts as 0; 9 < 10 although "9" > "10" as text.
  exec(fmt::format("INSERT INTO sessions (id, working_dir) VALUES ('19990101_500', '/'), ('{0}_9', '/'), "
                   "('{0}_abc', '/')",
                   today()));
  EXPECT_EQ(create().id, today() + "_10");
  EXPECT_EQ(create().id, today() + "_11");
}

TEST_F(SessionManagerTest, CreationsArrivingTogetherEachGetTheirOwnRowOrTheirOwnError) {
  // Creations that meet at the write turn share a transaction: one that is
  // refused, or whose caller gave up before it was taken up, must fail alone
  // and leave no row, while every creation reported done is stored with its
  // own fields.
  // Refused after the row went in, by the update that stores its fields.
  exec("CREATE TRIGGER refuse_bad BEFORE UPDATE ON sessions WHEN NEW.provider_name = 'refused' "
       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  constexpr int kCallers = 24;
  std::vector<std::optional<base::Result<Session>>> results(kCallers);
  std::atomic<int> ready{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      base::CancellationToken token;
      if (i % 4 == 1) token.cancel();
      const std::string name = fmt::format("{}{}", i % 4 == 0 ? "bad" : "good", i);
      const std::string provider = i % 4 == 0 ? "refused" : fmt::format("p{}", i);
      ready.fetch_add(1);
      while (ready.load() < kCallers) std::this_thread::yield();
      results[i] = manager().storage()->create_session(
          "/w", name, SessionType::Acp, conversation::NuvexMode::Auto,
          [&provider](SessionUpdateBuilder update) { return std::move(update).provider_name(provider); },
          token);
    });
  }
  for (auto& caller : callers) caller.join();

  std::set<std::string> ids;
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    const auto& result = *results[i];
    if (i % 4 == 0) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().full_message().find("refused by the test"), std::string::npos);
      continue;
    }
    if (!result) {
      EXPECT_EQ(i % 4, 1) << result.error().full_message();
      continue;
    }
    EXPECT_TRUE(ids.insert(result->id).second) << result->id;
    EXPECT_EQ(result->provider_name, fmt::format("p{}", i));
    auto stored = manager().get_session(result->id, false, token_);
    ASSERT_TRUE(stored) << stored.error().full_message();
    EXPECT_EQ(stored->name, fmt::format("good{}", i));
    EXPECT_EQ(stored->provider_name, fmt::format("p{}", i));
  }
  EXPECT_GE(ids.size(), static_cast<std::size_t>(kCallers / 2));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), std::to_string(ids.size()));
}

TEST_F(SessionManagerTest, WorkingDirectoryThatIsNotUtf8IsStoredWithReplacementCharacters) {
  Session s = create("", SessionType::User, fs::path(std::string("/tmp/bad\xff" "dir")));
  EXPECT_EQ(s.working_dir.native(), "/tmp/bad\xEF\xBF\xBD" "dir");
}

TEST_F(SessionManagerTest, LoadingWithoutMessagesGivesCountAndLatestTime) {
  Session s = create("S");
  auto loaded = manager().get_session(s.id, false, token_);
  ASSERT_TRUE(loaded) << loaded.error().full_message();
  EXPECT_EQ(loaded->message_count, 0u);
  EXPECT_FALSE(loaded->last_message_at);
  EXPECT_FALSE(loaded->conversation);

  auto with = manager().get_session(s.id, true, token_);
  ASSERT_TRUE(with);
  ASSERT_TRUE(with->conversation);
  EXPECT_TRUE(with->conversation->empty());

  auto missing = manager().get_session("nope", true, token_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Session not found");
}

TEST_F(SessionManagerTest, LoadingReadsStoredMessagesInOrder) {
  Session s = create("S");
  auto insert = [&](std::string_view message_id, std::string_view role, std::string_view content, std::int64_t created,
                    std::string_view metadata) {
    exec(fmt::format("INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, "
                     "metadata_json) VALUES ({}, '{}', '{}', '{}', {}, {})",
                     message_id, s.id, role, content, created, metadata));
  };
  const std::string text = R"([{"type":"text","text":"hi"}])";
  insert("'m1'", "user", text, 1'700'000'000'000, "NULL");                         // milliseconds
  insert("'m2'", "assistant", text, 1'600'000'000, R"('{"userVisible":false,"agentVisible":true}')");  // hidden
  insert("'m3'", "system", text, 1'600'000'000, "NULL");                           // unknown role
  insert("NULL", "user", text, 1'600'000'000, "'not json'");                       // same time: insertion order
  insert("'m5'", "user", "not json", 1'500'000'000, "NULL");                       // damaged content

  base::log::Capture capture;
  auto with = manager().get_session(s.id, true, token_);
  ASSERT_TRUE(with) << with.error().full_message();
  const auto& messages = with->conversation->messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].id, "m2");
  EXPECT_EQ(messages[1].id, std::nullopt);
  EXPECT_TRUE(messages[1].metadata.user_visible);  // unreadable metadata gives the default
  EXPECT_EQ(messages[2].id, "m1");
  EXPECT_EQ(messages[2].created, 1'700'000'000'000);
  EXPECT_EQ(with->message_count, 2u);
  EXPECT_EQ(with->last_message_at, TimePoint(std::chrono::seconds(1'700'000'000)));
  bool warned = false;
  for (const auto& r : capture.records()) {
    for (const auto& [k, v] : r.fields) warned |= k == "message_id" && v == "m5";
  }
  EXPECT_TRUE(warned);

  // The statistics count every stored row that is visible, whatever its role or content.
  auto stats = manager().get_session(s.id, false, token_);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->message_count, 4u);
  EXPECT_EQ(stats->last_message_at, TimePoint(std::chrono::seconds(1'700'000'000)));
}

// --- Row reader ---------------------------------------------------------------

class RowReaderTest : public SessionFixture {
 protected:
  base::Result<Session> read(std::string_view select) {
    auto conn = connection();
    auto st = conn->prepare(select);
    EXPECT_TRUE(st) << st.error().full_message();
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return read_session_row(*st);
  }
  static constexpr std::string_view kRequired =
      "'20250101_1' AS id, '/w' AS working_dir, '2025-01-02 03:04:05' AS created_at, "
      "'2025-01-02T03:04:06Z' AS updated_at, '{}' AS extension_data, NULL AS input_tokens, NULL AS output_tokens, "
      "NULL AS total_tokens, NULL AS accumulated_input_tokens, NULL AS accumulated_output_tokens, "
      "NULL AS accumulated_total_tokens, NULL AS schedule_id, NULL AS recipe_json, NULL AS user_recipe_values_json";
};

TEST_F(RowReaderTest, OnlyRequiredColumnsReadWithDefaults) {
  auto s = read(fmt::format("SELECT {}", kRequired));
  ASSERT_TRUE(s) << s.error().full_message();
  EXPECT_EQ(s->id, "20250101_1");
  EXPECT_EQ(s->created_at, TimePoint(std::chrono::seconds(1'735'787'045)));
  EXPECT_EQ(s->updated_at, TimePoint(std::chrono::seconds(1'735'787'046)));
  EXPECT_EQ(s->name, "");
  EXPECT_EQ(s->session_type, SessionType::User);
  EXPECT_EQ(s->nuvex_mode, NuvexMode::Auto);
  EXPECT_EQ(s->message_count, 0u);
  EXPECT_FALSE(s->last_message_at || s->archived_at || s->model_config || s->accumulated_cost);
}

TEST_F(RowReaderTest, MissingRequiredColumnFails) {
  EXPECT_FALSE(read("SELECT '20250101_1' AS id, '/w' AS working_dir"));
}

TEST_F(RowReaderTest, TolerantColumnsFallBackToDefaults) {
  struct Case {
    std::string columns;
    std::function<void(const Session&)> check;
  };
  const Case cases[] = {
      {"'' AS name, 'From description' AS description",
       [](const Session& s) { EXPECT_EQ(s.name, "From description"); }},
      {"'' AS name, '' AS description", [](const Session& s) { EXPECT_EQ(s.name, ""); }},
      {"'User' AS session_type", [](const Session& s) { EXPECT_EQ(s.session_type, SessionType::User); }},
      {"'acp ' AS session_type", [](const Session& s) { EXPECT_EQ(s.session_type, SessionType::User); }},
      {"'sub_agent' AS session_type", [](const Session& s) { EXPECT_EQ(s.session_type, SessionType::SubAgent); }},
      {"'smart_approve' AS nuvex_mode", [](const Session& s) { EXPECT_EQ(s.nuvex_mode, NuvexMode::SmartApprove); }},
      {"'Auto' AS nuvex_mode", [](const Session& s) { EXPECT_EQ(s.nuvex_mode, NuvexMode::Auto); }},
      {"1700000000 AS last_message_timestamp",
       [](const Session& s) { EXPECT_EQ(s.last_message_at, TimePoint(std::chrono::seconds(1'700'000'000))); }},
      {"1700000000000 AS last_message_timestamp",
       [](const Session& s) { EXPECT_EQ(s.last_message_at, TimePoint(std::chrono::seconds(1'700'000'000))); }},
      // Taken as seconds (year 2286, past the clock's range), not as milliseconds of 1970.
      {"10000000000 AS last_message_timestamp", [](const Session& s) { EXPECT_FALSE(s.last_message_at); }},
      {"'garbage' AS archived_at", [](const Session& s) { EXPECT_FALSE(s.archived_at); }},
      {"'2025-03-04T05:06:07Z' AS archived_at",
       [](const Session& s) { EXPECT_EQ(s.archived_at, TimePoint(std::chrono::seconds(1'741'064'767))); }},
      {"'x' AS accumulated_cost", [](const Session& s) { EXPECT_FALSE(s.accumulated_cost); }},
      {"3000000000 AS cache_read_tokens",
       [](const Session& s) { EXPECT_EQ(s.usage.cache_read_input_tokens, 2147483647); }},
      {"'not json' AS extension_data_x", [](const Session& s) { EXPECT_TRUE(s.extension_data.empty()); }},
      {"'{\"model_name\":\"o3-high\",\"toolshim\":false}' AS model_config_json, 'azure_foundry' AS provider_name",
       [](const Session& s) {
         ASSERT_TRUE(s.model_config);
         EXPECT_EQ(s.model_config->model_name, "o3-high");
       }},
      {"'{\"model_name\":\"o3-high\",\"toolshim\":false}' AS model_config_json, 'openai' AS provider_name",
       [](const Session& s) {
         ASSERT_TRUE(s.model_config);
         EXPECT_EQ(s.model_config->model_name, "o3");
       }},
      {"'{\"title\":\"T\"}' AS recipe_json_x", [](const Session& s) { EXPECT_FALSE(s.recipe); }},
  };
  for (const auto& c : cases) {
    auto s = read(fmt::format("SELECT {}, {}", kRequired, c.columns));
    ASSERT_TRUE(s) << c.columns << ": " << s.error().full_message();
    SCOPED_TRACE(c.columns);
    c.check(*s);
  }
}

TEST_F(RowReaderTest, DamagedJsonColumnsStillLoad) {
  auto s = read(
      "SELECT '20250101_1' AS id, '/w' AS working_dir, '2025-01-02 03:04:05' AS created_at, "
      "'2025-01-02 03:04:05' AS updated_at, '[1,2]' AS extension_data, NULL AS input_tokens, NULL AS output_tokens, "
      "NULL AS total_tokens, NULL AS accumulated_input_tokens, NULL AS accumulated_output_tokens, "
      "NULL AS accumulated_total_tokens, NULL AS schedule_id, '{broken' AS recipe_json, "
      "'{\"a\":1}' AS user_recipe_values_json, 'nope' AS model_config_json");
  ASSERT_TRUE(s) << s.error().full_message();
  EXPECT_TRUE(s->extension_data.empty());
  EXPECT_FALSE(s->recipe);
  EXPECT_FALSE(s->user_recipe_values);
  EXPECT_FALSE(s->model_config);
}

// Reads of one row after another, as a turn makes them: each gives what its
// own stored text says, however the texts before it read.
TEST_F(RowReaderTest, EachReadTakesItsOwnJsonColumns) {
  auto read_with = [&](std::string_view extension_data, std::string_view model_config) {
    return read(fmt::format(
        "SELECT '20250101_1' AS id, '/w' AS working_dir, '2025-01-02 03:04:05' AS created_at, "
        "'2025-01-02 03:04:05' AS updated_at, '{}' AS extension_data, NULL AS input_tokens, NULL AS output_tokens, "
        "NULL AS total_tokens, NULL AS accumulated_input_tokens, NULL AS accumulated_output_tokens, "
        "NULL AS accumulated_total_tokens, NULL AS schedule_id, NULL AS recipe_json, NULL AS user_recipe_values_json, "
        "{} AS model_config_json",
        extension_data, model_config));
  };
  const std::string first = R"({"todo.v0":{"content":"a"}})";
  const std::string second = R"({"todo.v0":{"content":"b"}})";
  struct Case {
    std::string extension_data;
    std::string model_config;
    std::optional<std::string> content;
    std::optional<std::string> model;
  };
  const Case cases[] = {
      {first, R"('{"model_name":"m1","toolshim":false}')", "a", "m1"},
      {first, R"('{"model_name":"m1","toolshim":false}')", "a", "m1"},
      {second, R"('{"model_name":"m2","toolshim":false}')", "b", "m2"},
      {"{broken", "'nope'", std::nullopt, std::nullopt},
      {first, "NULL", "a", std::nullopt},
      {second, R"('{"model_name":"m2","toolshim":false}')", "b", "m2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension_data + " / " + c.model_config);
    auto s = read_with(c.extension_data, c.model_config);
    ASSERT_TRUE(s) << s.error().full_message();
    auto state = s->extension_data.get_extension_state("todo", "v0");
    if (c.content) {
      ASSERT_TRUE(state);
      EXPECT_EQ((*state)["content"], *c.content);
    } else {
      EXPECT_TRUE(s->extension_data.empty());
    }
    EXPECT_EQ(s->model_config ? std::optional(s->model_config->model_name) : std::nullopt, c.model);
  }
}

TEST(StoredDateTime, ReadsEveryFormTheStoreWrites) {
  const TimePoint t(std::chrono::seconds(1'735'787'045));
  EXPECT_EQ(sqlite_datetime(t), "2025-01-02 03:04:05");
  for (std::string_view text : {"2025-01-02 03:04:05", "2025-01-02T03:04:05", "2025-01-02T03:04:05Z",
                                "2025-01-02T04:04:05+01:00", "1735787045"}) {
    auto parsed = parse_stored_datetime(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, t) << text;
  }
  EXPECT_EQ(*parse_stored_datetime("2025-01-02 03:04:05.250"), t + std::chrono::milliseconds(250));
  for (std::string_view bad : {"", "2025-13-02 03:04:05", "2025-01-02", "yesterday"}) {
    EXPECT_FALSE(parse_stored_datetime(bad)) << bad;
  }
}

}  // namespace
}  // namespace nuvex::session
