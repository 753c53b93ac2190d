#pragma once

// The agent's side of every MCP connection: the client information sent at
// the opening exchange, and the answers to what the server sends (roots,
// elicitations routed to the tool call that caused them, progress and log
// notifications handed to subscribers, tool-list changes counted).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "core/agents/mcp_client/connect_context.hpp"
#include "mcp_sdk/client.hpp"
#include "mcp_sdk/notification.hpp"

namespace nuvex::agents::mcp_client {

// The senders of a client's notification subscribers, shared by the client
// (which adds) and its handler (which fans out).
struct NotificationSubscribers {
  std::mutex mu;
  std::vector<base::Sender<mcp::ServerNotification>> senders;
};

// Tool calls in flight per session, in registration order.
using ActiveToolCalls = std::map<std::string, std::vector<std::string>>;

struct SharedActiveToolCalls {
  std::mutex mu;  // held only for single map operations
  ActiveToolCalls calls;
};

// Undoes one registration when dropped.
class ActiveToolCallGuard {
 public:
  ActiveToolCallGuard(std::shared_ptr<SharedActiveToolCalls> calls, std::string session_id, std::string request_id)
      : calls_(std::move(calls)), session_id_(std::move(session_id)), request_id_(std::move(request_id)) {}
  ActiveToolCallGuard(ActiveToolCallGuard&& other) noexcept = default;
  ActiveToolCallGuard& operator=(ActiveToolCallGuard&&) = delete;
  ~ActiveToolCallGuard();

 private:
  std::shared_ptr<SharedActiveToolCalls> calls_;
  std::string session_id_;
  std::string request_id_;
};

class NuvexClient final : public mcp::ClientHandler {
 public:
  NuvexClient(std::shared_ptr<NotificationSubscribers> subscribers, std::string client_name,
              NuvexMcpClientCapabilities capabilities, std::filesystem::path working_dir,
              std::shared_ptr<action_required::ActionRequiredManager> action_required,
              std::shared_ptr<std::atomic<std::uint64_t>> tools_generation);

  // One client serves one session: the first non-empty id is kept, a
  // different one later is refused ("MCP client is bound to session <kept>,
  // not <given>"), an empty one is neither kept nor checked.
  base::Result<void> set_session_id(const std::string& session_id);
  std::optional<std::string> session_id() const;

  ActiveToolCallGuard register_active_tool_call(const std::string& session_id, const std::string& request_id);
  base::Expected<std::string, mcp::ErrorData> resolve_tool_call_request_id(const std::string& session_id,
                                                                           const base::Json& meta) const;

  mcp::ClientIdentity identity() const override;
  base::Expected<base::Json, mcp::ErrorData> on_request(const std::string& method, const base::Json& params,
                                                        const base::CancellationToken& token = {}) override;
  void on_notification(const std::string& method, const base::Json& params) override;

 private:
  base::Expected<base::Json, mcp::ErrorData> elicit(const base::Json& params, const base::CancellationToken& token);

  std::shared_ptr<NotificationSubscribers> subscribers_;
  std::string client_name_;
  NuvexMcpClientCapabilities capabilities_;
  std::filesystem::path working_dir_;
  std::shared_ptr<action_required::ActionRequiredManager> action_required_;
  std::shared_ptr<std::atomic<std::uint64_t>> tools_generation_;
  std::shared_ptr<SharedActiveToolCalls> active_tool_calls_ = std::make_shared<SharedActiveToolCalls>();
  mutable std::mutex session_mu_;
  std::optional<std::string> session_id_;
};

// The client version announced when the host gives none and
// NUVEX_MCP_CLIENT_VERSION is unset.
inline constexpr std::string_view kDefaultClientVersion = "1.54.0";

// How long the user has to answer an elicitation.
inline constexpr std::chrono::seconds kElicitationTimeout{300};

}  // namespace nuvex::agents::mcp_client
