#pragma once

// The interpreter on a local Ollama server: one non-streamed chat request
// whose reply is held to a JSON schema of tool calls.

#include <expected>
#include <string>

#include "base/json.hpp"
#include "core/toolshim/interpreter.hpp"
#include "net/http_client.hpp"

namespace nuvex::toolshim {

class OllamaInterpreter final : public ToolInterpreter {
 public:
  // The server named by OLLAMA_HOST (the local machine when unset), with
  // "http://" added when it names no scheme and port 11434 when it names no
  // port and is neither https nor written with ":80" or ":443".
  static provider_types::ProviderResult<OllamaInterpreter> create();

  InterpretResult interpret_to_tool_calls(std::string_view text, std::span<const mcp::Tool> tools,
                                          const base::CancellationToken& token) const override;

  // The calls of a reply {"message": {"content": "<JSON text>"}}: each item
  // of its "tool_calls" with both a "name" and an "arguments" member. A reply
  // of any other shape holds no calls.
  static ToolCalls process_interpreter_response(const base::Json& reply);

  const std::string& base_url() const { return base_url_; }

 private:
  OllamaInterpreter(net::HttpClient client, std::string base_url)
      : client_(std::move(client)), base_url_(std::move(base_url)) {}

  net::HttpClient client_;
  std::string base_url_;
};

// The model Ollama runs as interpreter: NUVEX_TOOLSHIM_OLLAMA_MODEL, else
// "mistral-nemo".
std::string toolshim_ollama_model();

// The reply format sent with every request.
base::Json tool_calls_reply_schema();

}  // namespace nuvex::toolshim
