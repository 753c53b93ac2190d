#include "core/session/schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fakes/temp_dir.hpp"

namespace nuvex::session {
namespace {

namespace fs = std::filesystem;

// One row of PRAGMA table_info.
struct ColumnInfo {
  std::string name;
  std::string type;
  bool not_null;
  std::optional<std::string> default_value;
  int primary_key;

  bool operator==(const ColumnInfo&) const = default;
};

void PrintTo(const ColumnInfo& c, std::ostream* os) {
  *os << c.name << " " << c.type << (c.not_null ? " NOT NULL" : "") << " DEFAULT "
      << c.default_value.value_or("<none>") << " pk=" << c.primary_key;
}

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = sqlite::Connection::open(dir_ / "sessions.db");
    ASSERT_TRUE(c) << c.error().full_message();
    conn_.emplace(std::move(*c));
    // The pool switches foreign keys on for every connection; do the same here.
    ASSERT_TRUE(conn_->exec("PRAGMA foreign_keys = ON"));
  }
  void TearDown() override { conn_.reset(); }

  std::vector<ColumnInfo> columns(std::string_view table) {
    std::vector<ColumnInfo> out;
    auto st = conn_->prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_text(1, table));
    while (st->step().value_or(false)) {
      out.push_back({st->column_text(0), st->column_text(1), st->column_int64(2) != 0,
                     st->column_is_null(3) ? std::nullopt : std::optional(st->column_text(3)),
                     static_cast<int>(st->column_int64(4))});
    }
    return out;
  }

  std::vector<std::string> strings(std::string_view sql) {
    std::vector<std::string> out;
    auto st = conn_->prepare(sql);
    EXPECT_TRUE(st) << st.error().full_message();
    while (st->step().value_or(false)) out.push_back(st->column_is_null(0) ? "<null>" : st->column_text(0));
    return out;
  }

  std::int64_t scalar(std::string_view sql) {
    auto st = conn_->prepare(sql);
    EXPECT_TRUE(st) << st.error().full_message();
    EXPECT_TRUE(st->step().value_or(false));
    return st->column_int64(0);
  }

  void create() {
    auto r = create_schema(*conn_);
    ASSERT_TRUE(r) << r.error().full_message();
  }

  const fakes::TempDir temp_{"nuvex-schema"};
  const fs::path dir_ = temp_.path();
  std::optional<sqlite::Connection> conn_;
};

using C = ColumnInfo;
const std::optional<std::string> kNone;

