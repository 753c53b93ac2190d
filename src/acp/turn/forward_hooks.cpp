#include "acp/turn/forward_hooks.hpp"

#include <utility>

#include "acp/session_table.hpp"
#include "acp/tool_calls/enrichment.hpp"
#include "acp/tool_notifications.hpp"
#include "acp/turn/elicitation.hpp"

namespace nuvex::acp {

AcpResult<void> forward_elicitation_request(Connection& client, const acp_sdk::ClientConnection& connection,
                                            const std::string& session_id, const turn::TurnAnswers& answers,
                                            const conversation::ElicitationRequestAction& question) {
  return handle_form_elicitation(client, connection, session_id, answers, question);
}

std::optional<acp_sdk::ToolCallUpdate> forward_tool_notification(const std::string& request_id,
                                                                 const mcp::ServerNotification& notification) {
  return tool_notification_update(request_id, notification);
}

ForwardLabelHooks::ForwardLabelHooks(const MethodContext& ctx, Connection& client, acp_sdk::ClientConnection connection,
                                     std::string session_id, std::shared_ptr<agents::Agent> agent)
    : ctx_(ctx),
      client_(client),
      connection_(std::move(connection)),
      session_id_(std::move(session_id)),
      agent_(std::move(agent)),
      shared_session_id_(std::make_shared<const std::string>(session_id_)) {}

ForwardLabelHooks::~ForwardLabelHooks() = default;

void ForwardLabelHooks::tool_call_sent(const conversation::ToolRequest& request) {
  tool_calls::spawn_tool_title_enrichment(agent_, {connection_, shared_session_id_}, ctx_.session_manager, session_id_,
                                          request);
}
void ForwardLabelHooks::request_seen(const conversation::ToolRequest& request) { chains_.record_request(request); }
void ForwardLabelHooks::response_seen(const std::string& request_id) { summarise(chains_.record_response(request_id)); }
void ForwardLabelHooks::chain_broken() { summarise(chains_.close_current_chain()); }

void ForwardLabelHooks::summarise(std::optional<tool_calls::ReadyChain> chain) {
  if (chain) spawn_ready_chain_summary(ctx_, client_, std::move(*chain), agent_, shared_session_id_, connection_);
}

}  // namespace nuvex::acp
