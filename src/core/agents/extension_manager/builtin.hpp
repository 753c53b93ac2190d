#pragma once

// Built-in MCP servers: served inside this process over two in-memory pipes,
// or, when the agent's tools run in a container, by this program's own `mcp`
// command started there.

#include <memory>
#include <optional>
#include <string>

#include "base/cancellation.hpp"
#include "core/agents/extension/extension_error.hpp"
#include "core/agents/extension_manager/stdio.hpp"
#include "core/agents/mcp_client/connect_context.hpp"
#include "core/agents/mcp_client/mcp_client_trait.hpp"

namespace nuvex::agents::extension_manager::builtin {

// Bytes buffered per direction between the client and an in-process server.
inline constexpr std::size_t kPipeCapacity = 64 * 1024;

extension::ExtensionResult<std::shared_ptr<mcp_client::McpClientTrait>> connect(
    mcp_client::ConnectContext context, const std::string& name, const std::optional<stdio::Container>& container,
    const base::CancellationToken& token = {});

}  // namespace nuvex::agents::extension_manager::builtin
