#pragma once

// The MCP servers plugins declare, as extension configurations a session
// starts: a plugin's `.mcp.json`, the documents its manifest lists, or a
// servers document written inline in the manifest. Each server is named
// "<plugin>:<server>" and gets PLUGIN_ROOT in its environment.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::config {
class Config;
}

namespace nuvex::plugins {

struct McpServerConfig {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  bool operator==(const McpServerConfig&) const = default;
};

// Keyed by server name, so iteration is by name, byte-wise.
struct McpServersDocument {
  std::map<std::string, McpServerConfig> mcp_servers;
  bool operator==(const McpServersDocument&) const = default;
};

inline constexpr std::string_view kPluginRootPlaceholder = "${PLUGIN_ROOT}";
inline constexpr std::uint64_t kPluginServerTimeout = 300;

// A server entry without `command` makes the whole document unreadable.
base::Result<McpServersDocument> parse_servers_document(const base::Json& value);
// The manifest's `mcpServers` written as a servers document rather than as
// component paths: an object with a key besides `paths` and `exclusive`.
bool is_inline_servers(const base::Json& value);
base::Result<McpServersDocument> parse_inline_servers(const base::Json& value);

config::ExtensionConfig server_to_extension_config(std::string_view plugin, std::string_view server,
                                                   const std::filesystem::path& root, const McpServerConfig& entry);
std::vector<config::ExtensionConfig> document_to_extension_configs(std::string_view plugin,
                                                                   const std::filesystem::path& root,
                                                                   const McpServersDocument& document);

// One plugin's servers: its documents in list order, then the inline one.
base::Result<std::vector<config::ExtensionConfig>> plugin_mcp_servers(std::string_view plugin,
                                                                      const std::filesystem::path& root);

// Every enabled plugin's servers in discovery order; a plugin that cannot be
// read costs only its own servers and one warning.
std::vector<config::ExtensionConfig> enabled_plugin_mcp_servers_with_config(
    const std::optional<std::filesystem::path>& project_dir, const config::Config& config);
std::vector<config::ExtensionConfig> enabled_plugin_mcp_servers(
    const std::optional<std::filesystem::path>& project_dir);

// What an installation checks before accepting a plugin's servers.
base::Result<void> validate_servers(const McpServersDocument& document);
base::Result<void> validate_mcp_server_document(const base::Json& value);
base::Result<void> validate_mcp_servers_manifest_value(const base::Json& value);

// A stored session may name a server of a project plugin, kept from when
// the project was trusted. The project (canonical) when `plugin_root` is a
// project plugin folder whose project is not trusted now; nothing else.
std::optional<std::filesystem::path> untrusted_plugin_project(const std::filesystem::path& plugin_root);
// The refusal of such a server at connect: "Plugin server '<name>' belongs
// to untrusted project <dir>", or nothing when the server may start.
std::optional<std::string> untrusted_plugin_server_refusal(const config::ExtensionConfig& config);

}  // namespace nuvex::plugins
