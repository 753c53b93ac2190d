#include "acp/session_names.hpp"

#include <utility>

#include "acp/response_builder.hpp"
#include "base/log.hpp"
#include "base/task_pool.hpp"

namespace nuvex::acp {

namespace {
std::string send_error_text(const jsonrpc::CallError& error) {
  if (!error.detail.empty()) return error.detail;
  return error.kind == jsonrpc::CallError::Kind::Closed ? "connection closed" : "send failed";
}
}  // namespace

acp_sdk::SessionNotification session_name_notification(const session::SessionNameUpdate& update) {
  acp_sdk::SessionInfoUpdate info;
  info.title = update.name;
  info.updated_at = response_builder::format_utc_z(update.updated_at);
  info.meta = base::Json{{"messageCount", update.message_count}, {"userSetName", update.user_set_name}};
  return acp_sdk::SessionNotification{update.session_id, std::move(info), std::nullopt};
}

base::Sender<session::SessionNameUpdate> spawn_session_name_update_notifier(acp_sdk::ClientConnection connection) {
  auto [sender, receiver] = base::unbounded_channel<session::SessionNameUpdate>();
  base::spawn([connection = std::move(connection), receiver = std::move(receiver)]() mutable {
    while (auto update = receiver.recv()) {
      if (auto sent = connection.session_update(session_name_notification(*update)); !sent) {
        base::log::warn("Failed to send generated session name update",
                        {{"session_id", update->session_id}, {"error", send_error_text(sent.error())}});
      }
    }
  }).detach();
  return std::move(sender);
}

}  // namespace nuvex::acp
