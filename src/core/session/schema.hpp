#pragma once

// The layout of a freshly created sessions database. The file is shared with
// other processes and outlives every run, so these texts are an external
// interface: change them only together with a migration step.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "store/sqlite/sqlite.hpp"

namespace nuvex::session {

// The version a fresh database is recorded at, and the last migration step.
inline constexpr std::int32_t CURRENT_SCHEMA_VERSION = 17;

inline constexpr std::string_view kCreateSchemaVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_version (\n"
    "    version INTEGER PRIMARY KEY,\n"
    "    applied_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ")";

inline constexpr std::string_view kRecordSchemaVersion = "INSERT OR IGNORE INTO schema_version (version) VALUES (?)";

inline constexpr std::string_view kCreateSessionsTable =
    "CREATE TABLE IF NOT EXISTS sessions (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    name TEXT NOT NULL DEFAULT '',\n"
    "    description TEXT NOT NULL DEFAULT '',\n"
    "    user_set_name BOOLEAN DEFAULT FALSE,\n"
    "    session_type TEXT NOT NULL DEFAULT 'user',\n"
    "    working_dir TEXT NOT NULL,\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "    extension_data TEXT DEFAULT '{}',\n"
    "    total_tokens INTEGER,\n"
    "    input_tokens INTEGER,\n"
    "    output_tokens INTEGER,\n"
    "    cache_read_tokens INTEGER,\n"
    "    cache_write_tokens INTEGER,\n"
    "    accumulated_total_tokens INTEGER,\n"
    "    accumulated_input_tokens INTEGER,\n"
    "    accumulated_output_tokens INTEGER,\n"
    "    accumulated_cache_read_tokens INTEGER,\n"
    "    accumulated_cache_write_tokens INTEGER,\n"
    "    accumulated_cost REAL,\n"
    "    schedule_id TEXT,\n"
    "    recipe_json TEXT,\n"
    "    user_recipe_values_json TEXT,\n"
    "    provider_name TEXT,\n"
    "    model_config_json TEXT,\n"
    "    nuvex_mode TEXT NOT NULL DEFAULT 'auto',\n"
    "    archived_at TIMESTAMP,\n"
    "    project_id TEXT,\n"
    "    parent_session_id TEXT\n"
    ")";

// Messages carry no ON DELETE rule: a session's messages must be removed
// before its row, so a stray delete cannot silently drop a conversation.
inline constexpr std::string_view kCreateMessagesTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    message_id TEXT,\n"
    "    session_id TEXT NOT NULL REFERENCES sessions(id),\n"
    "    role TEXT NOT NULL,\n"
    "    content_json TEXT NOT NULL,\n"
    "    created_timestamp INTEGER NOT NULL,\n"
    "    timestamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "    tokens INTEGER,\n"
    "    metadata_json TEXT\n"
    ")";

inline constexpr std::string_view kCreateUsageLedgerTable =
    "CREATE TABLE IF NOT EXISTS usage_ledger (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,\n"
    "    created_timestamp INTEGER NOT NULL,\n"
    "    model TEXT,\n"
    "    input_tokens INTEGER,\n"
    "    output_tokens INTEGER,\n"
    "    total_tokens INTEGER,\n"
    "    cache_read_tokens INTEGER,\n"
    "    cache_write_tokens INTEGER,\n"
    "    cost REAL,\n"
    "    cost_source TEXT,\n"
    "    is_compaction INTEGER DEFAULT 0\n"
    ")";

// The turn running on a session, at most one (see turn_lease.hpp): its
// process, named so that a later process with the same pid is not taken for
// it, and the turn's own id. A row outlives a holder that crashed; readers
// take it for free once that process is gone.
inline constexpr std::string_view kCreateTurnLeasesTable =
    "CREATE TABLE IF NOT EXISTS session_turn_leases (\n"
    "    session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,\n"
    "    holder_pid INTEGER NOT NULL,\n"
    "    holder_process TEXT NOT NULL,\n"
    "    turn_id TEXT NOT NULL,\n"
    "    taken_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ")";

// In creation order.
inline constexpr std::array<std::string_view, 8> kCreateIndexes = {
    "CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id)",
    "CREATE INDEX IF NOT EXISTS idx_messages_timestamp ON messages(timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_messages_message_id ON messages(message_id)",
    // The usual read of a conversation orders by time, then by row number.
    "CREATE INDEX IF NOT EXISTS idx_messages_session_created ON messages(session_id, created_timestamp, id)",
    "CREATE INDEX IF NOT EXISTS idx_sessions_updated ON sessions(updated_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_sessions_type ON sessions(session_type)",
    "CREATE INDEX IF NOT EXISTS idx_sessions_parent ON sessions(parent_session_id)",
    "CREATE INDEX IF NOT EXISTS idx_usage_ledger_session ON usage_ledger(session_id)",
};

// Writes the whole schema at CURRENT_SCHEMA_VERSION in one write transaction.
// Every statement leaves existing objects alone, so running it again, or on a
// file that already holds some of the tables, only records the version. The
// first failing statement rolls everything back and is returned unchanged.
base::Result<void> create_schema(sqlite::Connection& conn);

}  // namespace nuvex::session
