// Bringing a sessions database written by an earlier version to the current
// schema. The statements are frozen history: a released step never changes.

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "base/log.hpp"
#include "core/session/schema.hpp"
#include "core/session/session_manager.hpp"
#include "store/inventory_tables/inventory_tables.hpp"

namespace nuvex::session {

namespace {

constexpr std::string_view kLogTarget = "nuvex::session::session_manager";

void log_info(std::string_view message) { base::log::info(message, {{"target", kLogTarget}}); }

base::Result<bool> has_session_column(sqlite::Connection& conn, std::string_view name) {
  auto count = NUVEX_TRY(conn.prepare("SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE name = ?"));
  NUVEX_TRY(count.bind_text(1, name));
  if (!NUVEX_TRY(count.step())) return false;
  return count.column_int64(0) > 0;
}

// Adds a column only when an earlier partial upgrade has not already.
base::Result<void> add_session_column_if_missing(sqlite::Connection& conn, std::string_view name,
                                                 std::string_view type) {
  if (NUVEX_TRY(has_session_column(conn, name))) return {};
  return conn.exec(fmt::format("ALTER TABLE sessions ADD COLUMN {} {}", name, type));
}

base::Result<void> exec_all(sqlite::Connection& conn, std::initializer_list<std::string_view> statements) {
  for (std::string_view sql : statements) NUVEX_TRY(conn.exec(sql));
  return {};
}

constexpr std::string_view kCreateThreads =
    "CREATE TABLE IF NOT EXISTS threads (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    name TEXT NOT NULL DEFAULT 'New Chat',\n"
    "    user_set_name BOOLEAN DEFAULT FALSE,\n"
    "    working_dir TEXT,\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "    archived_at TIMESTAMP,\n"
    "    metadata_json TEXT DEFAULT '{}'\n"
    ")";

constexpr std::string_view kCreateThreadMessages =
    "CREATE TABLE IF NOT EXISTS thread_messages (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    thread_id TEXT NOT NULL REFERENCES threads(id),\n"
    "    session_id TEXT,\n"
    "    message_id TEXT,\n"
    "    role TEXT NOT NULL,\n"
    "    content_json TEXT NOT NULL,\n"
    "    created_timestamp INTEGER NOT NULL,\n"
    "    metadata_json TEXT DEFAULT '{}'\n"
    ")";

}  // namespace

base::Result<std::int32_t> SessionStorage::get_schema_version(sqlite::Connection& conn) {
  auto exists =
      NUVEX_TRY(conn.prepare("SELECT EXISTS (\n"
                             "    SELECT name FROM sqlite_master\n"
                             "    WHERE type='table' AND name='schema_version'\n"
                             ")"));
  if (!NUVEX_TRY(exists.step()) || exists.column_int64(0) == 0) return 0;
  auto max = NUVEX_TRY(conn.prepare("SELECT MAX(version) FROM schema_version"));
  if (!NUVEX_TRY(max.step()) || max.column_is_null(0)) {
    return std::unexpected(base::Error("the schema_version table holds no version"));
  }
  std::int64_t version = max.column_int64(0);
  if (version < INT32_MIN || version > INT32_MAX) {
    return std::unexpected(base::Error(fmt::format("schema version out of range: {}", version)));
  }
  return static_cast<std::int32_t>(version);
}

base::Result<void> SessionStorage::apply_migration(sqlite::Connection& conn, std::int32_t version) {
  switch (version) {
    case 1: return conn.exec(kCreateSchemaVersionTable);
    case 2: return conn.exec("ALTER TABLE sessions ADD COLUMN user_recipe_values_json TEXT");
    case 3: return conn.exec("ALTER TABLE messages ADD COLUMN metadata_json TEXT");
    case 4:
      return exec_all(conn, {"ALTER TABLE sessions ADD COLUMN name TEXT DEFAULT ''",
                             "ALTER TABLE sessions ADD COLUMN user_set_name BOOLEAN DEFAULT FALSE"});
    case 5:
      return exec_all(conn, {"ALTER TABLE sessions ADD COLUMN session_type TEXT NOT NULL DEFAULT 'user'",
                             "CREATE INDEX idx_sessions_type ON sessions(session_type)"});
    case 6:
      return exec_all(conn, {"ALTER TABLE sessions ADD COLUMN provider_name TEXT",
                             "ALTER TABLE sessions ADD COLUMN model_config_json TEXT"});
    case 7:
      return exec_all(conn, {"ALTER TABLE messages ADD COLUMN message_id TEXT",
                             "UPDATE messages\n"
                             "SET message_id = 'msg_' || session_id || '_' || id",
                             "CREATE INDEX idx_messages_message_id ON messages(message_id)"});
    case 8: return conn.exec("ALTER TABLE sessions ADD COLUMN nuvex_mode TEXT NOT NULL DEFAULT 'auto'");
    case 9:
      return conn.exec(
          "UPDATE sessions\n"
          "SET session_type = 'acp'\n"
          "WHERE session_type = 'user'\n"
          "AND name = 'ACP Session'\n"
          "AND user_set_name = FALSE");
    case 10:
      NUVEX_TRY(add_session_column_if_missing(conn, "thread_id", "TEXT"));
      return exec_all(conn, {"CREATE INDEX IF NOT EXISTS idx_sessions_thread ON sessions(thread_id)", kCreateThreads,
                             kCreateThreadMessages,
                             "CREATE INDEX IF NOT EXISTS idx_thread_messages_thread ON thread_messages(thread_id)",
                             "CREATE INDEX IF NOT EXISTS idx_thread_messages_message_id ON thread_messages(message_id)"});
    case 11: return inventory_tables::create_tables(conn);
    case 12:
      NUVEX_TRY(add_session_column_if_missing(conn, "archived_at", "TIMESTAMP"));
      return add_session_column_if_missing(conn, "project_id", "TEXT");
    case 13: return add_session_column_if_missing(conn, "accumulated_cost", "REAL");
    case 14:
      for (std::string_view name : {"cache_read_tokens", "cache_write_tokens", "accumulated_cache_read_tokens",
                                    "accumulated_cache_write_tokens"}) {
        NUVEX_TRY(add_session_column_if_missing(conn, name, "INTEGER"));
      }
      return {};
    case 15:
      if (!NUVEX_TRY(has_session_column(conn, "parent_session_id"))) {
        NUVEX_TRY(exec_all(conn, {"ALTER TABLE sessions ADD COLUMN parent_session_id TEXT",
                                  "CREATE INDEX IF NOT EXISTS idx_sessions_parent ON sessions(parent_session_id)"}));
      }
      return exec_all(conn, {kCreateUsageLedgerTable,
                             "CREATE INDEX IF NOT EXISTS idx_usage_ledger_session ON usage_ledger(session_id)"});
    case 16:
      return conn.exec(
          "CREATE INDEX IF NOT EXISTS idx_messages_session_created ON messages(session_id, created_timestamp, id)");
    case 17: return conn.exec(kCreateTurnLeasesTable);
    default: return std::unexpected(base::Error(fmt::format("Unknown migration version: {}", version)));
  }
}

base::Result<void> SessionStorage::run_migrations(const base::CancellationToken& token) {
  auto conn = NUVEX_TRY(pool_.acquire_writer(token));
  // Looked at first without the write lock: a file already current, which
  // is every start but the first after an upgrade, then costs no commit.
  if (NUVEX_TRY(get_schema_version(*conn)) >= CURRENT_SCHEMA_VERSION) return {};
  auto tx = NUVEX_TRY(conn->begin(sqlite::BeginKind::Immediate));
  // Read again under the lock: another process may have migrated meanwhile.
  const std::int32_t current = NUVEX_TRY(get_schema_version(*conn));
  if (current >= CURRENT_SCHEMA_VERSION) return tx.commit();
  log_info(fmt::format("Running database migrations from v{} to v{}...", current, CURRENT_SCHEMA_VERSION));
  for (std::int32_t v = current + 1; v <= CURRENT_SCHEMA_VERSION; ++v) {
    log_info(fmt::format("  Applying migration v{}...", v));
    NUVEX_TRY(apply_migration(*conn, v));
    auto record = NUVEX_TRY(conn->prepare("INSERT INTO schema_version (version) VALUES (?)"));
    NUVEX_TRY(record.bind_int64(1, v));
    NUVEX_TRY(record.run());
    log_info(fmt::format("  ✓ Migration v{} complete", v));
  }
  log_info("All migrations complete");
  return tx.commit();
}

}  // namespace nuvex::session
