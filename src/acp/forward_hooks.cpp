#include "acp/forward_hooks.hpp"

#include <utility>

#include "base/log.hpp"

namespace nuvex::acp {

AcpResult<void> forward_elicitation_request(NuvexAcpAgent&, const acp_sdk::ClientConnection&,
                                            const std::string& session_id, const std::shared_ptr<agents::Agent>&,
                                            const conversation::ElicitationRequestAction& question) {
  base::log::debug("elicitation not forwarded", {{"session_id", session_id}, {"id", question.id}});
  return {};
}

std::optional<acp_sdk::ToolCallUpdate> forward_tool_notification(const std::string&, const mcp::ServerNotification&) {
  return std::nullopt;
}

ForwardLabelHooks::ForwardLabelHooks(NuvexAcpAgent& acp_agent, acp_sdk::ClientConnection connection,
                                     std::string session_id, std::shared_ptr<agents::Agent> agent)
    : acp_agent_(acp_agent),
      connection_(std::move(connection)),
      session_id_(std::move(session_id)),
      agent_(std::move(agent)) {}

ForwardLabelHooks::~ForwardLabelHooks() = default;

void ForwardLabelHooks::tool_call_sent(const conversation::ToolRequest&) {}
void ForwardLabelHooks::request_seen(const conversation::ToolRequest&) {}
void ForwardLabelHooks::response_seen(const std::string&) {}
void ForwardLabelHooks::chain_broken() {}

}  // namespace nuvex::acp
