#include "agent_engine/machine.hpp"

namespace nuvex::agent_engine::machine {

base::Result<void> add_tools_to_inference_input(InferenceInput& input, std::set<std::string>& seen,
                                                std::vector<mcp::Tool> tools) {
  for (auto& tool : tools) {
    if (!seen.insert(tool.name).second) return base::fail("multiple operations registered tool '" + tool.name + "'");
    input.tools.push_back(std::move(tool));
  }
  return {};
}

}  // namespace nuvex::agent_engine::machine
