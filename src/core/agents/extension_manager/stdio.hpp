#pragma once

// Extensions that are child programs speaking MCP on their standard input and
// output, on the host or inside the agent's container through `docker exec`.
// Before anything starts, a package-runner command is checked for known
// malicious packages. While the handshake runs, the child's standard error is
// collected so that a server that dies at start-up is reported in its own
// words.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.hpp"
#include "base/child.hpp"
#include "core/agents/extension/extension_error.hpp"
#include "core/agents/mcp_client/connect_context.hpp"
#include "core/agents/mcp_client/mcp_client.hpp"

namespace nuvex::agents::extension_manager::stdio {

using extension::ExtensionResult;
using mcp_client::ConnectContext;
using mcp_client::McpClient;

// The container the agent's tools run in.
struct Container {
  std::string id;
};

// How much of a child's standard error is kept for the start-up report.
inline constexpr std::size_t kStderrKept = 64 * 1024;

ExtensionResult<std::shared_ptr<McpClient>> connect(ConnectContext context, const std::string& command,
                                                    const std::vector<std::string>& args,
                                                    const std::map<std::string, std::string>& environment,
                                                    const std::optional<Container>& container,
                                                    const base::CancellationToken& token = {});

// The program to start for `command`: found along the search path (with the
// npm directory), else the command as written.
std::string resolve_command(const std::string& command);

// "docker exec -i [-e NAME]... <container> <command> <args>...", the values
// only in docker's own environment, never in its arguments.
base::ChildSpec docker_exec(const Container& container, const std::map<std::string, std::string>& environment,
                            const std::string& command, const std::vector<std::string>& args);

// Starts the child (PATH from the search path, the context's working
// directory when it exists, the agent's secrets withheld from its
// environment) and runs the handshake. A handshake that outlasts the
// context's time-out, or that `token` cancels, fails as InitializeError and
// the child is ended.
ExtensionResult<std::shared_ptr<McpClient>> spawn(base::ChildSpec spec, const ConnectContext& context,
                                                  const base::CancellationToken& token = {});

}  // namespace nuvex::agents::extension_manager::stdio
