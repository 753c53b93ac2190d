#include "core/turn/reply_parts/provider_tools.hpp"

#include <utility>

#include "core/providers/toolshim/tool_text.hpp"

namespace nuvex::turn::reply_parts {

const std::string_view TOOLSHIM_INSTRUCTIONS =
    "Break down your task into smaller steps and do one step and tool call at a time. Do not try to use multiple "
    "tools at once. If you want to use a tool, tell the user what tool to use by specifying the tool in this JSON "
    "format\n"
    "{\n"
    "  \"name\": \"tool_name\",\n"
    "  \"arguments\": {\n"
    "    \"parameter1\": \"value1\",\n"
    "    \"parameter2\": \"value2\"\n"
    " }\n"
    "}. After you get the tool result back, consider the result and then proceed to do the next step and tool call "
    "if required.";

ProviderToolSplit prepare_tools_for_provider(std::vector<mcp::Tool> tools, std::string system_prompt,
                                             const provider_types::ModelConfig& model_config) {
  if (!model_config.toolshim) return {std::move(tools), {}, std::move(system_prompt)};

  std::string prompt = std::move(system_prompt);
  prompt += "\n\n";
  prompt += providers::toolshim::format_tool_info(tools);
  prompt += "\n\n";
  prompt += TOOLSHIM_INSTRUCTIONS;
  return {{}, std::move(tools), std::move(prompt)};
}

}  // namespace nuvex::turn::reply_parts
