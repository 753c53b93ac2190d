#pragma once

// Which extensions an ACP session gets: the server's built-ins, the
// configured ones, plugin servers and the MCP servers the client lists, in
// that order, a later one replacing an earlier one of the same name. Also
// the identity the session's MCP clients present (from "initialize") and the
// reader of text values in a request's `_meta`.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/client_capabilities.hpp"
#include "acp/result_ext.hpp"
#include "acp_sdk/types/initialize.hpp"
#include "acp_sdk/types/mcp_server.hpp"
#include "base/json.hpp"
#include "core/agents/mcp_client/connect_context.hpp"
#include "core/session/extension_data.hpp"
#include "core/session/session.hpp"
#include "protocol_types/custom_requests/config.hpp"
#include "store/config/config.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::acp {

// The built-in extensions of every session one server serves, fixed by the
// command's with-builtin names.
struct AcpBuiltinSelection {
  // Added unless the configuration switches them off.
  std::vector<std::string> default_builtins{"developer"};
  // Always added.
  std::vector<std::string> requested_builtins{};

  // No names: "developer" by default, nothing forced. Names: exactly those,
  // in their order, whatever the configuration says.
  static AcpBuiltinSelection from_requested(std::vector<std::string> names);

  bool operator==(const AcpBuiltinSelection&) const = default;
};

// A platform extension of that name, else a built-in server named (and
// described) by it; both bundled, without a tool filter.
config::ExtensionConfig builtin_to_extension_config(std::string_view name);

// Drops the first entry with the same name, then appends `extension`: a
// replaced entry moves to the end.
void push_or_replace_extension(std::vector<config::ExtensionConfig>& extensions, config::ExtensionConfig extension);

// Appends (or replaces by name) one configuration per server, in order. An
// SSE server stops the walk with invalid params; servers before it stay in
// `extensions`.
AcpResult<void> add_mcp_servers(std::vector<config::ExtensionConfig>& extensions,
                                const std::vector<acp_sdk::McpServer>& servers);

// A copy of the session's extension data with `extensions` as its enabled
// list.
AcpResult<session::ExtensionData> enabled_extensions_data(const session::Session& session,
                                                          const std::vector<config::ExtensionConfig>& extensions);

// Turns a client's explicit extension list into configurations; the
// configuration methods provide it.
using ExtensionListConverter =
    std::function<AcpResult<std::vector<config::ExtensionConfig>>(const std::vector<protocol_types::NuvexExtension>&)>;

// The extension data a new session starts with. With recipe extensions:
// the built-ins, then the recipe's. Otherwise an explicit list from the
// client stands alone (through `convert_requested`); without one: the
// built-ins, the configured extensions, plugin servers and the client's MCP
// servers.
AcpResult<session::ExtensionData> build_enabled_extensions_data(
    const AcpBuiltinSelection& builtins, const config::Config& config, const session::Session& session,
    const std::vector<acp_sdk::McpServer>& mcp_servers,
    const std::optional<std::vector<protocol_types::NuvexExtension>>& requested,
    const std::optional<std::vector<config::ExtensionConfig>>& recipe_extensions,
    const ExtensionListConverter& convert_requested);

// Client name and version from clientInfo, the "extensions" object of the
// client's mcpHostCapabilities (empty when absent), and whether it sent them.
agents::mcp_client::NuvexMcpHostInfo extract_client_mcp_host_info(
    const acp_sdk::InitializeRequest& request, const std::optional<NuvexClientCapabilities>& capabilities);

// The text under `key` of a `_meta` object: nothing when the object, the key
// or its value is missing or null; invalid params "<key> must be a string"
// for any other kind of value.
AcpResult<std::optional<std::string>> meta_string(const std::optional<base::Json>& meta, std::string_view key);

}  // namespace nuvex::acp
