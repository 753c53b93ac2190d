// Booking each model call's usage against its session, and the totals of a
// session together with every sub-session started under it.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/session/ledger_sums.hpp"
#include "core/session/row.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/store_ops.hpp"

namespace nuvex::session {

namespace {

// Sessions whose accumulated counters predate the ledger (or came from the
// legacy import) get one row making up the difference, so that the ledger
// never reports less than the session does.
constexpr std::string_view kInsertCatchUpRow =
    "INSERT INTO usage_ledger (\n"
    "    session_id, created_timestamp,\n"
    "    input_tokens, output_tokens, total_tokens,\n"
    "    cache_read_tokens, cache_write_tokens,\n"
    "    cost, cost_source\n"
    ")\n"
    "SELECT s.id, strftime('%s','now'),\n"
    "    MAX(COALESCE(s.accumulated_input_tokens, 0) - l.input_sum, 0),\n"
    "    MAX(COALESCE(s.accumulated_output_tokens, 0) - l.output_sum, 0),\n"
    "    MAX(COALESCE(s.accumulated_total_tokens, 0) - l.total_sum, 0),\n"
    "    MAX(COALESCE(s.accumulated_cache_read_tokens, 0) - l.cache_read_sum, 0),\n"
    "    MAX(COALESCE(s.accumulated_cache_write_tokens, 0) - l.cache_write_sum, 0),\n"
    "    CASE WHEN s.accumulated_cost IS NULL OR s.accumulated_cost <= l.cost_sum THEN NULL\n"
    "         ELSE s.accumulated_cost - l.cost_sum END,\n"
    "    'carried_forward'\n"
    "FROM sessions s,\n"
    "    (SELECT COALESCE(SUM(input_tokens), 0) AS input_sum,\n"
    "            COALESCE(SUM(output_tokens), 0) AS output_sum,\n"
    "            COALESCE(SUM(total_tokens), 0) AS total_sum,\n"
    "            COALESCE(SUM(cache_read_tokens), 0) AS cache_read_sum,\n"
    "            COALESCE(SUM(cache_write_tokens), 0) AS cache_write_sum,\n"
    "            COALESCE(SUM(cost), 0.0) AS cost_sum\n"
    "     FROM usage_ledger WHERE session_id = ?) l\n"
    "WHERE s.id = ?\n"
    "  AND (COALESCE(s.accumulated_input_tokens, 0) > l.input_sum\n"
    "       OR COALESCE(s.accumulated_output_tokens, 0) > l.output_sum\n"
    "       OR COALESCE(s.accumulated_total_tokens, 0) > l.total_sum\n"
    "       OR COALESCE(s.accumulated_cost, 0.0) > l.cost_sum + 1e-9)";

// An unscheduled call keeps the schedule that a scheduled turn marked the
// session with.
constexpr std::string_view kUpdateSessionUsage =
    "UPDATE sessions SET\n"
    "    schedule_id = COALESCE(?, schedule_id),\n"
    "    total_tokens = ?, input_tokens = ?, output_tokens = ?,\n"
    "    cache_read_tokens = ?, cache_write_tokens = ?,\n"
    "    accumulated_total_tokens = COALESCE(accumulated_total_tokens, 0) + ?,\n"
    "    accumulated_input_tokens = COALESCE(accumulated_input_tokens, 0) + ?,\n"
    "    accumulated_output_tokens = COALESCE(accumulated_output_tokens, 0) + ?,\n"
    "    accumulated_cache_read_tokens = COALESCE(accumulated_cache_read_tokens, 0) + ?,\n"
    "    accumulated_cache_write_tokens = COALESCE(accumulated_cache_write_tokens, 0) + ?,\n"
    "    accumulated_cost = CASE\n"
    "        WHEN ? IS NULL THEN accumulated_cost\n"
    "        ELSE COALESCE(accumulated_cost, 0) + ?\n"
    "    END,\n"
    "    updated_at = datetime('now')\n"
    "WHERE id = ?";

constexpr std::string_view kInsertLedgerRow =
    "INSERT INTO usage_ledger (\n"
    "    session_id, created_timestamp, model,\n"
    "    input_tokens, output_tokens, total_tokens,\n"
    "    cache_read_tokens, cache_write_tokens,\n"
    "    cost, cost_source, is_compaction\n"
    ")\n"
    "VALUES (?, strftime('%s','now'), ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// A session's own counters and its ledger are kept apart: the larger of the
// two counts, never their sum.
constexpr std::string_view kSelectTreeUsage =
    "WITH RECURSIVE tree(id) AS (\n"
    "    SELECT id FROM sessions WHERE id = ?\n"
    "    UNION\n"
    "    SELECT s.id FROM sessions s JOIN tree ON s.parent_session_id = tree.id\n"
    ")\n"
    "SELECT\n"
    "    s.accumulated_input_tokens, s.accumulated_output_tokens, s.accumulated_total_tokens,\n"
    "    s.accumulated_cache_read_tokens, s.accumulated_cache_write_tokens, s.accumulated_cost,\n"
    "    SUM(u.input_tokens) AS ledger_input_tokens, SUM(u.output_tokens) AS ledger_output_tokens,\n"
    "    SUM(u.total_tokens) AS ledger_total_tokens, SUM(u.cache_read_tokens) AS ledger_cache_read_tokens,\n"
    "    SUM(u.cache_write_tokens) AS ledger_cache_write_tokens, SUM(u.cost) AS ledger_cost\n"
    "FROM sessions s\n"
    "LEFT JOIN usage_ledger u ON u.session_id = s.id\n"
    "WHERE s.id IN (SELECT id FROM tree)\n"
    "GROUP BY s.id";

// The same sessions' own counters alone, in the order the grouped read gives
// them, for ledger sums kept in `LedgerSumsCache`.
constexpr std::string_view kSelectTreeAccumulated =
    "WITH RECURSIVE tree(id) AS (\n"
    "    SELECT id FROM sessions WHERE id = ?\n"
    "    UNION\n"
    "    SELECT s.id FROM sessions s JOIN tree ON s.parent_session_id = tree.id\n"
    ")\n"
    "SELECT s.id,\n"
    "    s.accumulated_input_tokens, s.accumulated_output_tokens, s.accumulated_total_tokens,\n"
    "    s.accumulated_cache_read_tokens, s.accumulated_cache_write_tokens, s.accumulated_cost\n"
    "FROM sessions s\n"
    "WHERE s.id IN (SELECT id FROM tree)\n"
    "ORDER BY s.id";

constexpr std::string_view kSelectAccumulated =
    "SELECT accumulated_input_tokens, accumulated_output_tokens, accumulated_total_tokens,\n"
    "    accumulated_cost\n"
    "FROM sessions WHERE id = ?";

base::Result<void> bind_optional(sqlite::Statement& st, int index, std::optional<std::int64_t> value) {
  return value ? st.bind_int64(index, *value) : st.bind_null(index);
}

base::Result<void> bind_optional(sqlite::Statement& st, int index, std::optional<double> value) {
  return value ? st.bind_double(index, *value) : st.bind_null(index);
}

base::Result<void> bind_optional(sqlite::Statement& st, int index, const std::optional<std::string>& value) {
  return value ? st.bind_text(index, *value) : st.bind_null(index);
}

std::optional<std::int64_t> widen(std::optional<std::int32_t> value) {
  return value ? std::optional<std::int64_t>(*value) : std::nullopt;
}

std::optional<std::string> cost_source_text(std::optional<conversation::CostSource> source) {
  if (!source) return std::nullopt;
  switch (*source) {
    case conversation::CostSource::ProviderReported: return "provider_reported";
    case conversation::CostSource::Estimated: return "estimated";
  }
  return std::nullopt;
}

base::Result<std::int64_t> int_or_zero(const sqlite::Statement& row, std::string_view name) {
  return NUVEX_TRY(column_optional_int64(row, name)).value_or(0);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

std::int32_t narrow_or_max(std::int64_t value) {
  if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

namespace {

// Whether the catch-up statement would insert its row, decided from the
// ledger's sums as the statement compares them; `Unknown` when a counter is
// of a type only the statement itself compares the way it always has.
enum class CatchUp { Due, NotDue, Unknown };
struct CatchUpCheck {
  CatchUp due = CatchUp::Unknown;
  // No counter above its sum, the cost not even within the statement's
  // tolerance: what `LedgerSums::counters_within` records.
  bool within = false;
};

base::Result<CatchUpCheck> needs_catch_up(sqlite::Connection& conn, std::string_view session_id,
                                          const LedgerSums& sums) {
  auto cached = NUVEX_TRY(conn.prepare_cached(kSelectAccumulated));
  auto& row = *cached;
  NUVEX_TRY(row.bind_text(1, session_id));
  if (!NUVEX_TRY(row.step())) return CatchUpCheck{CatchUp::NotDue, false};  // no session row: nothing to select
  for (int kind = 0; kind < 3; ++kind) {
    std::int64_t accumulated = 0;
    switch (row.column_type(kind)) {
      case sqlite::ColumnType::Null: break;
      case sqlite::ColumnType::Integer: accumulated = row.column_int64(kind); break;
      default: return CatchUpCheck{};
    }
    if (accumulated > sums.tokens[kind]) return CatchUpCheck{CatchUp::Due, false};
  }
  double accumulated_cost = 0.0;
  switch (row.column_type(3)) {
    case sqlite::ColumnType::Null: break;
    case sqlite::ColumnType::Float: accumulated_cost = row.column_double(3); break;
    default: return CatchUpCheck{};
  }
  const double sum = sums.cost.value_or(0.0);
  if (accumulated_cost > sum + 1e-9) return CatchUpCheck{CatchUp::Due, false};
  return CatchUpCheck{CatchUp::NotDue, accumulated_cost <= sum};
}

// The cost as a REAL column keeps it: NaN is stored as NULL, and a zero
// without its sign.
std::optional<double> stored_cost(std::optional<double> cost) {
  if (!cost || std::isnan(*cost)) return std::nullopt;
  return *cost == 0.0 ? 0.0 : *cost;
}

}  // namespace

base::Result<void> detail::book_usage(sqlite::Connection& conn, std::string_view session_id,
                                      const std::optional<std::string>& schedule_id, const conversation::Usage& current,
                                      const std::optional<std::string>& model, const conversation::MessageUsage& call,
                                      std::optional<LedgerSums>* sums) {
  // Known sums spare the catch-up statement's pass over the whole ledger
  // when they show it would insert nothing.
  CatchUpCheck check;
  if (sums && *sums) {
    check = (*sums)->counters_within ? CatchUpCheck{CatchUp::NotDue, true}
                                     : NUVEX_TRY(needs_catch_up(conn, session_id, **sums));
  }
  if (check.due != CatchUp::NotDue) {
    auto cached_catch_up = NUVEX_TRY(conn.prepare_cached(kInsertCatchUpRow));
    auto& catch_up = *cached_catch_up;
    NUVEX_TRY(catch_up.bind_text(1, session_id));
    NUVEX_TRY(catch_up.bind_text(2, session_id));
    NUVEX_TRY(catch_up.run());
    // A row made up the difference: the sums are read afresh next time.
    if (sums && conn.changes() > 0) sums->reset();
  }

  auto cached_update = NUVEX_TRY(conn.prepare_cached(kUpdateSessionUsage));
  auto& update = *cached_update;
  NUVEX_TRY(bind_optional(update, 1, schedule_id));
  NUVEX_TRY(bind_optional(update, 2, widen(current.total_tokens)));
  NUVEX_TRY(bind_optional(update, 3, widen(current.input_tokens)));
  NUVEX_TRY(bind_optional(update, 4, widen(current.output_tokens)));
  NUVEX_TRY(bind_optional(update, 5, widen(current.cache_read_input_tokens)));
  NUVEX_TRY(bind_optional(update, 6, widen(current.cache_write_input_tokens)));
  NUVEX_TRY(update.bind_int64(7, call.total_tokens.value_or(0)));
  NUVEX_TRY(update.bind_int64(8, call.input_tokens.value_or(0)));
  NUVEX_TRY(update.bind_int64(9, call.output_tokens.value_or(0)));
  NUVEX_TRY(update.bind_int64(10, call.cache_read_tokens.value_or(0)));
  NUVEX_TRY(update.bind_int64(11, call.cache_write_tokens.value_or(0)));
  NUVEX_TRY(bind_optional(update, 12, call.cost));
  NUVEX_TRY(bind_optional(update, 13, call.cost));
  NUVEX_TRY(update.bind_text(14, session_id));
  NUVEX_TRY(update.run());

  auto cached_ledger = NUVEX_TRY(conn.prepare_cached(kInsertLedgerRow));
  auto& ledger = *cached_ledger;
  NUVEX_TRY(ledger.bind_text(1, session_id));
  NUVEX_TRY(bind_optional(ledger, 2, model));
  NUVEX_TRY(bind_optional(ledger, 3, widen(call.input_tokens)));
  NUVEX_TRY(bind_optional(ledger, 4, widen(call.output_tokens)));
  NUVEX_TRY(bind_optional(ledger, 5, widen(call.total_tokens)));
  NUVEX_TRY(bind_optional(ledger, 6, widen(call.cache_read_tokens)));
  NUVEX_TRY(bind_optional(ledger, 7, widen(call.cache_write_tokens)));
  NUVEX_TRY(bind_optional(ledger, 8, call.cost));
  NUVEX_TRY(bind_optional(ledger, 9, cost_source_text(call.cost_source)));
  NUVEX_TRY(ledger.bind_int64(10, call.is_compaction ? 1 : 0));
  NUVEX_TRY(ledger.run());

  if (sums && *sums) {
    const std::optional<std::int64_t> row[5] = {widen(call.input_tokens), widen(call.output_tokens),
                                                widen(call.total_tokens), widen(call.cache_read_tokens),
                                                widen(call.cache_write_tokens)};
    if (!(*sums)->add(row, stored_cost(call.cost)))
      sums->reset();
    else
      (*sums)->counters_within = check.within;
  }
  return {};
}

base::Result<void> SessionManager::record_usage_metrics(std::string_view session_id,
                                                        const std::optional<std::string>& schedule_id,
                                                        const conversation::Usage& current,
                                                        const std::optional<std::string>& model,
                                                        const conversation::MessageUsage& call,
                                                        const base::CancellationToken& token) const {
  const UsageBooking booking{schedule_id, current, model, call};
  return record_usage_and_add_messages(session_id, std::span(&booking, 1), {}, token);
}

namespace {

constexpr std::string_view kKinds[] = {"input_tokens", "output_tokens", "total_tokens", "cache_read_tokens",
                                       "cache_write_tokens"};

// The tree's figures, added up one session at a time: the larger of each
// session's own counter and its ledger's sum.
struct TreeTotals {
  std::int64_t sums[std::size(kKinds)] = {};
  std::optional<double> cost;

  // `booked(kind)` and `booked_cost()` give the ledger's sums, each read
  // after the counter it is set against.
  template <typename Booked, typename BookedCost>
  base::Result<void> add_session(const sqlite::Statement& row, Booked&& booked, BookedCost&& booked_cost) {
    for (std::size_t kind = 0; kind < std::size(kKinds); ++kind) {
      const auto accumulated = NUVEX_TRY(int_or_zero(row, fmt::format("accumulated_{}", kKinds[kind])));
      const std::int64_t ledger = NUVEX_TRY(booked(kind));
      sums[kind] = saturating_add(sums[kind], std::max(accumulated, ledger));
    }
    const auto accumulated_cost = NUVEX_TRY(column_optional_double(row, "accumulated_cost"));
    const std::optional<double> ledger_cost = NUVEX_TRY(booked_cost());
    if (accumulated_cost || ledger_cost) {
      cost = cost.value_or(0.0) + std::max(accumulated_cost.value_or(0.0), ledger_cost.value_or(0.0));
    }
    return {};
  }

  SessionUsageTotals totals() const {
    return SessionUsageTotals{
        .input_tokens = narrow_or_max(sums[0]),
        .output_tokens = narrow_or_max(sums[1]),
        .total_tokens = narrow_or_max(sums[2]),
        .cache_read_tokens = narrow_or_max(sums[3]),
        .cache_write_tokens = narrow_or_max(sums[4]),
        .total_cost = cost,
    };
  }
};

base::Result<SessionUsageTotals> read_grouped_usage_totals(sqlite::Connection& conn, std::string_view session_id) {
  auto* conn_ptr = &conn;
  // Cached: every session set-up reads it, and its text is long to parse.
  auto cached_rows = NUVEX_TRY(conn_ptr->prepare_cached(kSelectTreeUsage));
  auto& rows = *cached_rows;
  NUVEX_TRY(rows.bind_text(1, session_id));

  TreeTotals tree;
  while (NUVEX_TRY(rows.step())) {
    NUVEX_TRY(tree.add_session(
        rows, [&](std::size_t kind) { return int_or_zero(rows, fmt::format("ledger_{}", kKinds[kind])); },
        [&] { return column_optional_double(rows, "ledger_cost"); }));
  }
  return tree.totals();
}

// The same figures with each session's ledger sums taken from `cache` where
// `conn` vouches for them (and kept there where it does not), so a read
// costs the tree's rows rather than the ledger's. Nullopt: a ledger holds
// values the sums are not kept for; the grouped read answers then.
base::Result<std::optional<SessionUsageTotals>> read_kept_usage_totals(sqlite::Connection& conn,
                                                                       LedgerSumsCache& cache,
                                                                       std::string_view session_id) {
  // One snapshot for the counters and the sums. The vouch is read first in
  // it, so it is the snapshot's: a commit before it makes the kept sums
  // unvouched, one after it is seen by neither.
  auto tx = NUVEX_TRY(conn.begin(sqlite::BeginKind::Deferred));
  const RowsVouch now = NUVEX_TRY(detail::rows_vouch(conn));
  auto cached_rows = NUVEX_TRY(conn.prepare_cached(kSelectTreeAccumulated));
  auto& rows = *cached_rows;
  NUVEX_TRY(rows.bind_text(1, session_id));
  TreeTotals tree;
  // Stored once the reads are done, in case one of them fails.
  std::vector<std::pair<std::string, LedgerSums>> read_now;
  while (NUVEX_TRY(rows.step())) {
    const std::string id = rows.column_text(0);
    auto sums = cache.find(id, now);
    if (!sums) {
      sums = NUVEX_TRY(read_ledger_sums(conn, id));
      if (!sums) return std::optional<SessionUsageTotals>();
      read_now.emplace_back(id, *sums);
    }
    NUVEX_TRY(tree.add_session(
        rows, [&](std::size_t kind) { return base::Result<std::int64_t>(sums->tokens[kind]); },
        [&] { return base::Result<std::optional<double>>(sums->cost); }));
  }
  NUVEX_TRY(rows.reset());
  NUVEX_TRY(tx.commit());
  for (const auto& [id, sums] : read_now) cache.store(id, sums, now);
  return std::optional<SessionUsageTotals>(tree.totals());
}

// Below this many ledger rows the grouped read costs less than the
// statements around the kept sums.
constexpr std::int64_t kRowsWorthKeptSums = 64;

base::Result<SessionUsageTotals> read_usage_totals(sqlite::Connection& conn, LedgerSumsCache& cache,
                                                   std::string_view session_id) {
  if (cache.rows_seen(session_id).value_or(0) >= kRowsWorthKeptSums && conn.autocommit() &&
      sums_add_in_order(conn)) {
    if (auto kept = NUVEX_TRY(read_kept_usage_totals(conn, cache, session_id))) return *kept;
  }
  return read_grouped_usage_totals(conn, session_id);
}

}  // namespace

base::Result<SessionUsageTotals> SessionManager::get_session_usage_totals(std::string_view session_id,
                                                                          const base::CancellationToken& token) const {
  auto pool = NUVEX_TRY(storage_->pool(token));
  auto conn = NUVEX_TRY(pool.acquire(token));
  return read_usage_totals(*conn, storage_->ledger_sums_cache(), session_id);
}

base::Result<SessionWithUsageTotals> SessionManager::get_session_with_usage_totals(
    std::string_view session_id, const base::CancellationToken& token) const {
  auto pool = NUVEX_TRY(storage_->pool(token));
  auto conn = NUVEX_TRY(pool.acquire(token));
  SessionWithUsageTotals read{.session = NUVEX_TRY(detail::load_session(*conn, session_id, false, false)),
                              .usage_totals = std::nullopt};
  if (auto totals = read_usage_totals(*conn, storage_->ledger_sums_cache(), session_id))
    read.usage_totals = std::move(*totals);
  return read;
}

}  // namespace nuvex::session
