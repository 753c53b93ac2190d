#pragma once

// The small slots of an agent's state that a turn reads before each model
// call: the recipe's final-output tool, the approval mode, who learns of tool
// annotations, and how the session's model configuration is resolved.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// The recipe's final-output tool while a recipe with a structured response
// runs. Once set it stays for the agent's life; each method takes the slot's
// lock for one read or change.
class FinalOutputSlot {
 public:
  // Puts `tool` in place. `alongside` runs first under the slot's lock with
  // the tool, so whoever sees the tool afterwards also sees what it did (the
  // tool's prompt section, for one).
  template <class F>
  void install(FinalOutputTool tool, F&& alongside) {
    std::lock_guard lock(mu_);
    std::forward<F>(alongside)(std::as_const(tool));
    tool_ = std::move(tool);
  }

  bool has_tool() const {
    std::lock_guard lock(mu_);
    return tool_.has_value();
  }
  // The tool as offered to the model; absent without a tool.
  std::optional<mcp::Tool> definition() const {
    std::lock_guard lock(mu_);
    if (!tool_) return std::nullopt;
    return tool_->tool();
  }
  // A call of the tool by the model; absent without a tool.
  std::optional<conversation::ToolResult> execute(const mcp::CallToolRequestParams& call) {
    std::lock_guard lock(mu_);
    if (!tool_) return std::nullopt;
    return tool_->execute_tool_call(call);
  }

  // The output collected so far, kept.
  std::optional<std::string> final_output() const {
    std::lock_guard lock(mu_);
    return tool_ ? tool_->final_output() : std::nullopt;
  }
  // The output collected so far, handed over and forgotten.
  std::optional<std::string> take_final_output() {
    std::lock_guard lock(mu_);
    return tool_ ? tool_->take_final_output() : std::nullopt;
  }
  void clear_final_output() {
    std::lock_guard lock(mu_);
    if (tool_) tool_->clear_final_output();
  }

 private:
  mutable std::mutex mu_;
  std::optional<FinalOutputTool> tool_;
};

// The agent's current approval mode.
class ModeSlot {
 public:
  explicit ModeSlot(conversation::NuvexMode mode = conversation::NuvexMode::Auto) : mode_(mode) {}

  conversation::NuvexMode get() const {
    std::lock_guard lock(mu_);
    return mode_;
  }
  void set(conversation::NuvexMode mode) {
    std::lock_guard lock(mu_);
    mode_ = mode;
  }

 private:
  mutable std::mutex mu_;
  conversation::NuvexMode mode_;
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
