#include "core/session/ledger_sums.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>

namespace nuvex::session {

namespace {

// Same aggregates as the catch-up booking and the totals read take.
constexpr std::string_view kSelectLedgerSums =
    "SELECT SUM(input_tokens), SUM(output_tokens), SUM(total_tokens),\n"
    "    SUM(cache_read_tokens), SUM(cache_write_tokens), SUM(cost), COUNT(*),\n"
    "    COUNT(cost)\n"
    "FROM usage_ledger WHERE session_id = ?";

}  // namespace

bool LedgerSums::add(const std::optional<std::int64_t> (&row_tokens)[5], std::optional<double> row_cost) {
  for (std::size_t kind = 0; kind < std::size(tokens); ++kind) {
    if (row_tokens[kind] && __builtin_add_overflow(tokens[kind], *row_tokens[kind], &tokens[kind])) return false;
  }
  // SUM's running total starts at 0.0 and takes each value in turn.
  if (row_cost) cost = cost.value_or(0.0) + *row_cost;
  // Infinities of both signs make the running total NaN, which SUM reports
  // as NULL from then on: only the statement itself keeps that figure.
  if (cost && std::isnan(*cost)) return false;
  ++rows;
  return true;
}

base::Result<std::optional<LedgerSums>> read_ledger_sums(sqlite::Connection& conn, std::string_view session_id) {
  auto cached = NUVEX_TRY(conn.prepare_cached(kSelectLedgerSums));
  auto& row = *cached;
  NUVEX_TRY(row.bind_text(1, session_id));
  if (!NUVEX_TRY(row.step())) return std::optional<LedgerSums>();
  LedgerSums sums;
  for (int kind = 0; kind < 5; ++kind) {
    switch (row.column_type(kind)) {
      case sqlite::ColumnType::Null: break;
      case sqlite::ColumnType::Integer: sums.tokens[kind] = row.column_int64(kind); break;
      default: return std::optional<LedgerSums>();
    }
  }
  switch (row.column_type(5)) {
    case sqlite::ColumnType::Null:
      // Costs whose total came to NaN: not a sum that can be carried on.
      if (row.column_int64(7) > 0) return std::optional<LedgerSums>();
      break;
    case sqlite::ColumnType::Float: sums.cost = row.column_double(5); break;
    default: return std::optional<LedgerSums>();
  }
  sums.rows = row.column_int64(6);
  return std::optional<LedgerSums>(sums);
}

bool sums_add_in_order(sqlite::Connection& conn) {
  // 0: not asked yet; 1: in order; 2: otherwise (or the question failed).
  static std::atomic<int> answer{0};
  if (const int known = answer.load(std::memory_order_acquire)) return known == 1;
  // Added one at a time, 1.0 is lost beside 1e16; a compensated sum keeps it.
  bool in_order = false;
  if (auto probe = conn.prepare("SELECT SUM(column1) FROM (VALUES (1e16), (1.0), (-1e16))")) {
    if (auto stepped = probe->step(); stepped && *stepped && probe->column_type(0) == sqlite::ColumnType::Float)
      in_order = probe->column_double(0) == 0.0;
  } else {
    return false;  // asked again next time
  }
  answer.store(in_order ? 1 : 2, std::memory_order_release);
  return in_order;
}

std::optional<LedgerSums> LedgerSumsCache::find(std::string_view session_id, const RowsVouch& now) const {
  if (now.connection == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = slot_in(slots_, session_id);
  if (it == slots_.end() || it->vouch != now) return std::nullopt;
  return it->sums;
}

std::optional<std::int64_t> LedgerSumsCache::rows_seen(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  auto it = slot_in(slots_, session_id);
  if (it == slots_.end()) return std::nullopt;
  return it->sums.rows;
}

void LedgerSumsCache::store(std::string_view session_id, const LedgerSums& sums, const RowsVouch& vouch) {
  if (vouch.connection == 0) return;
  std::lock_guard lock(mu_);
  auto it = slot_in(slots_, session_id);
  if (it != slots_.end()) {
    it->sums = sums;
    it->vouch = vouch;
    return;
  }
  if (slots_.size() >= kMaxSessions) slots_.erase(slots_.begin());
  slots_.push_back(Slot{std::string(session_id), sums, vouch});
}

void LedgerSumsCache::revouch(const RowsVouch& before, const RowsVouch& after) {
  if (before.connection == 0 || before.connection != after.connection) return;
  std::lock_guard lock(mu_);
  for (auto& slot : slots_)
    if (slot.vouch == before) slot.vouch = after;
}

void LedgerSumsCache::invalidate(std::string_view session_id) {
  std::lock_guard lock(mu_);
  std::erase_if(slots_, [&](const Slot& slot) { return slot.session_id == session_id; });
}

}  // namespace nuvex::session
