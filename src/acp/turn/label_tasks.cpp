#include "acp/session_table.hpp"
#include "acp/tool_calls/enrichment.hpp"
#include "acp/turn/forward_hooks.hpp"

namespace nuvex::acp {

void spawn_ready_chain_summary(const MethodContext& ctx, Connection& client,
                               std::vector<conversation::ToolRequest> chain, std::shared_ptr<agents::Agent> agent,
                               std::shared_ptr<const std::string> session_id,
                               const acp_sdk::ClientConnection& connection) {
  if (!client.tool_call_label_enrichment()) return;
  tool_calls::spawn_chain_summary(std::move(chain), std::move(agent), ctx.session_manager, std::move(session_id),
                                  connection);
}

}  // namespace nuvex::acp
