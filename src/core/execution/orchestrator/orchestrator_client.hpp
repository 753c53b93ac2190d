#pragma once

// The orchestrator extension: lets a model manage the other agent sessions
// of this process through the process-wide agent manager: list them, look
// into one, start a new one, send it a message (one full turn of its agent,
// run inside the tool call) and interrupt it.
//
// It sits above the tools because it needs the agent manager; the program
// installs its factory at start-up (`tools::set_orchestrator_factory`).
//
// Runs nobody watches: a started agent's session takes the caller's mode,
// and a message runs the target's turn in the stricter of the two sessions'
// modes, with every approval request in it refused at once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "core/execution/manager.hpp"
#include "core/session/session.hpp"
#include "core/tools/context.hpp"
#include "core/tools/platform_client.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::execution::orchestrator {

using tools::PlatformExtensionContext;
using tools::ToolCallContext;
namespace mcp_client = tools::mcp_client;

inline constexpr std::string_view kExtensionName = "orchestrator";

// A handler's outcome: the whole tool output, or the failure text that the
// dispatch shows after "Error: ".
using HandlerResult = base::Expected<std::string, std::string>;

// Removes the session's running-operation entry from the agent manager when
// dropped while armed, whichever way the message turn that registered it
// ends; the token is forgotten, not cancelled.
class CancelTokenGuard {
 public:
  CancelTokenGuard(std::string session_id, std::shared_ptr<AgentManager> manager)
      : session_id_(std::move(session_id)), manager_(std::move(manager)) {}
  CancelTokenGuard(const CancelTokenGuard&) = delete;
  CancelTokenGuard& operator=(const CancelTokenGuard&) = delete;
  ~CancelTokenGuard() {
    if (!disarmed_) manager_->unregister_cancel_token(session_id_);
  }
  // The owner removes the entry itself.
  void disarm() { disarmed_ = true; }

 private:
  std::string session_id_;
  std::shared_ptr<AgentManager> manager_;
  bool disarmed_ = false;
};

class OrchestratorClient : public tools::PlatformClient {
 public:
  explicit OrchestratorClient(PlatformExtensionContext context);

  mcp_client::ServiceResult<mcp::ListToolsResult> list_tools(const std::string& session_id,
                                                             std::optional<std::string> cursor,
                                                             const base::CancellationToken& token) override;
  mcp_client::ServiceResult<mcp::CallToolResult> call_tool(const ToolCallContext& context, const std::string& name,
                                                           std::optional<base::Json> arguments,
                                                           const base::CancellationToken& token) override;

  HandlerResult handle_list_sessions(const std::optional<base::Json>& arguments) const;
  HandlerResult handle_view_session(const std::string& caller_id, const std::optional<base::Json>& arguments) const;
  HandlerResult handle_start_agent(const std::string& caller_id, const std::optional<base::Json>& arguments) const;
  HandlerResult handle_interrupt_agent(const std::optional<base::Json>& arguments) const;
  // `token` is the tool call's own: cancelling it ends the target's turn and
  // the call with "Cancelled by parent session".
  HandlerResult handle_send_message(const std::string& caller_id, const std::optional<base::Json>& arguments,
                                    const base::CancellationToken& token) const;

  // ---- shared by the handlers ----
  base::Expected<session::Session, std::string> caller_session(std::string_view session_id) const;
  base::Expected<std::shared_ptr<provider_types::Provider>, std::string> get_provider() const;
  static base::Expected<std::shared_ptr<AgentManager>, std::string> get_agent_manager();
  // Fails for a delegated (sub_agent) caller.
  base::Expected<void, std::string> authorize_start_agent(std::string_view session_id) const;

 private:
  base::Expected<std::string, std::string> summarize_conversation(const std::string& caller_id,
                                                                  const conversation::Conversation& conversation) const;

  PlatformExtensionContext context_;
};

// "Missing or invalid '<key>'" unless `arguments[key]` is a string.
base::Expected<std::string, std::string> extract_string(const base::Json& arguments, std::string_view key);

// The extensions a started or messaged agent's provider is built with: the
// caller session's stored list, else the configured ones, without the
// servers of a project's plugins that the user does not trust (now).
std::vector<config::ExtensionConfig> extensions_for_other_agent(const session::Session& caller);

std::shared_ptr<mcp_client::McpClientTrait> make_client(const PlatformExtensionContext& context);

}  // namespace nuvex::execution::orchestrator