TEST_F(SchemaTest, FreshDatabaseHasEveryTableAndColumnInOrder) {
  create();

  EXPECT_EQ(columns("schema_version"), (std::vector<C>{
                                           {"version", "INTEGER", false, kNone, 1},
                                           {"applied_at", "TIMESTAMP", false, "CURRENT_TIMESTAMP", 0},
                                       }));

  EXPECT_EQ(columns("sessions"), (std::vector<C>{
                                     {"id", "TEXT", false, kNone, 1},
                                     {"name", "TEXT", true, "''", 0},
                                     {"description", "TEXT", true, "''", 0},
                                     {"user_set_name", "BOOLEAN", false, "FALSE", 0},
                                     {"session_type", "TEXT", true, "'user'", 0},
                                     {"working_dir", "TEXT", true, kNone, 0},
                                     {"created_at", "TIMESTAMP", false, "CURRENT_TIMESTAMP", 0},
                                     {"updated_at", "TIMESTAMP", false, "CURRENT_TIMESTAMP", 0},
                                     {"extension_data", "TEXT", false, "'{}'", 0},
                                     {"total_tokens", "INTEGER", false, kNone, 0},
                                     {"input_tokens", "INTEGER", false, kNone, 0},
                                     {"output_tokens", "INTEGER", false, kNone, 0},
                                     {"cache_read_tokens", "INTEGER", false, kNone, 0},
                                     {"cache_write_tokens", "INTEGER", false, kNone, 0},
                                     {"accumulated_total_tokens", "INTEGER", false, kNone, 0},
                                     {"accumulated_input_tokens", "INTEGER", false, kNone, 0},
                                     {"accumulated_output_tokens", "INTEGER", false, kNone, 0},
                                     {"accumulated_cache_read_tokens", "INTEGER", false, kNone, 0},
                                     {"accumulated_cache_write_tokens", "INTEGER", false, kNone, 0},
                                     {"accumulated_cost", "REAL", false, kNone, 0},
                                     {"schedule_id", "TEXT", false, kNone, 0},
                                     {"recipe_json", "TEXT", false, kNone, 0},
                                     {"user_recipe_values_json", "TEXT", false, kNone, 0},
                                     {"provider_name", "TEXT", false, kNone, 0},
                                     {"model_config_json", "TEXT", false, kNone, 0},
                                     {"nuvex_mode", "TEXT", true, "'auto'", 0},
                                     {"archived_at", "TIMESTAMP", false, kNone, 0},
                                     {"project_id", "TEXT", false, kNone, 0},
                                     {"parent_session_id", "TEXT", false, kNone, 0},
                                 }));

  EXPECT_EQ(columns("messages"), (std::vector<C>{
                                     {"id", "INTEGER", false, kNone, 1},
                                     {"message_id", "TEXT", false, kNone, 0},
                                     {"session_id", "TEXT", true, kNone, 0},
                                     {"role", "TEXT", true, kNone, 0},
                                     {"content_json", "TEXT", true, kNone, 0},
                                     {"created_timestamp", "INTEGER", true, kNone, 0},
                                     {"timestamp", "TIMESTAMP", false, "CURRENT_TIMESTAMP", 0},
                                     {"tokens", "INTEGER", false, kNone, 0},
                                     {"metadata_json", "TEXT", false, kNone, 0},
                                 }));

  EXPECT_EQ(columns("usage_ledger"), (std::vector<C>{
                                         {"id", "INTEGER", false, kNone, 1},
                                         {"session_id", "TEXT", true, kNone, 0},
                                         {"created_timestamp", "INTEGER", true, kNone, 0},
                                         {"model", "TEXT", false, kNone, 0},
                                         {"input_tokens", "INTEGER", false, kNone, 0},
                                         {"output_tokens", "INTEGER", false, kNone, 0},
                                         {"total_tokens", "INTEGER", false, kNone, 0},
                                         {"cache_read_tokens", "INTEGER", false, kNone, 0},
                                         {"cache_write_tokens", "INTEGER", false, kNone, 0},
                                         {"cost", "REAL", false, kNone, 0},
                                         {"cost_source", "TEXT", false, kNone, 0},
                                         {"is_compaction", "INTEGER", false, "0", 0},
                                     }));

  EXPECT_EQ(columns("session_turn_leases"), (std::vector<C>{
                                                {"session_id", "TEXT", false, kNone, 1},
                                                {"holder_pid", "INTEGER", true, kNone, 0},
                                                {"holder_process", "TEXT", true, kNone, 0},
                                                {"turn_id", "TEXT", true, kNone, 0},
                                                {"taken_at", "TIMESTAMP", false, "CURRENT_TIMESTAMP", 0},
                                            }));

  // AUTOINCREMENT brings sqlite_sequence along; nothing else may appear.
  EXPECT_EQ(
      strings("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
      (std::vector<std::string>{"messages", "provider_inventory_entries", "provider_inventory_models", "schema_version",
                                "session_turn_leases", "sessions", "sqlite_sequence", "usage_ledger"}));
}

TEST_F(SchemaTest, FreshDatabaseRecordsOnlyTheCurrentVersion) {
  create();
  EXPECT_EQ(CURRENT_SCHEMA_VERSION, 17);
  EXPECT_EQ(strings("SELECT version FROM schema_version"), std::vector<std::string>{"17"});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM schema_version WHERE applied_at IS NOT NULL"), 1);
  EXPECT_TRUE(conn_->autocommit());
}

TEST_F(SchemaTest, IndexesCoverTheirColumns) {
  create();

  // Index name -> "table:col col ..." with DESC marked, read back from SQLite.
  auto describe = [&](const std::string& index) {
    auto table = conn_->prepare("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = ?");
    EXPECT_TRUE(table);
    EXPECT_TRUE(table->bind_text(1, index));
    if (!table->step().value_or(false)) return index + " missing";
    std::string out = table->column_text(0) + ":";
    auto st = conn_->prepare("SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_text(1, index));
    while (st->step().value_or(false)) out += " " + st->column_text(0) + (st->column_int64(1) ? " DESC" : "");
    return out;
  };

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"idx_messages_session", "messages: session_id"},
      {"idx_messages_timestamp", "messages: timestamp"},
      {"idx_messages_message_id", "messages: message_id"},
      {"idx_messages_session_created", "messages: session_id created_timestamp id"},
      {"idx_sessions_updated", "sessions: updated_at DESC"},
      {"idx_sessions_type", "sessions: session_type"},
      {"idx_sessions_parent", "sessions: parent_session_id"},
      {"idx_usage_ledger_session", "usage_ledger: session_id"},
      {"idx_provider_inventory_provider_id", "provider_inventory_entries: provider_id"},
  };
  // Named indexes only; the automatic ones of primary keys are not ours.
  std::vector<std::string> names = strings("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
  ASSERT_EQ(names.size(), expected.size());
  for (const auto& [name, shape] : expected) EXPECT_EQ(describe(name), shape) << name;
}

TEST_F(SchemaTest, CreatingAgainChangesNothing) {
  create();
  ASSERT_TRUE(conn_->exec("INSERT INTO sessions (id, working_dir) VALUES ('20250101_1', '/w')"));
  const auto before = strings("SELECT sql FROM sqlite_master ORDER BY name");

  create();

  EXPECT_EQ(strings("SELECT sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(strings("SELECT version FROM schema_version"), std::vector<std::string>{"17"});
  EXPECT_EQ(strings("SELECT id FROM sessions"), std::vector<std::string>{"20250101_1"});
}

TEST_F(SchemaTest, ExistingTablesWithoutVersionTableAreKeptAndVersionRecorded) {
  ASSERT_TRUE(conn_->exec("CREATE TABLE sessions (id TEXT PRIMARY KEY, working_dir TEXT NOT NULL, session_type TEXT,"
                          " updated_at TIMESTAMP, parent_session_id TEXT);"
                          "CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, message_id TEXT,"
                          " created_timestamp INTEGER, timestamp TIMESTAMP);"
                          "INSERT INTO sessions (id, working_dir) VALUES ('old', '/w');"));

  create();

  EXPECT_EQ(columns("sessions").size(), 5u);
  EXPECT_EQ(strings("SELECT id FROM sessions"), std::vector<std::string>{"old"});
  EXPECT_EQ(strings("SELECT version FROM schema_version"), std::vector<std::string>{"17"});
  EXPECT_EQ(columns("usage_ledger").size(), 12u);
}

TEST_F(SchemaTest, FailingStatementRollsBackEverything) {
  // A view under a table's name makes the table's IF NOT EXISTS a no-op and
  // the index on it fail, after the version row was already written.
  ASSERT_TRUE(conn_->exec("CREATE VIEW usage_ledger AS SELECT 1 AS session_id"));

  auto r = create_schema(*conn_);

  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find<sqlite::SqliteError>(), nullptr) << r.error().full_message();
  EXPECT_TRUE(conn_->autocommit());
  EXPECT_EQ(strings("SELECT name FROM sqlite_master WHERE type <> 'view'"), std::vector<std::string>{});
}

TEST_F(SchemaTest, SessionRowWithOnlyRequiredColumnsGetsDefaults) {
  create();
  ASSERT_TRUE(conn_->exec("INSERT INTO sessions (id, session_type, working_dir) VALUES ('s', 'user', '/w')"));

  auto st = conn_->prepare("SELECT * FROM sessions");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value_or(false));
  auto text = [&](std::string_view col) { return st->column_text(*st->column_index(col)); };
  EXPECT_EQ(text("name"), "");
  EXPECT_EQ(text("description"), "");
  EXPECT_EQ(st->column_type(*st->column_index("user_set_name")), sqlite::ColumnType::Integer);
  EXPECT_EQ(text("user_set_name"), "0");
  EXPECT_EQ(text("extension_data"), "{}");
  EXPECT_EQ(text("nuvex_mode"), "auto");
  // "YYYY-MM-DD HH:MM:SS" in UTC.
  EXPECT_EQ(text("created_at").size(), 19u);
  EXPECT_EQ(text("created_at")[10], ' ');
  EXPECT_EQ(text("updated_at"), text("created_at"));

  const std::vector<std::string> given = {"id",          "name",       "description",   "user_set_name", "session_type",
                                          "working_dir", "created_at", "updated_at",    "extension_data", "nuvex_mode"};
  for (int i = 0; i < st->column_count(); ++i) {
    if (std::ranges::find(given, st->column_name(i)) != given.end()) continue;
    EXPECT_TRUE(st->column_is_null(i)) << st->column_name(i);
  }
}

TEST_F(SchemaTest, ForeignKeysGuardMessagesAndCascadeTheLedger) {
  create();
  EXPECT_FALSE(conn_->exec("INSERT INTO messages (session_id, role, content_json, created_timestamp)"
                           " VALUES ('missing', 'user', '[]', 1)"));
  EXPECT_FALSE(conn_->exec("INSERT INTO usage_ledger (session_id, created_timestamp) VALUES ('missing', 1)"));

  ASSERT_TRUE(conn_->exec("INSERT INTO sessions (id, working_dir) VALUES ('s', '/w');"
                          "INSERT INTO messages (session_id, role, content_json, created_timestamp)"
                          " VALUES ('s', 'user', '[]', 1);"
                          "INSERT INTO usage_ledger (session_id, created_timestamp) VALUES ('s', 1);"));
  EXPECT_EQ(scalar("SELECT is_compaction FROM usage_ledger"), 0);

  // Messages must go first; only the ledger follows its session.
  EXPECT_FALSE(conn_->exec("DELETE FROM sessions WHERE id = 's'"));
  ASSERT_TRUE(conn_->exec("DELETE FROM messages WHERE session_id = 's'"));
  ASSERT_TRUE(conn_->exec("DELETE FROM sessions WHERE id = 's'"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM usage_ledger"), 0);
}

}  // namespace
}  // namespace nuvex::session
