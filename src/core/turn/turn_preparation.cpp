#include "core/turn/turn_preparation.hpp"

#include "core/turn/turn_context.hpp"

#include <utility>

#include "core/hints/load_hints.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/reply_parts/provider_tools.hpp"
#include "core/turn/reply_parts/tool_list.hpp"
#include "providers/init/create.hpp"

namespace nuvex::turn {

using provider_types::ModelConfig;

TurnPreparation preparation_of(const Agent& agent) {
  return TurnPreparation(TurnPreparation::State{
      .extensions = agent.extensions(),
      .prompt = agent.prompt(),
      .final_output = agent.final_output(),
      .mode = agent.mode_slot(),
      .provider = agent.provider_slot(),
      .model_config = [](const session::Session& session) { return agents::model_config_of_session_record(&session); },
      .annotations = agent.tool_annotations(),
  });
}

std::vector<mcp::Tool> list_tools(const Agent& agent, std::string_view session_id) {
  return preparation_of(agent).list_tools(std::string(session_id));
}

void TurnPreparation::append_final_output_tool(std::vector<mcp::Tool>& tools) const {
  if (auto tool = state_.final_output->definition()) tools.push_back(std::move(*tool));
}

base::Result<PreparedTurn> TurnPreparation::prepare_tools_and_prompt(const session::Session& session) const {
  auto [current, lease] = state_.extensions->current_session_snapshot(session);
  return prepare(std::move(current), std::make_shared<extension_manager::ExtensionLease>(std::move(lease)), nullptr,
                 nullptr);
}

base::Result<PreparedTurn> TurnPreparation::prepare_current(const std::string& session_id,
                                                            const PreparedTurn* earlier) const {
  auto [current, lease] = NUVEX_TRY(state_.extensions->session_snapshot(session_id));
  return prepare(std::move(current), std::make_shared<extension_manager::ExtensionLease>(std::move(lease)), earlier,
                 nullptr);
}

base::Result<PreparedTurn> TurnPreparation::prepare_for(const TurnContext& turn, const PreparedTurn* earlier) const {
  // The turn's first call has the lease the turn started with; a later one
  // takes a new lease in the same directory, for extensions come and go.
  auto lease = turn.lease;
  if (earlier) {
    lease = std::make_shared<extension_manager::ExtensionLease>(
        state_.extensions->lease_in(turn.session.id, turn.working_dir));
    lease->turn = turn.facts;
  }
  return prepare(turn.session, std::move(lease), earlier, earlier ? &earlier->model_config : nullptr);
}

base::Result<PreparedTurn> TurnPreparation::prepare(session::Session current,
                                                    std::shared_ptr<extension_manager::ExtensionLease> shared_lease,
                                                    const PreparedTurn* earlier,
                                                    const provider_types::ModelConfig* settled) const {
  std::vector<mcp::Tool> tools = shared_lease->tools();
  append_final_output_tool(tools);
  // Hidden tools count too: a call by name must resolve to exactly one tool.
  NUVEX_TRY(reply_parts::ensure_unique_tool_names(tools));
  tools = reply_parts::prepare_inference_tools(std::move(tools));

  auto extensions = shared_lease->instructions();
  ModelConfig model_config =
      settled ? ModelConfig(*settled)
              : NUVEX_TRY(effective_model_config_for_session(current, state_.model_config, *state_.provider));

  const conversation::NuvexMode mode = state_.mode->get();
  if (mode == conversation::NuvexMode::SmartApprove && state_.annotations)
    state_.annotations->apply_tool_annotations(tools);

  std::filesystem::path hints_dir = current.working_dir;
  std::string hints =
      earlier && earlier->hints_dir == hints_dir ? earlier->hints : hints::load_hints::load_hints(current.working_dir);
  auto split = state_.prompt->with_manager([&](PromptManager& manager) {
    std::string prompt = manager.builder()
                             .with_extensions(std::move(extensions))
                             .with_code_execution_mode(false)
                             .with_hints_text(hints)
                             .with_mode(mode)
                             .build();
    return reply_parts::prepare_tools_for_provider(std::move(tools), std::move(prompt), model_config);
  });

  return PreparedTurn{std::move(current),
                      std::move(shared_lease),
                      std::move(split.provider_tools),
                      std::move(split.toolshim_tools),
                      std::move(split.system_prompt),
                      std::move(model_config),
                      std::move(hints_dir),
                      std::move(hints)};
}

std::vector<mcp::Tool> TurnPreparation::list_tools(const std::string& session_id,
                                                   std::optional<std::string_view> extension_name) const {
  auto lease = state_.extensions->current_lease(session_id);
  if (extension_name) return lease.tools_for(*extension_name);
  std::vector<mcp::Tool> tools = lease.tools();
  append_final_output_tool(tools);
  return tools;
}

std::vector<std::shared_ptr<const mcp::Tool>> TurnPreparation::list_shared_tools(
    const std::string& session_id, std::optional<std::string_view> extension_name) const {
  auto lease = state_.extensions->current_lease(session_id);
  auto tools = lease.shared_tools(extension_name);
  if (!extension_name) {
    if (auto tool = state_.final_output->definition())
      tools.push_back(std::make_shared<const mcp::Tool>(std::move(*tool)));
  }
  return tools;
}

}  // namespace nuvex::turn
