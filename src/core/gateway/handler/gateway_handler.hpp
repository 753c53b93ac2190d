#pragma once

// The message handler of one running gateway: the manager makes one per
// started gateway and hands it to the gateway's receive loop, which calls
// `handle_message` once per chat message. Copies are cheap and share every
// table, so messages of one user handled in parallel see one state.
//
// What a message does: an unlisted user is ignored; an unpaired user pairs
// by sending a code (`complete_pairing`); a paired user's message answers a
// waiting tool approval, goes to the desktop broker, or is relayed to the
// user's session (`relay_to_session`), whose turn runs through
// `turn::TurnHandle`.
//
// Threading: the three tables are guarded by their own mutexes, held only
// for short map operations and never together or across a call out.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "core/gateway/gateway.hpp"
#include "core/gateway/records.hpp"
#include "core/turn/turn_handle.hpp"

namespace nuvex::execution {
class AgentManager;
}

namespace nuvex::gateway {

class PairingStore;

// The tool approvals of one user that wait for a chat reply. Created by the
// relay when the first approval of a turn is announced; later ids of the
// same user join the queue and leave the other fields as they were.
struct PendingConfirmation {
  std::deque<std::string> request_ids;  // oldest first
  std::string session_id;
  turn::TurnAnswers answers;            // where the answer goes (the asking turn's port)
  base::CancellationToken cancel_token;  // the asking turn's own token
};

struct PendingConfirmations {
  std::mutex mutex;
  std::unordered_map<PlatformUser, PendingConfirmation, PlatformUserHash> entries;
};

// One user's serialisation point in a lock table: a queue of jobs that one
// task at a time works. The task that finds the queue idle works it until it
// is empty; tasks that find it busy append their job and return at once, so
// a message waiting behind a user's turn holds no thread.
struct PerUserLock {
  using Job = std::function<base::Result<void>()>;
  std::mutex mutex;
  std::deque<Job> jobs;
  bool working = false;
};
struct PerUserLocks {
  std::mutex mutex;
  std::unordered_map<PlatformUser, std::shared_ptr<PerUserLock>, PlatformUserHash> entries;
};

// Wrong pairing codes per user, counted for this gateway process: five
// within 15 minutes lock the user out of pairing for an hour.
struct PairingAttempts {
  struct Record {
    std::deque<std::chrono::steady_clock::time_point> failures;  // oldest first, within the window
    std::optional<std::chrono::steady_clock::time_point> locked_until;
  };
  std::mutex mutex;
  std::unordered_map<PlatformUser, Record, PlatformUserHash> users;
};

// The allow-list of a platform configuration: strings as they are,
// non-negative integers as decimal text, everything else skipped; absent
// when the key is absent, not an array, or nothing was taken.
std::optional<std::set<std::string>> allowed_user_ids_from_config(const base::Json& platform_config);

// <config dir>/gateway/<platform>/<user id>.
std::filesystem::path gateway_working_dir(const std::string& platform, const std::string& user_id);

class GatewayHandler final : public MessageSink {
 public:
  GatewayHandler(std::shared_ptr<execution::AgentManager> agent_manager, std::shared_ptr<PairingStore> pairing_store,
                 std::shared_ptr<Gateway> gateway, GatewayConfig config);

  const GatewayConfig& config() const override { return config_; }
  base::Result<void> handle_message(IncomingMessage message) override;

  // Denies and removes every approval still waiting for a reply; the
  // manager calls it when it stops the gateway, before cancelling the loop.
  void deny_pending_confirmations();

  // Gives a user who presented a valid code a working directory and a new
  // gateway session, records the pairing and tells the user.
  base::Result<void> complete_pairing(const PlatformUser& user);

  // Runs one turn of session `session_id` for the message's text and sends
  // its answer, typing indicators and approval prompts to the chat.
  base::Result<void> relay_to_session(const IncomingMessage& message, const std::string& session_id);

  // Brings the stored session in line with the configured provider, model,
  // extensions and mode; returns whether its extensions changed.
  base::Result<bool> sync_session_config(const std::string& session_id);

  const std::shared_ptr<PendingConfirmations>& pending_confirmations() const { return pending_confirmations_; }

  // The user's lock in `table`, inserted when absent; the caller does not
  // hold it by having it.
  static std::shared_ptr<PerUserLock> per_user_lock(PerUserLocks& table, const PlatformUser& user);
  // Drops the user's entry unless another holder still has its lock; called
  // after the caller let go of its own handle.
  static void prune_per_user_lock(PerUserLocks& table, const PlatformUser& user);
  // Runs `job` in the user's queue of `table`: at once on this task when the
  // queue is idle (returning its result, after working every job queued
  // meanwhile), else after the jobs ahead of it on the task working the
  // queue, which logs its failure; this call then returns success at once.
  static base::Result<void> run_in_user_queue(PerUserLocks& table, const PlatformUser& user, PerUserLock::Job job);

 private:
  base::Result<void> handle_paired(const IncomingMessage& message, const std::string& session_id);
  base::Result<void> handle_pending_code(const IncomingMessage& message, const PendingCode& pending);
  base::Result<void> try_consume_code(const IncomingMessage& message);
  base::Result<void> handle_pending_confirmation(const PlatformUser& user, const std::string& text);
  base::Result<void> submit_pending_confirmation(const PlatformUser& user, conversation::Permission permission);
  base::Result<void> forward_to_broker(const IncomingMessage& message, const std::string& session_id,
                                       const std::string& broker_url, const std::string& broker_token);
  base::Result<void> send_text(const PlatformUser& user, std::string text);

  // Pairing lockout: whether the user is locked now; counting one wrong
  // code, which says whether it locked the user.
  bool pairing_locked(const PlatformUser& user);
  bool record_pairing_failure(const PlatformUser& user);
  void clear_pairing_failures(const PlatformUser& user);

  GatewayConfig config_;
  std::shared_ptr<execution::AgentManager> agent_manager_;
  std::shared_ptr<PairingStore> pairing_store_;
  std::shared_ptr<Gateway> gateway_;
  std::shared_ptr<PendingConfirmations> pending_confirmations_;
  std::shared_ptr<PerUserLocks> turn_locks_;
  std::shared_ptr<PerUserLocks> approval_locks_;
  std::shared_ptr<PairingAttempts> pairing_attempts_;
  std::optional<std::set<std::string>> allowed_user_ids_;
};

}  // namespace nuvex::gateway
