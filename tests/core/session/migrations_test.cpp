#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/session/schema.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/turn_lease.hpp"
#include "session_fixture.hpp"

namespace nuvex::session {
namespace {

using testing::SessionFixture;
namespace fs = std::filesystem;

// The tables as the first release wrote them, before any migration step.
constexpr std::string_view kOriginalTables =
    "CREATE TABLE sessions (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    description TEXT NOT NULL DEFAULT '',\n"
    "    working_dir TEXT NOT NULL,\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "    extension_data TEXT DEFAULT '{}',\n"
    "    total_tokens INTEGER,\n"
    "    input_tokens INTEGER,\n"
    "    output_tokens INTEGER,\n"
    "    accumulated_total_tokens INTEGER,\n"
    "    accumulated_input_tokens INTEGER,\n"
    "    accumulated_output_tokens INTEGER,\n"
    "    schedule_id TEXT,\n"
    "    recipe_json TEXT\n"
    ");\n"
    "CREATE TABLE messages (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    session_id TEXT NOT NULL REFERENCES sessions(id),\n"
    "    role TEXT NOT NULL,\n"
    "    content_json TEXT NOT NULL,\n"
    "    created_timestamp INTEGER NOT NULL,\n"
    "    timestamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "    tokens INTEGER\n"
    ");\n"
    "CREATE INDEX idx_messages_session ON messages(session_id);\n"
    "CREATE INDEX idx_messages_timestamp ON messages(timestamp);\n"
    "CREATE INDEX idx_sessions_updated ON sessions(updated_at DESC);\n";

class MigrationsTest : public SessionFixture {
 protected:
  fs::path db() { return data_dir_ / "sessions" / "sessions.db"; }

  // A database at `version`, built by running the steps up to it on the
  // original tables; `before` runs just before the steps.
  void build_database(std::int32_t version, std::string_view before = "") {
    auto conn = sqlite::Connection::open(db());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(kOriginalTables));
    if (!before.empty()) {
      ASSERT_TRUE(conn->exec(before));
    }
    for (std::int32_t v = 1; v <= version; ++v) {
      auto step = SessionStorage::apply_migration(*conn, v);
      ASSERT_TRUE(step) << v << ": " << step.error().full_message();
      ASSERT_TRUE(conn->exec(fmt::format("INSERT INTO schema_version (version) VALUES ({})", v)));
    }
  }

  std::vector<std::string> column(std::string_view sql) {
    std::vector<std::string> out;
    auto conn = sqlite::Connection::open(db());
    auto st = conn->prepare(sql);
    EXPECT_TRUE(st) << st.error().full_message();
    while (st && st->step().value_or(false)) out.push_back(st->column_is_null(0) ? "<null>" : st->column_text(0));
    return out;
  }

  std::vector<std::string> session_columns() { return column("SELECT name FROM pragma_table_info('sessions')"); }

