#pragma once

// The second model that reads an answer whose tool calls the text
// recognisers could not find, and writes them down as JSON.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/expected.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::toolshim {

using ToolCalls = std::vector<mcp::CallToolRequestParams>;
using InterpretResult = base::Expected<ToolCalls, provider_types::ProviderError>;

class ToolInterpreter {
 public:
  virtual ~ToolInterpreter() = default;
  // The calls the interpreter reads in `text`. It sees only the text: the
  // tools are consulted for being empty (then nothing is asked), and the
  // names it writes are not checked against them.
  virtual InterpretResult interpret_to_tool_calls(std::string_view text, std::span<const mcp::Tool> tools,
                                                  const base::CancellationToken& token) const = 0;
};

enum class ToolshimBackend { Ollama, Local };

// NUVEX_TOOLSHIM_BACKEND: "ollama" (the default), or "local", "llama.cpp" and
// "llama_cpp" for the provider registered as "local".
provider_types::ProviderResult<ToolshimBackend> get_toolshim_backend();

// The instructions and the answer, as the interpreter reads them; the
// instructions' JSON examples are indented by `indent` spaces per level.
std::string interpreter_request_text(std::string_view answer, int indent);

}  // namespace nuvex::toolshim
