#pragma once

// What one model call needs, rebuilt before every call of a turn: the tools
// the model may call (or that the tool shim describes), the system prompt,
// the model configuration in force, a fresh session record and the lease
// through which the call's tool requests run. Rebuilding each time lets an
// extension added or removed, a changed mode or a newly set final-output
// tool take effect at the next call.
//
// The agent owns one `TurnPreparation` over its own state. The final-output,
// mode and prompt locks are taken one at a time, never nested.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/agents/agent_prompt_state.hpp"
#include "core/agents/extension_manager/manager.hpp"
#include "core/agents/final_output_tool.hpp"
#include "core/agents/platform_extensions/factories.hpp"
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
base::Result<provider_types::ModelConfig> effective_model_config_for_session(
    const session::Session& session, const ModelConfigResolver& resolve, platform_extensions::ProviderSlot& provider);

// Owned by the caller; `lease` must outlive the turn's tool calls.
struct PreparedTurn {
  session::Session session;
  std::shared_ptr<extension_manager::ExtensionLease> lease;
  // Empty with the tool shim on.
  std::vector<mcp::Tool> tools;
  // Empty with the tool shim off.
  std::vector<mcp::Tool> toolshim_tools;
  std::string system_prompt;
  provider_types::ModelConfig model_config;
  // The hint files' text the prompt took, and the folder it was read for.
  std::filesystem::path hints_dir;
  std::string hints;
};

class TurnPreparation {
 public:
  struct State {
    std::shared_ptr<extension_manager::ExtensionManager> extensions;
    std::shared_ptr<AgentPromptState> prompt;
    std::shared_ptr<FinalOutputSlot> final_output;
    std::shared_ptr<ModeSlot> mode;
    std::shared_ptr<platform_extensions::ProviderSlot> provider;
    ModelConfigResolver model_config;
    // May be null: no inspector learns of annotations then.
    std::shared_ptr<ToolAnnotationSink> annotations;
  };

  explicit TurnPreparation(State state) : state_(std::move(state)) {}

  // Fails when two tools share a name (the final-output tool against an
  // extension's), or when the model configuration cannot be had. Changes
  // nothing but what the annotation sink keeps.
  base::Result<PreparedTurn> prepare_tools_and_prompt(const session::Session& session) const;
  // The same for the session as stored now; also fails when its row cannot
  // be read. The session row in the result is the one read.
  // With `earlier`, a preparation of the same turn, the hint files are read
  // once a turn: their text is taken from it while the working folder stays.
  base::Result<PreparedTurn> prepare_current(const std::string& session_id,
                                             const PreparedTurn* earlier = nullptr) const;

  // Every tool of the session's lease as listed, hidden ones included; only
  // that extension's tools when a name is given, else the final-output tool
  // too when one is set.
  std::vector<mcp::Tool> list_tools(const std::string& session_id,
                                    std::optional<std::string_view> extension_name = std::nullopt) const;

 private:
  void append_final_output_tool(std::vector<mcp::Tool>& tools) const;
  base::Result<PreparedTurn> prepare(session::Session current, extension_manager::ExtensionLease lease,
                                     const PreparedTurn* earlier) const;

  State state_;
};

}  // namespace nuvex::agents
