#pragma once

// The developer extension's file and shell tools carried out by the ACP
// client: when the client declared that it reads files, writes files or runs
// terminals, `AcpTools` takes the developer extension's client slot in the
// session agent, sends "read", "write", "edit" and "shell" to the client's
// `fs/*` and `terminal/*` methods, tells the client which file or terminal a
// call touches, and hands every other call to the wrapped developer client.
//
// It holds nothing that changes, so concurrent calls share it without locks;
// each call awaits its own answers on the shared connection. A shell call
// that is cancelled kills and releases its terminal before it ends, so the
// client is never left with a command nobody will collect.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acp/tool_calls/conversion.hpp"
#include "acp/tool_calls/notifier.hpp"
#include "acp_sdk/agent_side.hpp"
#include "acp_sdk/types/terminal.hpp"
#include "acp_sdk/types/tool_call.hpp"
#include "base/expected.hpp"
#include "core/agents/agent.hpp"
#include "core/agents/mcp_client/forwarding_mcp_client.hpp"
#include "core/agents/tool_call_context.hpp"
#include "core/tools/developer/shell.hpp"
#include "jsonrpc/peer.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::acp::fs {

namespace mcp_client = agents::mcp_client;
using agents::ToolCallContext;

using tool_calls::ToolCallNotifier;

// What the client declared in its `initialize` capabilities.
struct ClientToolCapabilities {
  bool can_read_files = false;   // fs.readTextFile
  bool can_write_files = false;  // fs.writeTextFile
  bool has_terminals = false;    // terminal
  bool any() const { return can_read_files || can_write_files || has_terminals; }
};

// Bytes of output the client keeps per terminal.
inline constexpr std::uint64_t kTerminalOutputByteLimit = 50000;
// How long a cancelled shell call waits for each of its kill and release
// answers, so a client that stopped answering cannot hold the cancel.
inline constexpr std::chrono::seconds kCancelCleanupTimeout{5};

// One text item, `isError` true, nothing else.
mcp::CallToolResult error_result(std::string text);

// An ACP error as failure texts show it:
// `Error { code: -32603, message: "Internal error", data: Some(...) }`.
// A request that got no answer shows as an internal error whose data says why.
std::string describe_call_error(const jsonrpc::CallError& error);

// `fs/read_text_file`: the content, or the client's error described.
base::Expected<std::string, std::string> acp_read_text_file(const acp_sdk::ClientConnection& connection,
                                                            const std::string& session_id, const std::string& path,
                                                            std::optional<std::uint32_t> line,
                                                            std::optional<std::uint32_t> limit);
// `fs/write_text_file`: nothing, or the client's error described.
base::Expected<void, std::string> acp_write_text_file(const acp_sdk::ClientConnection& connection,
                                                      const std::string& session_id, const std::string& path,
                                                      const std::string& content);

// The `terminal/create` request of one shell call: the command line whole,
// AGENT_SESSION_ID set to the call's session, the call's working directory
// when it has one, output held to `kTerminalOutputByteLimit`.
acp_sdk::CreateTerminalRequest create_terminal_request(const std::string& session_id,
                                                       const tools::developer::ShellParams& params,
                                                       const ToolCallContext& context);

// The "read" tool listed when the client reads files.
mcp::Tool read_tool();

class AcpTools final : public mcp_client::ForwardingMcpClient {
 public:
  AcpTools(std::shared_ptr<mcp_client::McpClientTrait> inner, std::string session_id,
           acp_sdk::ClientConnection connection, ClientToolCapabilities capabilities);

  mcp_client::ServiceResult<mcp::ListToolsResult> list_tools(const std::string& session_id,
                                                             std::optional<std::string> cursor,
                                                             const base::CancellationToken& token) override;
  mcp_client::ServiceResult<mcp::CallToolResult> call_tool(const ToolCallContext& context, const std::string& name,
                                                           std::optional<base::Json> arguments,
                                                           const base::CancellationToken& token) override;

  // Sends `fields` as a `tool_call_update` under the call's request id;
  // nothing without one. Inside a turn the update goes with the call's
  // notifications, and this returns once the turn has sent it (or `token`
  // is cancelled), so that whatever the call sends the client next comes
  // after it. A failed send is logged; it never fails the call.
  void update_tool_call(const ToolCallContext& context, tool_calls::ToolCallUpdateFields fields,
                        const base::CancellationToken& token = {}) const;

  // The shell call in a client terminal: a tool result, or an MCP error
  // (-32603) when the client could not create, wait for or read the terminal
  // or the call was cancelled.
  mcp_client::ServiceResult<mcp::CallToolResult> acp_shell(const ToolCallContext& context,
                                                           const std::optional<base::Json>& arguments,
                                                           const base::CancellationToken& token) const;
  struct TerminalRun {
    acp_sdk::TerminalOutputResponse output;
    bool killed = false;  // for its time-out
  };
  // Waits for the command (killing it once `timeout_secs` passed, 0 or none:
  // no limit) and reads its output; the failure text otherwise. Cancelled,
  // the command is killed and the run fails. Never releases the terminal.
  base::Expected<TerminalRun, std::string> run_terminal_to_completion(const std::string& terminal_id,
                                                                      std::optional<std::uint64_t> timeout_secs,
                                                                      const base::CancellationToken& token) const;

  // File tools; every failure is a tool result with `isError` true.
  // `token` bounds only the wait for the turn to send their updates.
  mcp::CallToolResult acp_read(const ToolCallContext& context, const std::optional<base::Json>& arguments,
                               const base::CancellationToken& token = {}) const;
  mcp::CallToolResult acp_write(const ToolCallContext& context, const std::optional<base::Json>& arguments,
                                const base::CancellationToken& token = {}) const;
  mcp::CallToolResult acp_edit(const ToolCallContext& context, const std::optional<base::Json>& arguments,
                               const base::CancellationToken& token = {}) const;

  const ClientToolCapabilities& capabilities() const { return capabilities_; }

 private:
  void kill_terminal(const std::string& terminal_id, const base::CancellationToken& token,
                     base::Deadline deadline) const;
  void release_terminal(const std::string& terminal_id, base::Deadline deadline) const;

  const std::shared_ptr<const std::string> session_id_;
  const ToolCallNotifier notifier_;
  const acp_sdk::ClientConnection connection_;
  const ClientToolCapabilities capabilities_;
};

// Puts an `AcpTools` around a fresh developer client in the place of the
// agent's "developer" client, when the client declared any of the three
// capabilities and the agent has the developer extension. Never fails: a
// developer client that cannot be made is logged and the tools stay local.
void install_acp_tools(agents::Agent& agent, const acp_sdk::ClientConnection& connection, const std::string& session_id,
                       ClientToolCapabilities capabilities, bool login_path_probe);

}  // namespace nuvex::acp::fs
