#pragma once

// The places where the forwarding of a turn hands work to the parts that
// show MCP progress (tool_notifications), ask the client form questions
// (elicitation) and label tool calls (tool_calls/chain and enrichment).

#include <memory>
#include <optional>
#include <string>

#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"
#include "acp/tool_calls/chain.hpp"
#include "acp_sdk/agent_side.hpp"
#include "acp_sdk/types/tool_call.hpp"
#include "core/turn/turn_handle.hpp"
#include "mcp_sdk/notification.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::agents {
class Agent;
}  // namespace nuvex::agents

namespace nuvex::acp {

// One form question of a tool's server: sent as `elicitation/create`, or
// answered at once when the client cannot take it. Must not wait for the
// client's answer.
AcpResult<void> forward_elicitation_request(Connection& client, const acp_sdk::ClientConnection& connection,
                                            const std::string& session_id, const turn::TurnAnswers& answers,
                                            const conversation::ElicitationRequestAction& question);

// The tool_call_update that shows a notification of the running call of
// tool request `request_id`, when it is one the client is shown.
std::optional<acp_sdk::ToolCallUpdate> forward_tool_notification(const std::string& request_id,
                                                                 const mcp::ServerNotification& notification);

// The labelling of one turn's tool calls: told of every request, response
// and break in the run of tool calls, and of each tool_call sent.
class ForwardLabelHooks {
 public:
  ForwardLabelHooks(const MethodContext& ctx, Connection& client, acp_sdk::ClientConnection connection,
                    std::string session_id, std::shared_ptr<agents::Agent> agent);
  ~ForwardLabelHooks();
  ForwardLabelHooks(const ForwardLabelHooks&) = delete;
  ForwardLabelHooks& operator=(const ForwardLabelHooks&) = delete;

  // After the tool_call of a well-formed request went out to a client that
  // asked for label enrichment.
  void tool_call_sent(const conversation::ToolRequest& request);
  void request_seen(const conversation::ToolRequest& request);
  void response_seen(const std::string& request_id);
  // A text, image or thinking block, or the end of the turn's stream.
  void chain_broken();

 private:
  const MethodContext& ctx_;
  Connection& client_;
  acp_sdk::ClientConnection connection_;
  std::string session_id_;
  std::shared_ptr<agents::Agent> agent_;
  std::shared_ptr<const std::string> shared_session_id_;
  tool_calls::ToolChainTracker chains_;

  void summarise(std::optional<tool_calls::ReadyChain> chain);
};

// Starts the summary of a chain of tool calls whose calls are all
// answered, for a client that asked for labels; drops it otherwise.
void spawn_ready_chain_summary(const MethodContext& ctx, Connection& client,
                               std::vector<conversation::ToolRequest> chain, std::shared_ptr<agents::Agent> agent,
                               std::shared_ptr<const std::string> session_id,
                               const acp_sdk::ClientConnection& connection);

}  // namespace nuvex::acp