  std::vector<std::string> opened_log() {
    base::log::Capture capture;
    auto pool = manager().storage()->pool(token_);
    EXPECT_TRUE(pool) << pool.error().full_message();
    std::vector<std::string> lines;
    for (const auto& r : capture.records()) lines.push_back(r.message);
    return lines;
  }
};

TEST_F(MigrationsTest, CurrentFileMigratesNothingAndLogsNothing) {
  build_database(17);
  EXPECT_TRUE(opened_log().empty());
  EXPECT_EQ(column("SELECT version FROM schema_version").size(), 17u);
}

// The step that adds the turn leases: a file the previous release wrote
// keeps its sessions readable, and its sessions take turns afterwards.
TEST_F(MigrationsTest, Version16GainsTheTurnLeasesAndKeepsItsSessions) {
  build_database(16,
                 "INSERT INTO sessions (id, description, working_dir) VALUES ('20250101_3', 'Old', '/w');"
                 "INSERT INTO messages (session_id, role, content_json, created_timestamp) VALUES "
                 "('20250101_3', 'user', '[{\"type\":\"text\",\"text\":\"hi\"}]', 1)");
  EXPECT_EQ(opened_log(),
            (std::vector<std::string>{"Running database migrations from v16 to v17...", "  Applying migration v17...",
                                      "  ✓ Migration v17 complete", "All migrations complete"}));
  EXPECT_EQ(column("SELECT MAX(version) FROM schema_version"), std::vector<std::string>{"17"});
  auto old = manager().get_session("20250101_3", true, token_);
  ASSERT_TRUE(old) << old.error().full_message();
  ASSERT_EQ(old->conversation->size(), 1u);
  EXPECT_EQ(old->conversation->messages()[0].as_concat_text(), "hi");
  auto lease = TurnLease::check(manager(), "20250101_3", token_);
  ASSERT_TRUE(lease) << lease.error().full_message();
  EXPECT_TRUE((*lease)->take());
  EXPECT_EQ(column("SELECT session_id FROM session_turn_leases"), std::vector<std::string>{"20250101_3"});
}

TEST_F(MigrationsTest, OriginalFileReachesTheCurrentSchemaAndWorks) {
  build_database(0, "CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at TIMESTAMP DEFAULT "
                    "CURRENT_TIMESTAMP); INSERT INTO schema_version (version) VALUES (0);"
                    "INSERT INTO sessions (id, description, working_dir) VALUES ('20250101_3', 'Old', '/w');"
                    "INSERT INTO messages (session_id, role, content_json, created_timestamp) VALUES "
                    "('20250101_3', 'user', '[]', 1)");
  // Row 42 of its session, for the message id back-fill.
  ASSERT_TRUE(sqlite::Connection::open(db())->exec("UPDATE messages SET id = 42"));
  auto log = opened_log();
  ASSERT_EQ(log.size(), 2u + 17 * 2);
  EXPECT_EQ(log.front(), "Running database migrations from v0 to v17...");

  const std::vector<std::string> fresh = {
      "id", "description", "working_dir", "created_at", "updated_at", "extension_data", "total_tokens",
      "input_tokens", "output_tokens", "accumulated_total_tokens", "accumulated_input_tokens",
      "accumulated_output_tokens", "schedule_id", "recipe_json", "user_recipe_values_json", "name", "user_set_name",
      "session_type", "provider_name", "model_config_json", "nuvex_mode", "thread_id", "archived_at", "project_id",
      "accumulated_cost", "cache_read_tokens", "cache_write_tokens", "accumulated_cache_read_tokens",
      "accumulated_cache_write_tokens", "parent_session_id"};
  EXPECT_EQ(session_columns(), fresh);
  EXPECT_EQ(column("SELECT message_id FROM messages"), std::vector<std::string>{"msg_20250101_3_42"});
  for (std::string_view table :
       {"threads", "thread_messages", "usage_ledger", "provider_inventory_entries", "session_turn_leases"}) {
    EXPECT_EQ(column(fmt::format("SELECT name FROM sqlite_master WHERE name = '{}'", table)).size(), 1u) << table;
  }
  auto old = manager().get_session("20250101_3", true, token_);
  ASSERT_TRUE(old) << old.error().full_message();
  EXPECT_EQ(old->name, "Old");
  EXPECT_EQ(old->conversation->size(), 1u);
}

TEST_F(MigrationsTest, Version9GainsTheLaterColumnsInOrder) {
  build_database(9);
  opened_log();
  auto columns = session_columns();
  const std::vector<std::string> added(columns.end() - 9, columns.end());
  EXPECT_EQ(added, (std::vector<std::string>{"thread_id", "archived_at", "project_id", "accumulated_cost",
                                             "cache_read_tokens", "cache_write_tokens",
                                             "accumulated_cache_read_tokens", "accumulated_cache_write_tokens",
                                             "parent_session_id"}));
  EXPECT_EQ(column("SELECT version FROM schema_version WHERE version > 9"),
            (std::vector<std::string>{"10", "11", "12", "13", "14", "15", "16", "17"}));
}

TEST_F(MigrationsTest, AcpSessionsGetTheirTypeAtStep9) {
  build_database(8);
  ASSERT_TRUE(sqlite::Connection::open(db())->exec(
      "INSERT INTO sessions (id, working_dir, name, user_set_name) VALUES "
      "('a', '/', 'ACP Session', 0), ('b', '/', 'ACP Session', 1), ('c', '/', 'Other', 0)"));
  opened_log();
  EXPECT_EQ(column("SELECT session_type FROM sessions ORDER BY id"), (std::vector<std::string>{"acp", "user", "user"}));
}

TEST_F(MigrationsTest, GuardedStepsSkipWhatAnEarlierUpgradeAdded) {
  build_database(13);
  ASSERT_TRUE(sqlite::Connection::open(db())->exec(
      "ALTER TABLE sessions ADD COLUMN cache_read_tokens INTEGER;"
      "ALTER TABLE sessions ADD COLUMN parent_session_id TEXT;"));
  opened_log();
  auto columns = session_columns();
  EXPECT_EQ(std::count(columns.begin(), columns.end(), "cache_read_tokens"), 1);
  EXPECT_EQ(column("SELECT type FROM pragma_table_info('sessions') WHERE name = 'accumulated_cache_write_tokens'"),
            std::vector<std::string>{"INTEGER"});
  EXPECT_TRUE(column("SELECT name FROM sqlite_master WHERE name = 'idx_sessions_parent'").empty());
  EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE name = 'idx_usage_ledger_session'").size(), 1u);
}

TEST_F(MigrationsTest, FailingStepRollsBackTheWholeRun) {
  build_database(10);
  ASSERT_TRUE(sqlite::Connection::open(db())->exec(
      "CREATE TRIGGER refuse_13 BEFORE INSERT ON schema_version WHEN NEW.version = 13 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto before = session_columns();
  auto pool = manager().storage()->pool(token_);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "refused");
  EXPECT_EQ(column("SELECT MAX(version) FROM schema_version"), std::vector<std::string>{"10"});
  EXPECT_EQ(session_columns(), before);
  EXPECT_TRUE(column("SELECT name FROM sqlite_master WHERE name LIKE 'provider_inventory%'").empty());
  // The next first open tries again and fails the same way.
  EXPECT_FALSE(manager().storage()->pool(token_));
}

TEST_F(MigrationsTest, UnknownStepIsRefused) {
  auto conn = sqlite::Connection::open(db());
  ASSERT_TRUE(conn);
  for (std::int32_t v : {0, 18, -1}) {
    auto step = SessionStorage::apply_migration(*conn, v);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().message(), fmt::format("Unknown migration version: {}", v));
  }
}

}  // namespace
}  // namespace nuvex::session
