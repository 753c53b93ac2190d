#pragma once

// The last step before a model call: tools go to the provider natively, or,
// for a model configured for the tool shim, are described in the system
// prompt so that the model asks for them in its text.

#include <string>
#include <string_view>
#include <vector>

#include "mcp_sdk/types.hpp"
#include "provider_types/model_config.hpp"

namespace nuvex::turn::reply_parts {

// How a tool-shim model is told to ask for a tool; follows the tool
// descriptions in the system prompt.
extern const std::string_view TOOLSHIM_INSTRUCTIONS;

struct ProviderToolSplit {
  std::vector<mcp::Tool> provider_tools;
  std::vector<mcp::Tool> toolshim_tools;
  std::string system_prompt;
};

// With the tool shim off, everything passes through; with it on, the
// provider gets no tools and the prompt describes them all.
ProviderToolSplit prepare_tools_for_provider(std::vector<mcp::Tool> tools, std::string system_prompt,
                                             const provider_types::ModelConfig& model_config);

}  // namespace nuvex::turn::reply_parts
