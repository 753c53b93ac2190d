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

#include <deque>
#include <filesystem>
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

// One user's serialisation point in a lock table. See `per_user_lock`.
struct PerUserLock;
struct PerUserLocks {
  std::mutex mutex;
  std::unordered_map<PlatformUser, std::shared_ptr<PerUserLock>, PlatformUserHash> entries;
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

 private:
  GatewayConfig config_;
  std::shared_ptr<execution::AgentManager> agent_manager_;
  std::shared_ptr<PairingStore> pairing_store_;
  std::shared_ptr<Gateway> gateway_;
  std::shared_ptr<PendingConfirmations> pending_confirmations_;
  std::shared_ptr<PerUserLocks> turn_locks_;
  std::shared_ptr<PerUserLocks> approval_locks_;
  std::optional<std::set<std::string>> allowed_user_ids_;
};

}  // namespace nuvex::gateway
