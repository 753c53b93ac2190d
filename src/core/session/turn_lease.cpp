#include "core/session/turn_lease.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "core/session/session_manager.hpp"

namespace nuvex::session {

namespace {

struct ProcessStat {
  std::string start;   // clock ticks after boot
  bool ended = false;  // a zombie, waiting to be reaped
};

// Field 22 of /proc/<pid>/stat and the state of field 3; nullopt when the
// process does not exist (or the file does not read as one).
std::optional<ProcessStat> process_stat(const std::string& pid) {
  auto text = base::read_file("/proc/" + pid + "/stat");
  if (!text) return std::nullopt;
  // The command name in field 2 may hold blanks and parentheses: the fields
  // that follow start after its last closing parenthesis.
  const auto close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 2);
  ProcessStat stat;
  for (int field = 3; field <= 22; ++field) {
    const auto blank = rest.find(' ');
    const std::string_view value = rest.substr(0, blank);
    if (field == 3) stat.ended = value == "Z" || value == "X";
    if (field == 22) {
      stat.start = std::string(value);
      return stat;
    }
    if (blank == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(blank + 1);
  }
  return std::nullopt;
}

std::string boot_id() {
  auto text = base::read_file("/proc/sys/kernel/random/boot_id");
  if (!text) return {};
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return std::move(*text);
}

const std::string& this_process() {
  static const std::string process = detail::process_identity("self");
  return process;
}

// The turn ids of this process's leases that are still in use.
struct LiveTurns {
  std::mutex mu;
  std::set<std::string> ids;
};

LiveTurns& live_turns() {
  static LiveTurns live;
  return live;
}

bool turn_live_here(const std::string& turn_id) {
  auto& live = live_turns();
  std::lock_guard lock(live.mu);
  return live.ids.contains(turn_id);
}

bool holder_alive(std::int64_t pid, std::string_view process, const std::string& turn_id) {
  if (pid == ::getpid() && process == this_process()) return turn_live_here(turn_id);
  return detail::holder_process_running(pid, process);
}

constexpr std::string_view kSelectLease =
    "SELECT holder_pid, holder_process, turn_id FROM session_turn_leases WHERE session_id = ?";

// Whether the stored lease of the session, if any, is a live turn other than `turn_id`.
base::Result<bool> held_by_another(sqlite::Connection& conn, std::string_view session_id, std::string_view turn_id) {
  auto cached = NUVEX_TRY(conn.prepare_cached(kSelectLease));
  auto& select = *cached;
  NUVEX_TRY(select.bind_text(1, session_id));
  bool other = false;
  if (NUVEX_TRY(select.step())) {
    const std::string holder_turn = select.column_text(2);
    other = holder_turn != turn_id && holder_alive(select.column_int64(0), select.column_text(1), holder_turn);
  }
  NUVEX_TRY(select.reset());
  return other;
}

}  // namespace

bool is_active_turn_error(const base::Error& error) { return error.message() == kActiveTurnError; }

namespace detail {

std::string process_identity(const std::string& pid) {
  const std::string boot = boot_id();
  const auto stat = process_stat(pid);
  if (boot.empty() || !stat || stat->start.empty()) return {};
  return boot + "/" + stat->start;
}

bool holder_process_running(std::int64_t pid, std::string_view process) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  const auto slash = process.find('/');
  const std::string& here = this_process();
  if (slash == std::string_view::npos || here.empty()) {
    // Nothing to tell a reused pid by: any process of that pid counts.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  }
  if (process.substr(0, slash) != std::string_view(here).substr(0, here.find('/'))) return false;  // rebooted since
  const auto stat = process_stat(std::to_string(pid));
  return stat && !stat->ended && stat->start == process.substr(slash + 1);
}

base::Result<void> apply_turn_lease_change(sqlite::Connection& conn, std::string_view session_id,
                                           const TurnLeaseChange& change) {
  const TurnLeaseHolder& holder = *change.holder;
  if (change.kind == TurnLeaseChange::Kind::release) {
    auto cached =
        NUVEX_TRY(conn.prepare_cached("DELETE FROM session_turn_leases WHERE session_id = ? AND turn_id = ?"));
    auto& del = *cached;
    NUVEX_TRY(del.bind_text(1, session_id));
    NUVEX_TRY(del.bind_text(2, holder.turn_id));
    return del.run();
  }
  if (NUVEX_TRY(held_by_another(conn, session_id, holder.turn_id))) return base::fail(std::string(kActiveTurnError));
  auto cached =
      NUVEX_TRY(conn.prepare_cached("INSERT OR REPLACE INTO session_turn_leases (session_id, holder_pid, "
                                    "holder_process, turn_id) VALUES (?, ?, ?, ?)"));
  auto& insert = *cached;
  NUVEX_TRY(insert.bind_text(1, session_id));
  NUVEX_TRY(insert.bind_int64(2, holder.pid));
  NUVEX_TRY(insert.bind_text(3, holder.process));
  NUVEX_TRY(insert.bind_text(4, holder.turn_id));
  return insert.run();
}

}  // namespace detail

TurnLease::TurnLease(std::shared_ptr<SessionStorage> storage, std::string session_id)
    : storage_(std::move(storage)), session_id_(std::move(session_id)) {
  holder_ = {::getpid(), this_process(), base::uuid_v4()};
  take_ = {TurnLeaseChange::Kind::take, &holder_};
  release_ = {TurnLeaseChange::Kind::release, &holder_};
  auto& live = live_turns();
  std::lock_guard lock(live.mu);
  live.ids.insert(holder_.turn_id);
}

TurnLease::~TurnLease() {
  release();
  auto& live = live_turns();
  std::lock_guard lock(live.mu);
  live.ids.erase(holder_.turn_id);
}

base::Result<std::shared_ptr<TurnLease>> TurnLease::check(const SessionManager& sessions, std::string session_id,
                                                          const base::CancellationToken& token) {
  std::shared_ptr<TurnLease> lease(new TurnLease(sessions.storage(), std::move(session_id)));
  auto pool = NUVEX_TRY(sessions.storage()->pool(token));
  auto conn = NUVEX_TRY(pool.acquire(token));
  if (NUVEX_TRY(held_by_another(*conn, lease->session_id_, lease->holder_.turn_id)))
    return base::fail(std::string(kActiveTurnError));
  return lease;
}

bool TurnLease::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

const TurnLeaseChange* TurnLease::take_change() const {
  std::lock_guard lock(mu_);
  return held_ ? nullptr : &take_;
}

const TurnLeaseChange* TurnLease::release_change() const {
  std::lock_guard lock(mu_);
  return held_ ? &release_ : nullptr;
}

void TurnLease::committed(const TurnLeaseChange* change) {
  if (!change) return;
  std::lock_guard lock(mu_);
  held_ = change->kind == TurnLeaseChange::Kind::take;
}

base::Result<void> TurnLease::take(const base::CancellationToken& token) {
  const auto* change = take_change();
  if (!change) return {};
  // Not waiting for the disk: a take lost to a crash is a lease of an ended
  // process, free anyway; other processes see it once it commits.
  NUVEX_TRY(SessionManager(storage_).record_usage_and_add_messages(session_id_, {}, {}, token,
                                                                   CommitWait::with_next_write, change));
  committed(change);
  return {};
}

void TurnLease::release() {
  const auto* change = release_change();
  if (!change) return;
  // Not given up when the turn's own token has been cancelled: the lease
  // must go whatever ended the turn.
  auto released = SessionManager(storage_).record_usage_and_add_messages(session_id_, {}, {}, {},
                                                                         CommitWait::with_next_write, change);
  if (!released) {
    base::log::warn("Failed to release the session's turn lease: " + released.error().full_message());
    return;
  }
  committed(change);
}

}  // namespace nuvex::session
