#include "acp/tool_calls/carried_update.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_set>

namespace nuvex::acp::tool_calls {

namespace {

constexpr std::string_view kUpdateKey = "update";
constexpr std::string_view kReceiptKey = "receipt";

// The receipts whose updates the turn has not yet been done with.
struct Receipts {
  std::mutex mu;
  std::condition_variable done;
  std::uint64_t next = 1;
  std::unordered_set<std::uint64_t> waiting;
};

// Never destroyed: a tool call still running on the task pool at exit may
// drop its receipt after static destructors have run.
Receipts& receipts() {
  static auto* shared = new Receipts;
  return *shared;
}

std::uint64_t take_receipt() {
  auto& r = receipts();
  std::lock_guard lk(r.mu);
  const std::uint64_t receipt = r.next++;
  r.waiting.insert(receipt);
  return receipt;
}

// The member `key` of a carried notification; null for any other
// notification, or one without it.
const base::Json* carried_member(const mcp::ServerNotification& notification, std::string_view key) {
  if (notification.method != kCarriedToolCallUpdate || !notification.params.is_object()) return nullptr;
  const auto found = notification.params.find(key);
  return found == notification.params.end() ? nullptr : &*found;
}

std::optional<std::uint64_t> receipt_of(const mcp::ServerNotification& notification) {
  const base::Json* receipt = carried_member(notification, kReceiptKey);
  if (!receipt || !receipt->is_number_unsigned()) return std::nullopt;
  return receipt->get<std::uint64_t>();
}

}  // namespace

CarriedUpdate::CarriedUpdate(const acp_sdk::ToolCallUpdate& update)
    : receipt_(take_receipt()),
      notification_{std::string(kCarriedToolCallUpdate),
                    base::Json{{kUpdateKey, acp_sdk::to_json(update)}, {kReceiptKey, receipt_}}} {}

CarriedUpdate::~CarriedUpdate() {
  auto& r = receipts();
  std::lock_guard lk(r.mu);
  r.waiting.erase(receipt_);
}

bool CarriedUpdate::wait_sent(const base::CancellationToken& token, base::Deadline deadline) const {
  auto& r = receipts();
  std::unique_lock lk(r.mu);
  return base::cancellable_wait(lk, r.done, token, deadline, [&] { return !r.waiting.contains(receipt_); }).has_value();
}

std::optional<acp_sdk::ToolCallUpdate> carried_update_of(const mcp::ServerNotification& notification) {
  const base::Json* member = carried_member(notification, kUpdateKey);
  if (!member) return std::nullopt;
  base::Json carried = *member;
  auto update = acp_sdk::from_json(carried, base::Tag<acp_sdk::ToolCallUpdate>{});
  if (!update) return std::nullopt;
  return std::move(*update);
}

CarriedUpdateSending::CarriedUpdateSending(const mcp::ServerNotification& notification)
    : receipt_(receipt_of(notification)) {}

CarriedUpdateSending::~CarriedUpdateSending() {
  if (!receipt_) return;
  auto& r = receipts();
  {
    std::lock_guard lk(r.mu);
    if (r.waiting.erase(*receipt_) == 0) return;
  }
  r.done.notify_all();
}

}  // namespace nuvex::acp::tool_calls
