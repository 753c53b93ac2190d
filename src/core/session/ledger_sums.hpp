#pragma once

// What SQLite's SUM gives over one session's usage-ledger rows, kept between
// bookings and reads so that neither has to add up the whole ledger again.
//
// An entry holds while the connection that vouched for it (`RowsVouch`)
// reports the same data version and changed-row count: nobody else has
// committed and that connection changed nothing since. The booking
// transaction, the only writer of ledger rows besides deleting a session,
// carries the sums it found forward by the rows it inserts and vouches for
// them, and for the other entries its connection vouched for, at its end.
// Carrying a REAL sum forward is exact only where SUM adds in row order one
// value at a time; `sums_add_in_order` asks SQLite once per process, and
// where it does not the cache keeps nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/session/conversation_cache.hpp"
#include "store/sqlite/sqlite.hpp"

namespace nuvex::session {

struct LedgerSums {
  // input, output, total, cache read and cache write tokens; SUM of no
  // values (NULL) counts as 0, as every reader takes it.
  std::int64_t tokens[5] = {};
  // SUM(cost) as SQLite gives it; nullopt: no row has a cost.
  std::optional<double> cost;
  // The ledger's rows.
  std::int64_t rows = 0;
  // The session's own counters were seen at or below these sums, and every
  // booking since added the same to both (rounding keeps a REAL sum's order),
  // so the catch-up row is not due: the booking need not read them again.
  bool counters_within = false;
  bool operator==(const LedgerSums&) const = default;

  // Adds one row's values as SUM would; false when a token sum would leave
  // 64 bits (SUM fails there), which leaves the sums unusable.
  bool add(const std::optional<std::int64_t> (&row_tokens)[5], std::optional<double> row_cost);
};

// The session's sums as SQLite computes them now; nullopt when the ledger
// holds values SUM does not add as integers (a REAL token count), which only
// the full statements read the way they always have.
base::Result<std::optional<LedgerSums>> read_ledger_sums(sqlite::Connection& conn, std::string_view session_id);

// Whether SUM over REAL values adds them one at a time in row order (asked
// once per process).
bool sums_add_in_order(sqlite::Connection& conn);

class LedgerSumsCache {
 public:
  static constexpr std::size_t kMaxSessions = 64;

  std::optional<LedgerSums> find(std::string_view session_id, const RowsVouch& now) const;
  // The rows of the session's ledger when an entry was last made, vouched
  // for or not: whether the kept sums are worth a read of their own.
  std::optional<std::int64_t> rows_seen(std::string_view session_id) const;
  void store(std::string_view session_id, const LedgerSums& sums, const RowsVouch& vouch);
  // Entries `before` vouched for are vouched for by `after`: the writer's
  // transaction between the two changed no ledger but the ones it stores.
  void revouch(const RowsVouch& before, const RowsVouch& after);
  void invalidate(std::string_view session_id);

 private:
  struct Slot {
    std::string session_id;
    LedgerSums sums;
    RowsVouch vouch;
  };
  // The session's slot in `slots` (this cache's, const or not), or the end;
  // under `mu_`.
  static auto slot_in(auto& slots, std::string_view session_id) {
    return std::ranges::find_if(slots, [&](const Slot& slot) { return slot.session_id == session_id; });
  }

  mutable std::mutex mu_;
  std::vector<Slot> slots_;
};

}  // namespace nuvex::session
