#include "acp/forward_hooks.hpp"

#include <utility>

#include "acp/agent.hpp"
#include "acp/tool_calls/enrichment.hpp"
#include "acp/tool_notifications.hpp"

namespace nuvex::acp {

AcpResult<void> forward_elicitation_request(NuvexAcpAgent& acp_agent, const acp_sdk::ClientConnection& connection,
                                            const std::string& session_id, const turn::TurnAnswers& answers,
                                            const conversation::ElicitationRequestAction& question) {
  return acp_agent.handle_form_elicitation(connection, session_id, answers, question);
}

std::optional<acp_sdk::ToolCallUpdate> forward_tool_notification(const std::string& request_id,
                                                                 const mcp::ServerNotification& notification) {
  return tool_notification_update(request_id, notification);
}

ForwardLabelHooks::ForwardLabelHooks(NuvexAcpAgent& acp_agent, acp_sdk::ClientConnection connection,
                                     std::string session_id, std::shared_ptr<agents::Agent> agent)
    : acp_agent_(acp_agent),
      connection_(std::move(connection)),
      session_id_(std::move(session_id)),
      agent_(std::move(agent)),
      shared_session_id_(std::make_shared<const std::string>(session_id_)) {}

ForwardLabelHooks::~ForwardLabelHooks() = default;

void ForwardLabelHooks::tool_call_sent(const conversation::ToolRequest& request) {
  tool_calls::spawn_tool_title_enrichment(agent_, {connection_, shared_session_id_}, acp_agent_.session_manager(),
                                          session_id_, request);
}
void ForwardLabelHooks::request_seen(const conversation::ToolRequest& request) { chains_.record_request(request); }
void ForwardLabelHooks::response_seen(const std::string& request_id) {
  summarise(chains_.record_response(request_id));
}
void ForwardLabelHooks::chain_broken() { summarise(chains_.close_current_chain()); }

void ForwardLabelHooks::summarise(std::optional<tool_calls::ReadyChain> chain) {
  if (chain) acp_agent_.spawn_ready_chain_summary(std::move(*chain), agent_, shared_session_id_, connection_);
}

}  // namespace nuvex::acp
