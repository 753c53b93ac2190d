#include "core/inventory/storage.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/log.hpp"
#include "base/time.hpp"
#include "core/session/session_manager.hpp"

namespace nuvex::inventory {

namespace {

constexpr std::string_view kSelectEntry =
    "SELECT last_updated_at, last_refresh_attempt_at, last_refresh_error FROM provider_inventory_entries "
    "WHERE inventory_key = ?";

constexpr std::string_view kSelectModels =
    "SELECT model_id, name, family, context_limit, reasoning, recommended FROM provider_inventory_models "
    "WHERE inventory_key = ? ORDER BY ordinal";

// The writers differ only in the times and the error they bind.
constexpr std::string_view kUpsertEntry =
    "INSERT INTO provider_inventory_entries (inventory_key, provider_id, provider_family, last_updated_at, "
    "last_refresh_attempt_at, last_refresh_error, updated_at) VALUES (?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
    "ON CONFLICT(inventory_key) DO UPDATE SET provider_id = excluded.provider_id, "
    "provider_family = excluded.provider_family, last_updated_at = excluded.last_updated_at, "
    "last_refresh_attempt_at = excluded.last_refresh_attempt_at, last_refresh_error = excluded.last_refresh_error, "
    "updated_at = CURRENT_TIMESTAMP";

constexpr std::string_view kDeleteModels = "DELETE FROM provider_inventory_models WHERE inventory_key = ?";

constexpr std::string_view kInsertModel =
    "INSERT INTO provider_inventory_models (inventory_key, ordinal, model_id, name, family, context_limit, "
    "reasoning, recommended) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

std::optional<std::string> optional_text(const sqlite::Statement& row, int column) {
  if (row.column_is_null(column)) return std::nullopt;
  return row.column_text(column);
}

std::optional<TimePoint> stored_time(const sqlite::Statement& row, int column, std::string_view inventory_key,
                                     std::string_view what) {
  auto parsed = parse_optional_datetime(optional_text(row, column));
  if (parsed) return *parsed;
  base::log::warn("ignoring unreadable stored provider inventory time",
                  {{"inventory_key", inventory_key}, {"column", what}, {"error", parsed.error().full_message()}});
  return std::nullopt;
}

base::Result<void> bind_optional_text(sqlite::Statement& stmt, int index, const std::optional<std::string>& value) {
  if (value) return stmt.bind_text(index, *value);
  return stmt.bind_null(index);
}

base::Result<void> bind_upsert(sqlite::Statement& stmt, const InventoryIdentity& identity,
                               const std::optional<TimePoint>& updated_at, TimePoint attempted_at,
                               const std::optional<std::string>& error) {
  NUVEX_TRY(stmt.bind_text(1, identity.inventory_key));
  NUVEX_TRY(stmt.bind_text(2, identity.provider_id));
  NUVEX_TRY(stmt.bind_text(3, identity.provider_family));
  std::optional<std::string> updated_text;
  if (updated_at) updated_text = format_inventory_time(*updated_at);
  NUVEX_TRY(bind_optional_text(stmt, 4, updated_text));
  NUVEX_TRY(stmt.bind_text(5, format_inventory_time(attempted_at)));
  return bind_optional_text(stmt, 6, error);
}

}  // namespace

base::Result<std::optional<TimePoint>> parse_optional_datetime(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return NUVEX_TRY(base::parse_rfc3339(*text));
}

std::string format_inventory_time(TimePoint t) { return base::format_rfc3339_utc_offset(t); }

namespace {

// The entry row's fields of a snapshot; false when the key has no row.
base::Result<bool> read_entry_row(sqlite::Connection& conn, std::string_view inventory_key,
                                  InventorySnapshot& snapshot) {
  auto entry = NUVEX_TRY(conn.prepare_cached(kSelectEntry));
  NUVEX_TRY(entry->bind_text(1, inventory_key));
  if (!NUVEX_TRY(entry->step())) return false;
  snapshot.last_updated_at = stored_time(*entry, 0, inventory_key, "last_updated_at");
  snapshot.last_refresh_attempt_at = stored_time(*entry, 1, inventory_key, "last_refresh_attempt_at");
  snapshot.last_refresh_error = optional_text(*entry, 2);
  return true;
}

}  // namespace

base::Result<std::optional<InventorySnapshot>> InventoryStorage::read_entry(std::string_view inventory_key,
                                                                          const base::CancellationToken& token) const {
  auto pool = NUVEX_TRY(storage_->pool(token));
  auto conn = NUVEX_TRY(pool.acquire(token));
  InventorySnapshot snapshot;
  if (!NUVEX_TRY(read_entry_row(*conn, inventory_key, snapshot))) return std::nullopt;
  return snapshot;
}

base::Result<std::optional<InventorySnapshot>> InventoryStorage::read_snapshot(
    std::string_view inventory_key, const base::CancellationToken& token) const {
  auto pool = NUVEX_TRY(storage_->pool(token));
  auto conn = NUVEX_TRY(pool.acquire(token));
  InventorySnapshot snapshot;
  if (!NUVEX_TRY(read_entry_row(*conn, inventory_key, snapshot))) return std::nullopt;
  auto rows = NUVEX_TRY(conn->prepare_cached(kSelectModels));
  NUVEX_TRY(rows->bind_text(1, inventory_key));
  while (NUVEX_TRY(rows->step())) {
    InventoryModel model{.id = rows->column_text(0), .name = rows->column_text(1), .family = optional_text(*rows, 2)};
    if (!rows->column_is_null(3)) {
      const std::int64_t limit = rows->column_int64(3);
      if (limit >= 0) model.context_limit = static_cast<std::uint64_t>(limit);
      else
        base::log::warn("ignoring negative stored provider inventory context limit",
                        {{"inventory_key", inventory_key}, {"model", model.id}, {"context_limit", limit}});
    }
    if (!rows->column_is_null(4)) model.reasoning = rows->column_int64(4) != 0;
    model.recommended = !rows->column_is_null(5) && rows->column_int64(5) != 0;
    snapshot.models.push_back(std::move(model));
  }
  return snapshot;
}

base::Result<void> InventoryStorage::upsert_entry(const InventoryIdentity& identity,
                                                  const std::optional<std::string>& error,
                                                  const base::CancellationToken& token) const {
  // Under the write turn: a write that took none would hold SQLite's lock
  // while the turn's holder sleeps in the busy handler. The last success is read in the same transaction, so a
  // success stored meanwhile is carried forward rather than undone.
  auto pool = NUVEX_TRY(storage_->pool(token));
  auto conn = NUVEX_TRY(pool.acquire_writer(token));
  auto tx = NUVEX_TRY(conn->begin(sqlite::BeginKind::Immediate));
  InventorySnapshot stored;
  NUVEX_TRY(read_entry_row(*conn, identity.inventory_key, stored));
  {
    auto stmt = NUVEX_TRY(conn->prepare_cached(kUpsertEntry));
    NUVEX_TRY(bind_upsert(*stmt, identity, stored.last_updated_at, std::chrono::system_clock::now(), error));
    NUVEX_TRY(stmt->run());
  }
  return tx.commit();
}

base::Result<void> InventoryStorage::mark_refresh_started(const InventoryIdentity& identity,
                                                          const base::CancellationToken& token) const {
  return upsert_entry(identity, std::nullopt, token);
}

base::Result<void> InventoryStorage::store_refresh_error_for_identity(const InventoryIdentity& identity,
                                                                      std::string_view error,
                                                                      const base::CancellationToken& token) const {
  return upsert_entry(identity, std::string(error), token);
}

base::Result<void> InventoryStorage::store_refreshed_models_for_identity(const InventoryIdentity& identity,
                                                                         const std::vector<std::string>& model_ids,
                                                                         const base::CancellationToken& token) const {
  const auto rows = enrich_model_ids_with_canonical(identity.provider_family, model_ids);
  const TimePoint now = std::chrono::system_clock::now();
  auto pool = NUVEX_TRY(storage_->pool(token));
  auto conn = NUVEX_TRY(pool.acquire_writer(token));
  auto tx = NUVEX_TRY(conn->begin(sqlite::BeginKind::Immediate));
  {
    auto upsert = NUVEX_TRY(conn->prepare_cached(kUpsertEntry));
    NUVEX_TRY(bind_upsert(*upsert, identity, now, now, std::nullopt));
    NUVEX_TRY(upsert->run());
  }
  {
    auto del = NUVEX_TRY(conn->prepare_cached(kDeleteModels));
    NUVEX_TRY(del->bind_text(1, identity.inventory_key));
    NUVEX_TRY(del->run());
  }
  auto insert = NUVEX_TRY(conn->prepare_cached(kInsertModel));
  for (std::size_t ordinal = 0; ordinal < rows.size(); ++ordinal) {
    const auto& row = rows[ordinal];
    NUVEX_TRY(insert->reset());
    NUVEX_TRY(insert->bind_text(1, identity.inventory_key));
    NUVEX_TRY(insert->bind_int64(2, static_cast<std::int64_t>(ordinal)));
    NUVEX_TRY(insert->bind_text(3, row.id));
    NUVEX_TRY(insert->bind_text(4, row.name));
    NUVEX_TRY(bind_optional_text(*insert, 5, row.family));
    if (row.context_limit) {
      if (*row.context_limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return base::fail(
            fmt::format("context limit {} of model {} does not fit the inventory table", *row.context_limit, row.id));
      NUVEX_TRY(insert->bind_int64(6, static_cast<std::int64_t>(*row.context_limit)));
    } else {
      NUVEX_TRY(insert->bind_null(6));
    }
    if (row.reasoning) NUVEX_TRY(insert->bind_int64(7, *row.reasoning ? 1 : 0));
    else NUVEX_TRY(insert->bind_null(7));
    NUVEX_TRY(insert->bind_int64(8, row.recommended ? 1 : 0));
    NUVEX_TRY(insert->run());
  }
  return tx.commit();
}

}  // namespace nuvex::inventory
