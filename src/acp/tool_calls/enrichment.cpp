#include "acp/tool_calls/enrichment.hpp"

#include "core/tool_call_labels/tool_call_labels.hpp"
#include "core/turn/background_tasks.hpp"

namespace nuvex::acp::tool_calls {

namespace {

// The session's provider, unless the agent has none or it keeps its own
// context (a label request would land in the conversation it keeps).
std::shared_ptr<provider_types::Provider> labelling_provider(const agents::Agent& agent) {
  auto provider = agent.get_provider();
  if (!provider || !*provider || (*provider)->manages_own_context()) return nullptr;
  return std::move(*provider);
}

}  // namespace

std::pair<std::string, base::Json> tool_chain_summary(const conversation::ToolChainSummary& summary) {
  return {"toolChainSummary", conversation::to_json(summary)};
}

acp_sdk::ToolCallUpdate build_chain_summary_update(std::string anchor_id,
                                                   const conversation::ToolChainSummary& summary) {
  auto [key, value] = tool_chain_summary(summary);
  acp_sdk::ToolCallUpdate update;
  update.tool_call_id = std::move(anchor_id);
  update.meta = base::Json{{"nuvex", base::Json{{key, std::move(value)}}}};
  return update;
}

acp_sdk::ToolCallUpdate build_title_update(std::string tool_call_id, std::string title) {
  acp_sdk::ToolCallUpdate update;
  update.tool_call_id = std::move(tool_call_id);
  update.title = std::move(title);
  return update;
}

void spawn_tool_title_enrichment(std::shared_ptr<agents::Agent> agent, ToolCallNotifier notifier,
                                 std::shared_ptr<session::SessionManager> sessions, std::string session_id,
                                 conversation::ToolRequest request) {
  if (!agent || !sessions) return;
  turn::spawn_background_task([agent = std::move(agent), notifier = std::move(notifier), sessions = std::move(sessions),
                               session_id = std::move(session_id),
                               request = std::move(request)](const base::CancellationToken& token) {
    auto provider = labelling_provider(*agent);
    if (!provider) return;
    auto model_config = agent->model_config_for_session(session_id);
    if (!model_config) return;
    auto title = tool_call_labels::generate_tool_title(provider, model_config, *sessions, session_id, request, token);
    if (!title) return;
    (void)notifier.send(build_title_update(request.id, std::move(*title)));
  });
}

void spawn_chain_summary(ReadyChain chain, std::shared_ptr<agents::Agent> agent,
                         std::shared_ptr<session::SessionManager> sessions,
                         std::shared_ptr<const std::string> session_id, acp_sdk::ClientConnection connection) {
  if (chain.empty() || !agent || !sessions || !session_id) return;
  turn::spawn_background_task([chain = std::move(chain), agent = std::move(agent), sessions = std::move(sessions),
                               session_id = std::move(session_id),
                               connection = std::move(connection)](const base::CancellationToken& token) {
    if (tool_call_labels::prepare_tool_chain_steps(chain).size() < 2) return;
    auto provider = labelling_provider(*agent);
    if (!provider) return;
    auto model_config = agent->model_config_for_session(*session_id);
    if (!model_config) return;
    auto summary =
        tool_call_labels::generate_tool_chain_summary(provider, model_config, *sessions, *session_id, chain, token);
    if (!summary) return;
    (void)ToolCallNotifier{connection, session_id}.send(build_chain_summary_update(chain.front().id, *summary));
  });
}

}  // namespace nuvex::acp::tool_calls
