#include "core/agents/tool_confirmation_router.hpp"

#include <optional>

#include "base/log.hpp"

namespace nuvex::agents {

using conversation::PermissionConfirmation;

base::OneshotReceiver<PermissionConfirmation> ToolConfirmationRouter::register_request(const std::string& session_id,
                                                                                       const std::string& request_id) {
  auto [sender, receiver] = base::oneshot<PermissionConfirmation>();
  std::optional<base::OneshotSender<PermissionConfirmation>> replaced;  // closed after the lock is released
  std::lock_guard lock(mu_);
  std::erase_if(senders_, [](const auto& entry) { return entry.second.is_closed(); });
  Key key{session_id, request_id};
  if (auto it = senders_.find(key); it != senders_.end()) {
    replaced.emplace(std::move(it->second));
    senders_.erase(it);
  }
  senders_.emplace(std::move(key), std::move(sender));
  return std::move(receiver);
}

bool ToolConfirmationRouter::deliver(const std::string& session_id, const std::string& request_id,
                                     PermissionConfirmation confirmation) {
  std::optional<base::OneshotSender<PermissionConfirmation>> sender;
  {
    std::lock_guard lock(mu_);
    auto node = senders_.extract(Key{session_id, request_id});
    if (node.empty()) return false;
    sender.emplace(std::move(node.mapped()));
  }
  if (!sender->send(confirmation)) {
    base::log::warn("Confirmation receiver was dropped (task cancelled)", {{"request_id", request_id}});
    return false;
  }
  return true;
}

}  // namespace nuvex::agents
