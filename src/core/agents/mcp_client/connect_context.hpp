#pragma once

// What the connect step hands to a transport, and what the agent announces
// about itself to every MCP server.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "core/action_required/action_required_manager.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::agents::mcp_client {

// Who drives the agent (an ACP client), from which the client information
// sent to servers is built.
struct NuvexMcpHostInfo {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::map<std::string, base::Json> extensions;  // by identifier
  bool declared_extensions = false;

  bool mcpui_enabled() const { return extensions.contains("io.modelcontextprotocol/ui"); }
};

// Answers every elicitation in place of the user when set.
using ElicitationHandler = std::function<base::Expected<base::Json, mcp::ErrorData>(const base::Json& params)>;

struct NuvexMcpClientCapabilities {
  std::optional<NuvexMcpHostInfo> host_info;
  std::optional<std::string> protocol_version;
  ElicitationHandler elicitation_handler;
  // Announce the MCP-app UI extension when the host does not declare its own.
  bool mcp_ui = false;
};

struct ConnectContext {
  std::string client_name;
  std::filesystem::path working_dir;
  std::optional<std::string> container_id;
  NuvexMcpClientCapabilities capabilities;
  std::chrono::seconds timeout{300};
  std::shared_ptr<action_required::ActionRequiredManager> action_required_manager;
  std::shared_ptr<std::atomic<std::uint64_t>> tools_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace nuvex::agents::mcp_client
