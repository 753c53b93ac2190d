#pragma once

// The interpreter on the provider registered as "local" (a llama.cpp server
// or the like), asked through the ordinary provider contract.

#include <expected>
#include <string>

#include "core/toolshim/interpreter.hpp"

namespace nuvex::toolshim {

class LocalInterpreter final : public ToolInterpreter {
 public:
  // The model is NUVEX_TOOLSHIM_MODEL, else the setting LOCAL_LLM_MODEL
  // (each trimmed, blank counting as unset); fails when neither is set.
  static provider_types::ProviderResult<LocalInterpreter> create();

  InterpretResult interpret_to_tool_calls(std::string_view text, std::span<const mcp::Tool> tools,
                                          const base::CancellationToken& token) const override;

  const std::string& model() const { return model_; }

 private:
  explicit LocalInterpreter(std::string model) : model_(std::move(model)) {}
  std::string model_;
};

}  // namespace nuvex::toolshim
