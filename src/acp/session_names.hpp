#pragma once

// Names the model gives a session reach the client as "session_info_update"
// notifications. The naming code of a turn puts each new name on a channel
// of its connection; one task shared by every channel forwards each
// channel's names, in order, to its client connection.

#include "acp_sdk/agent_side.hpp"
#include "acp_sdk/types/session_update.hpp"
#include "base/channel.hpp"
#include "core/session/session_manager.hpp"

namespace nuvex::acp {

// "title", "updatedAt" and a `_meta` of "messageCount" and "userSetName"
// (directly, without the product's wrapper).
acp_sdk::SessionNotification session_name_notification(const session::SessionNameUpdate& update);

// Hands a new channel for `connection` to the forwarding task (starting it
// when no channel has it running) and returns the channel's sending end. The
// task lets go of the connection once every sender is gone and the channel
// is drained; a notification that cannot be sent is logged and skipped.
base::Sender<session::SessionNameUpdate> spawn_session_name_update_notifier(acp_sdk::ClientConnection connection);

}  // namespace nuvex::acp
