#pragma once

// Connects a turn that waits for the user's answer to a tool confirmation
// with whoever submits that answer later, from another thread: a table of
// one-shot answer channels keyed by (session id, request id).
//
// Threading: every operation may be called from any thread. The table's
// mutex is held only to add, purge or take entries; the answer travels
// through the one-shot channel, so nothing waits under the lock. A waiter
// waits with `OneshotReceiver::recv(token)`, giving the token that dropping
// its turn cancels; a waiter that gives up drops its receiver, and a later
// delivery to it fails.

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/oneshot.hpp"
#include "provider_types/conversation/permission.hpp"

namespace nuvex::agents {

class ToolConfirmationRouter {
 public:
  ToolConfirmationRouter() = default;
  ToolConfirmationRouter(const ToolConfirmationRouter&) = delete;
  ToolConfirmationRouter& operator=(const ToolConfirmationRouter&) = delete;

  // Opens the answer channel of one request and returns its receiving end.
  // Entries whose waiter is gone are purged first; an earlier entry with the
  // same key is replaced, which closes its channel.
  base::OneshotReceiver<conversation::PermissionConfirmation> register_request(const std::string& session_id,
                                                                               const std::string& request_id);

  // Takes the key's entry and sends the confirmation through it. True when a
  // live waiter got it; a missing entry or a waiter that is gone (logged as
  // "Confirmation receiver was dropped (task cancelled)") is false.
  bool deliver(const std::string& session_id, const std::string& request_id,
               conversation::PermissionConfirmation confirmation);

 private:
  using Key = std::pair<std::string, std::string>;

  std::mutex mu_;
  std::map<Key, base::OneshotSender<conversation::PermissionConfirmation>> senders_;
};

}  // namespace nuvex::agents
