#pragma once

// The small slots of an agent's state that a turn reads before each model
// call: the recipe's final-output tool, the approval mode, who learns of tool
// annotations, and how the session's model configuration is resolved.

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/agents/final_output_tool.hpp"
#include "core/providers/provider_slot.hpp"
#include "core/session/session.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/permission.hpp"
#include "provider_types/model_config.hpp"

namespace nuvex::agents {

inline constexpr std::string_view PROVIDER_NOT_SET = "Provider not set";

// The recipe's final-output tool while a recipe with a structured response runs.
struct FinalOutputSlot {
  std::mutex mu;
  std::optional<FinalOutputTool> tool;
};

// The agent's current approval mode.
struct ModeSlot {
  std::mutex mu;
  conversation::NuvexMode mode = conversation::NuvexMode::Auto;
};

// Learns, in smart-approve mode, which tools of the next call exist and
// which of them are annotated read-only; the permission inspector is one.
class ToolAnnotationSink {
 public:
  virtual ~ToolAnnotationSink() = default;
  virtual void apply_tool_annotations(const std::vector<mcp::Tool>& tools) = 0;
};

// The session's own model configuration, before the provider normalises it.
using ModelConfigResolver = std::function<base::Result<provider_types::ModelConfig>(const session::Session&)>;

// The session's model configuration, normalised by the registry entry of the
// current provider when there is one and normalisation succeeds; unchanged
// otherwise. Fails with the resolver's error, or "Provider not set".
base::Result<provider_types::ModelConfig> effective_model_config_for_session(const session::Session& session,
                                                                             const ModelConfigResolver& resolve,
                                                                             providers::ProviderSlot& provider);

}  // namespace nuvex::agents
