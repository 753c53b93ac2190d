#pragma once

// How a tool of this server that updates its own call (the client-backed
// shell and file tools) keeps its updates in order on the wire. It posts
// each update through the call's notifications, so the turn sends it after
// the call's `tool_call` and before its result, as every other update of
// the call; and it waits until the turn has sent it before it goes on, so
// that the request it then makes to the client cannot overtake the update
// (the turn sends from its own thread, the tool's requests leave from the
// tool's). A carried notification is never sent to the client as it is: the
// turn turns it back into its update (`tool_notification_update`).
//
// Threading: any thread; the receipts of all sessions share one lock, held
// only to note or drop a receipt.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "acp_sdk/types/tool_call.hpp"
#include "base/cancellation.hpp"
#include "base/deadline.hpp"
#include "mcp_sdk/notification.hpp"

namespace nuvex::acp::tool_calls {

inline constexpr std::string_view kCarriedToolCallUpdate = "nuvex/tool_call_update";

// How long a tool waits for the turn to send its update. The turn sends it
// as it comes; this bounds only a turn that stopped forwarding without
// cancelling the call.
inline constexpr std::chrono::seconds kCarriedUpdateWait{30};

// One update posted by the tool, and its receipt, dropped with it.
class CarriedUpdate {
 public:
  explicit CarriedUpdate(const acp_sdk::ToolCallUpdate& update);
  ~CarriedUpdate();
  CarriedUpdate(const CarriedUpdate&) = delete;
  CarriedUpdate& operator=(const CarriedUpdate&) = delete;

  // What the tool posts on the call's notifications.
  const mcp::ServerNotification& notification() const { return notification_; }
  // Whether the turn was done with the update (sent it, or found it could
  // not) before `token` was cancelled or `deadline` passed.
  bool wait_sent(const base::CancellationToken& token, base::Deadline deadline) const;

 private:
  std::uint64_t receipt_;
  mcp::ServerNotification notification_;
};

// The update a carried notification holds; none for any other
// notification, or one that does not read.
std::optional<acp_sdk::ToolCallUpdate> carried_update_of(const mcp::ServerNotification& notification);

// Held by the turn while it sends what a notification of a call carries:
// when it goes, the tool that posted the update goes on, whether the send
// went through or not. Does nothing for a notification that carries no
// update.
class CarriedUpdateSending {
 public:
  explicit CarriedUpdateSending(const mcp::ServerNotification& notification);
  ~CarriedUpdateSending();
  CarriedUpdateSending(const CarriedUpdateSending&) = delete;
  CarriedUpdateSending& operator=(const CarriedUpdateSending&) = delete;

 private:
  std::optional<std::uint64_t> receipt_;
};

}  // namespace nuvex::acp::tool_calls
