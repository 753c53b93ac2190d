#include "store/inventory_tables/inventory_tables.hpp"

#include <array>
#include <string_view>

namespace nuvex::inventory_tables {

namespace {

// Part of the sessions database's on-disk layout: change only with a
// migration step.
constexpr std::array<std::string_view, 3> kStatements = {
    "CREATE TABLE IF NOT EXISTS provider_inventory_entries (\n"
    "    inventory_key TEXT PRIMARY KEY,\n"
    "    provider_id TEXT NOT NULL,\n"
    "    provider_family TEXT NOT NULL,\n"
    "    last_updated_at TEXT,\n"
    "    last_refresh_attempt_at TEXT,\n"
    "    last_refresh_error TEXT,\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ")",
    "CREATE TABLE IF NOT EXISTS provider_inventory_models (\n"
    "    inventory_key TEXT NOT NULL REFERENCES provider_inventory_entries(inventory_key) ON DELETE CASCADE,\n"
    "    ordinal INTEGER NOT NULL,\n"
    "    model_id TEXT NOT NULL,\n"
    "    name TEXT NOT NULL,\n"
    "    family TEXT,\n"
    "    context_limit INTEGER,\n"
    "    reasoning BOOLEAN,\n"
    "    recommended BOOLEAN,\n"
    "    PRIMARY KEY (inventory_key, ordinal)\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_provider_inventory_provider_id ON provider_inventory_entries(provider_id)",
};

}  // namespace

base::Result<void> create_tables(sqlite::Connection& conn) {
  for (std::string_view sql : kStatements) NUVEX_TRY(conn.exec(sql));
  return {};
}

}  // namespace nuvex::inventory_tables
