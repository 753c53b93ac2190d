#pragma once

// The per-session side of tool confirmations: one running turn per session,
// and the requests a state-machine turn stopped to ask the user about, with
// their answers.
//
// A state-machine turn that needs answers registers each request, drops its
// `ActiveTurnGuard` (the extension lease stays while requests are present),
// waits with `wait_for_all_confirmation_answers` and resumes under a new
// guard. Answers are recorded from other threads (a submission, under
// `lock_submission`). A new user turn (`start_new_turn`) clears everything
// and wakes a turn still waiting on the old requests, whose wait answers
// false: there is nothing left to resume.
//
// Threading: every operation may be called from any thread. The request map
// and the lease each have a mutex held only for the map or slot operation;
// no wait happens under them, and a released lease is dropped after its
// mutex is. The turn flag is not a mutex because a guard may be dropped on a
// thread other than the one that took it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "core/session/turn_lease.hpp"
#include "provider_types/conversation/permission.hpp"

namespace nuvex::agents {

namespace extension_manager {
struct ExtensionLease;
}

// How a registered request was answered.
struct ConfirmationAnswer {
  // Decided through the session's state and written to the session.
  struct Decided {
    conversation::Permission permission;
    bool operator==(const Decided&) const = default;
  };
  // Went straight to a live waiter (the provider or a waiting turn).
  struct Delivered {
    bool operator==(const Delivered&) const = default;
  };

  std::variant<Decided, Delivered> value;

  static ConfirmationAnswer decided(conversation::Permission permission) { return {Decided{permission}}; }
  static ConfirmationAnswer delivered() { return {Delivered{}}; }
  const Decided* as_decided() const { return std::get_if<Decided>(&value); }
  bool operator==(const ConfirmationAnswer&) const = default;
};

class SessionToolConfirmationState;

// Held by the one active turn of a session. When dropped it keeps the
// extension lease if requests are registered (the turn paused for them) and
// releases it otherwise, then frees the session for the next turn.
class [[nodiscard]] ActiveTurnGuard {
 public:
  ActiveTurnGuard(ActiveTurnGuard&& other) noexcept = default;
  ActiveTurnGuard& operator=(ActiveTurnGuard&& other) noexcept;
  ActiveTurnGuard(const ActiveTurnGuard&) = delete;
  ActiveTurnGuard& operator=(const ActiveTurnGuard&) = delete;
  ~ActiveTurnGuard() { release(); }

  const std::shared_ptr<SessionToolConfirmationState>& state() const { return state_; }

  // The turn's lease on the session in the sessions database, which keeps
  // turns of other processes off it too; given back before the session is
  // freed here.
  void hold_lease(std::shared_ptr<session::TurnLease> lease) { lease_ = std::move(lease); }
  const std::shared_ptr<session::TurnLease>& lease() const { return lease_; }

 private:
  friend class SessionToolConfirmationState;
  explicit ActiveTurnGuard(std::shared_ptr<SessionToolConfirmationState> state) : state_(std::move(state)) {}
  void release();

  std::shared_ptr<SessionToolConfirmationState> state_;  // null once released or moved from
  std::shared_ptr<session::TurnLease> lease_;
};

class SessionToolConfirmationState : public std::enable_shared_from_this<SessionToolConfirmationState> {
 public:
  using Lease = std::shared_ptr<extension_manager::ExtensionLease>;

  SessionToolConfirmationState() = default;
  SessionToolConfirmationState(const SessionToolConfirmationState&) = delete;
  SessionToolConfirmationState& operator=(const SessionToolConfirmationState&) = delete;

  // Takes the session's turn without waiting. Errors: "session already has
  // an active turn". The state must be held by a shared_ptr.
  base::Result<ActiveTurnGuard> try_start_turn();

  // `clear_confirmations`, then `clear_extension_lease`.
  void start_new_turn();

  // Adds the id as pending; an id already present keeps its entry and answer.
  void register_request(const std::string& request_id);
  // True when the id is registered, pending or answered.
  bool contains_request(const std::string& request_id) const;
  // The recorded answer; nothing when the id is pending or not registered.
  std::optional<ConfirmationAnswer> answer(const std::string& request_id) const;
  // Records the answer of a pending id and wakes the waiters. Errors: "tool
  // confirmation request was already answered", "tool confirmation request
  // is no longer active" (not registered).
  base::Result<void> record_answer(const std::string& request_id, ConfirmationAnswer answer);
  // Removes every entry and wakes the waiters, whose wait answers false.
  void clear_confirmations();

  void set_extension_lease(Lease lease);
  Lease extension_lease() const;
  void clear_extension_lease();

  // Waits until at least one request is registered and none is pending,
  // then answers true when at least one answer is `Decided` (only then has
  // the paused turn something to resume with). Answers false when the
  // requests are cleared meanwhile. Errors: "state-machine turn cancelled"
  // (carrying base::Cancelled) when `token` fires first.
  base::Result<bool> wait_for_all_confirmation_answers(const base::CancellationToken& token);

  // Held for the whole of one submission of an answer, so that the check of
  // the recorded answer and the recording cannot interleave with another.
  [[nodiscard]] std::unique_lock<std::mutex> lock_submission() { return std::unique_lock(submission_mu_); }

 private:
  friend class ActiveTurnGuard;
  // The guard's release: keep the lease only while requests are registered.
  void end_turn();

  std::atomic<bool> turn_active_{false};
  std::mutex submission_mu_;

  mutable std::mutex lease_mu_;
  Lease lease_;

  mutable std::mutex confirmations_mu_;
  std::condition_variable answered_;
  std::map<std::string, std::optional<ConfirmationAnswer>> confirmations_;
  // Moves on at every clear, so a waiter sees its requests went away even
  // when new ones were registered before it woke.
  std::uint64_t generation_ = 0;
};

// One state per session, created on first use and kept as long as the
// coordinator (the agent) lives.
class ToolConfirmationCoordinator {
 public:
  ToolConfirmationCoordinator() = default;
  ToolConfirmationCoordinator(const ToolConfirmationCoordinator&) = delete;
  ToolConfirmationCoordinator& operator=(const ToolConfirmationCoordinator&) = delete;

  std::shared_ptr<SessionToolConfirmationState> session(const std::string& session_id);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<SessionToolConfirmationState>> sessions_;
};

}  // namespace nuvex::agents
