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
#include "core/agents/agent_slots.hpp"
#include "core/agents/extension_manager/manager.hpp"
#include "core/agents/final_output_tool.hpp"
#include "core/session/session.hpp"
#include "core/turn/agent_names.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/permission.hpp"
#include "provider_types/model_config.hpp"

namespace nuvex::turn {

struct TurnContext;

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
    std::shared_ptr<providers::ProviderSlot> provider;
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
  // The same for a turn from what it holds: its row and directory, with the
  // lease it started with for its first call (`earlier` null) and a fresh
  // one in its directory for each later call, which keeps the model
  // configuration of `earlier`. Reads nothing from the store.
  base::Result<PreparedTurn> prepare_for(const TurnContext& turn, const PreparedTurn* earlier = nullptr) const;

  // Every tool of the session's lease as listed, hidden ones included; only
  // that extension's tools when a name is given, else the final-output tool
  // too when one is set.
  std::vector<mcp::Tool> list_tools(const std::string& session_id,
                                    std::optional<std::string_view> extension_name = std::nullopt) const;
  // The same records, shared with the lease's catalog instead of copied.
  std::vector<std::shared_ptr<const mcp::Tool>> list_shared_tools(
      const std::string& session_id, std::optional<std::string_view> extension_name = std::nullopt) const;

 private:
  void append_final_output_tool(std::vector<mcp::Tool>& tools) const;
  // `settled`: the model configuration to take instead of working it out.
  base::Result<PreparedTurn> prepare(session::Session current, std::shared_ptr<extension_manager::ExtensionLease> lease,
                                     const PreparedTurn* earlier, const provider_types::ModelConfig* settled) const;

  State state_;
};

// The preparation over `agent`'s own state.
TurnPreparation preparation_of(const Agent& agent);

// Every tool of the session as listed (hidden ones and the final-output tool
// included).
std::vector<mcp::Tool> list_tools(const Agent& agent, std::string_view session_id);

}  // namespace nuvex::turn
