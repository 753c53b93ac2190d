#pragma once

// The client end of one ACP connection as the agent side keeps it: the
// connection itself (named by its first message), what the client declared
// at "initialize", and the two forwarders that carry a session's background
// changes to the client (the provider's thinking-effort support, the
// generated session name). Every slot is filled once, by the first writer;
// readers on any thread see either nothing or the final value.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "acp/set_once.hpp"
#include "acp_sdk/agent_side.hpp"
#include "acp_sdk/types/capabilities.hpp"
#include "acp_sdk/types/initialize.hpp"
#include "base/channel.hpp"
#include "core/agents/mcp_client/connect_context.hpp"
#include "core/session/session_manager.hpp"

namespace nuvex::acp {

class Connection {
 public:
  // Builds one thinking-effort update of the session for the client; false
  // once there is nothing left to build it from (the connection's agent is
  // gone), which ends the forwarder.
  using ThinkingEffortForward =
      std::function<bool(const acp_sdk::ClientConnection& connection, const std::string& session_id)>;

  Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The first call fills the slot; later ones change nothing.
  void remember_client_connection(const acp_sdk::ClientConnection& connection);
  std::optional<acp_sdk::ClientConnection> client_connection() const { return client_connection_.get(); }

  // Records the client's declarations of "initialize"; only the first call's.
  void record_client_declarations(const acp_sdk::InitializeRequest& request);

  // ---- what the client declared at "initialize" (absent / false until then) ----

  std::optional<acp_sdk::FileSystemCapabilities> client_fs_capabilities() const {
    return client_fs_capabilities_.get();
  }
  std::optional<agents::mcp_client::NuvexMcpHostInfo> client_mcp_host_info() const {
    return client_mcp_host_info_.get();
  }
  bool client_terminal() const { return client_terminal_.get(); }
  bool client_form_elicitation() const { return client_form_elicitation_.get(); }
  bool custom_notifications() const { return custom_notifications_.get(); }
  bool recipe_parameter_requests() const { return recipe_parameter_requests_.get(); }
  bool tool_call_label_enrichment() const { return tool_call_label_enrichment_.get(); }
  // Whether the client said anything about the login shell's PATH at all.
  bool use_login_shell_path_declared() const { return use_login_shell_path_.is_set(); }
  bool use_login_shell_path() const { return use_login_shell_path_.get(); }

  // ---- thinking-effort forwarding ----

  // What the forwarder runs for each session id it takes from the queue;
  // set once, before the first message.
  void set_thinking_effort_forward(ThinkingEffortForward forward);
  // Names the connection the thinking-effort forwarder serves (the first
  // call's; later ones change nothing). The forwarder takes the receiver and
  // starts once the connection is named and a session has subscribed: most
  // providers offer no such changes, and a parked forwarder would hold a
  // pool thread for as long as the client stays.
  void start_thinking_effort_update_forwarder(const acp_sdk::ClientConnection& connection);
  // A session subscribed to its provider's changes: the forwarder may start.
  void note_thinking_effort_subscription();
  // The sending end every thinking-effort subscription gets a copy of.
  const base::Sender<std::string>& thinking_effort_sender() const { return thinking_effort_sender_; }

  // ---- generated session names ----

  // A copy of the sending end of this client's generated-name notifier. The
  // first call starts the one forwarding task of the connection: a task per
  // session would hold a pool thread for as long as its agent lives, and a
  // client may keep thousands of sessions open.
  base::Sender<session::SessionNameUpdate> session_name_sender(const acp_sdk::ClientConnection& connection);

 private:
  Connection(base::Channel<std::string> thinking_effort_queue);
  // Starts the forwarder once all it needs is there; with the lock held.
  void start_thinking_effort_forwarder_locked();

  SetOnce<acp_sdk::FileSystemCapabilities> client_fs_capabilities_;
  SetOnce<agents::mcp_client::NuvexMcpHostInfo> client_mcp_host_info_;
  SetOnce<acp_sdk::ClientConnection> client_connection_;
  SetOnceFlag client_terminal_;
  SetOnceFlag client_form_elicitation_;
  SetOnceFlag custom_notifications_;
  SetOnceFlag recipe_parameter_requests_;
  SetOnceFlag tool_call_label_enrichment_;
  SetOnceFlag use_login_shell_path_;

  base::Sender<std::string> thinking_effort_sender_;
  std::mutex thinking_effort_mu_;
  ThinkingEffortForward thinking_effort_forward_;
  std::optional<base::Receiver<std::string>> thinking_effort_updates_;
  std::optional<acp_sdk::ClientConnection> thinking_effort_connection_;
  bool thinking_effort_subscribed_ = false;

  std::mutex session_names_mu_;
  std::optional<base::Sender<session::SessionNameUpdate>> session_name_sender_;
};

}  // namespace nuvex::acp
