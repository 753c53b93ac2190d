#pragma once

// The lease a running turn holds on its session in the sessions database, so
// that two turns of one session never run at once, in one process or in two
// (two `nuvex run --resume` of one session would otherwise interleave their
// messages). A turn checks the lease first, reading only; it takes it in its
// first write transaction and gives it back in its last one where it knows
// which that is, so holding it costs the turn no commit of its own.
//
// A lease whose holder process has ended is free: a turn that crashed or was
// killed never locks its session out. The holder is named by its pid with
// the kernel's boot id and the process's start time, so that a later process
// given the same pid is not taken for it, and by a turn id, so that a lease
// this process left behind (its release failed) does not stop it either.
//
// Threading: a lease may be used from any thread; its state has a mutex of
// its own, never held across a database call.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "store/sqlite/sqlite.hpp"

namespace nuvex::session {

class SessionManager;
class SessionStorage;

inline constexpr std::string_view kActiveTurnError = "session already has an active turn";

// Whether `error` is the refusal of a lease another live turn holds.
bool is_active_turn_error(const base::Error& error);

struct TurnLeaseHolder {
  std::int64_t pid = 0;
  // "<boot id>/<start time in clock ticks>"; empty where the system does not tell.
  std::string process;
  std::string turn_id;
};

// What one write does with a lease, inside the write's transaction.
struct TurnLeaseChange {
  enum class Kind { take, release };
  Kind kind = Kind::take;
  const TurnLeaseHolder* holder = nullptr;
};

class TurnLease {
 public:
  // Reading only, checks that no live turn of another holder has the
  // session: fails with kActiveTurnError when one has. Nothing is taken yet.
  static base::Result<std::shared_ptr<TurnLease>> check(const SessionManager& sessions, std::string session_id,
                                                        const base::CancellationToken& token = {});

  TurnLease(const TurnLease&) = delete;
  TurnLease& operator=(const TurnLease&) = delete;
  // Gives back what is still held.
  ~TurnLease();

  const std::string& session_id() const { return session_id_; }
  bool held() const;

  // For the turn's next write: the change that takes the lease while it is
  // not held, the one that gives it back while it is; else null. A write that
  // carried one and committed is reported with `committed`.
  const TurnLeaseChange* take_change() const;
  const TurnLeaseChange* release_change() const;
  void committed(const TurnLeaseChange* change);

  // In a transaction of its own, unless already held. Fails with
  // kActiveTurnError while a live turn of another holder has the session.
  base::Result<void> take(const base::CancellationToken& token = {});
  // In a transaction of its own that does not wait for the disk (a release
  // lost to a crash leaves a lease whose holder has ended, which is free),
  // when held. A failure is logged: the lease then stays this process's, which
  // other processes respect until it ends.
  void release();

 private:
  TurnLease(std::shared_ptr<SessionStorage> storage, std::string session_id);

  std::shared_ptr<SessionStorage> storage_;
  std::string session_id_;
  TurnLeaseHolder holder_;
  TurnLeaseChange take_;
  TurnLeaseChange release_;
  mutable std::mutex mu_;
  bool held_ = false;
};

namespace detail {

// Inside the caller's write transaction on `conn`.
base::Result<void> apply_turn_lease_change(sqlite::Connection& conn, std::string_view session_id,
                                           const TurnLeaseChange& change);

// How a holder names the running process `pid` ("self" for this one):
// "<boot id>/<start time>", or empty when the system does not tell.
std::string process_identity(const std::string& pid);

// Whether the process named by `pid` and `process` (a holder's fields) is
// running: the same boot, the pid there, started at the named time.
bool holder_process_running(std::int64_t pid, std::string_view process);

}  // namespace detail

}  // namespace nuvex::session
