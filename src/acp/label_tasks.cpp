#include "acp/agent.hpp"
#include "acp/tool_calls/enrichment.hpp"

namespace nuvex::acp {

void NuvexAcpAgent::spawn_ready_chain_summary(std::vector<conversation::ToolRequest> chain,
                                              std::shared_ptr<agents::Agent> agent,
                                              std::shared_ptr<const std::string> session_id,
                                              const acp_sdk::ClientConnection& connection) const {
  if (!tool_call_label_enrichment()) return;
  tool_calls::spawn_chain_summary(std::move(chain), std::move(agent), session_manager(), std::move(session_id),
                                  connection);
}

}  // namespace nuvex::acp
