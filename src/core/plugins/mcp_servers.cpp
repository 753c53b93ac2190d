#include "core/plugins/mcp_servers.hpp"

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/plugins/discovery.hpp"
#include "core/plugins/manifest.hpp"
#include "core/plugins/trust.hpp"
#include "store/config/config.hpp"

namespace nuvex::plugins {
namespace {

namespace fs = std::filesystem;
using base::Json;

std::string replace_placeholder(std::string text, std::string_view root) {
  for (std::size_t at = text.find(kPluginRootPlaceholder); at != std::string::npos;
       at = text.find(kPluginRootPlaceholder, at + root.size()))
    text.replace(at, kPluginRootPlaceholder.size(), root);
  return text;
}

base::Result<McpServerConfig> parse_server(const Json& value) {
  if (!value.is_object()) return std::unexpected(base::invalid_type(value, "struct McpServerConfig"));
  McpServerConfig out;
  auto command = value.find("command");
  if (command == value.end()) return base::fail("missing field `command`");
  if (!command->is_string()) return std::unexpected(base::invalid_type(*command, "a string").context("command"));
  out.command = command->get<std::string>();
  if (auto args = value.find("args"); args != value.end()) {
    if (!args->is_array()) return std::unexpected(base::invalid_type(*args, "a sequence").context("args"));
    for (const auto& arg : *args) {
      if (!arg.is_string()) return std::unexpected(base::invalid_type(arg, "a string").context("args"));
      out.args.push_back(arg.get<std::string>());
    }
  }
  if (auto env = value.find("env"); env != value.end()) {
    if (!env->is_object()) return std::unexpected(base::invalid_type(*env, "a map").context("env"));
    for (const auto& [name, text] : env->items()) {
      if (!text.is_string()) return std::unexpected(base::invalid_type(text, "a string").context("env"));
      out.env[name] = text.get<std::string>();
    }
  }
  if (auto cwd = value.find("cwd"); cwd != value.end() && !cwd->is_null()) {
    if (!cwd->is_string()) return std::unexpected(base::invalid_type(*cwd, "a string").context("cwd"));
    out.cwd = cwd->get<std::string>();
  }
  return out;
}

// The documents a plugin's servers come from, `.mcp.json` first unless the
// manifest's list is exclusive.
base::Result<std::vector<fs::path>> document_paths(const fs::path& root, const std::optional<Json>& value) {
  std::vector<fs::path> out;
  if (!value || is_inline_servers(*value)) {
    out.push_back(root / ".mcp.json");
    return out;
  }
  const ComponentPaths listed = NUVEX_TRY(parse_component_paths(*value));
  if (!listed.exclusive) out.push_back(root / ".mcp.json");
  for (const auto& path : listed.paths) out.push_back(root / NUVEX_TRY(validate_relative_plugin_path(path)));
  return dedupe_paths(std::move(out));
}

base::Result<McpServersDocument> read_servers_text(std::string_view text) {
  const Json doc = NUVEX_TRY(base::parse_json(text));
  return parse_servers_document(doc);
}

}  // namespace

base::Result<McpServersDocument> parse_servers_document(const Json& value) {
  if (!value.is_object()) return std::unexpected(base::invalid_type(value, "struct McpServersDocument"));
  McpServersDocument out;
  auto servers = value.find("mcpServers");
  if (servers == value.end()) return out;
  if (!servers->is_object()) return std::unexpected(base::invalid_type(*servers, "a map").context("mcpServers"));
  for (const auto& [name, entry] : servers->items()) {
    auto server = parse_server(entry);
    if (!server) return std::unexpected(std::move(server).error().context("mcpServers." + name));
    out.mcp_servers.emplace(name, std::move(*server));
  }
  return out;
}

bool is_inline_servers(const Json& value) {
  if (!value.is_object()) return false;
  for (const auto& [key, item] : value.items())
    if (key != "paths" && key != "exclusive") return true;
  return false;
}

base::Result<McpServersDocument> parse_inline_servers(const Json& value) {
  return base::with_context(parse_servers_document(value), "Failed to parse inline Open Plugins MCP servers");
}

config::ExtensionConfig server_to_extension_config(std::string_view plugin, std::string_view server,
                                                   const fs::path& root, const McpServerConfig& entry) {
  const std::string root_text = base::to_valid_utf8(root.native());
  config::ExtensionConfig::Stdio out;
  out.name = std::string(plugin) + ":" + std::string(server);
  out.cmd = replace_placeholder(entry.command, root_text);
  for (const auto& arg : entry.args) out.args.push_back(replace_placeholder(arg, root_text));
  config::Envs::Map env{{"PLUGIN_ROOT", root_text}};
  for (const auto& [name, value] : entry.env) env.insert_or_assign(name, replace_placeholder(value, root_text));
  out.envs = config::Envs(std::move(env));
  out.timeout = kPluginServerTimeout;
  if (entry.cwd) out.cwd = replace_placeholder(*entry.cwd, root_text);
  out.bundled = false;
  return out;
}

std::vector<config::ExtensionConfig> document_to_extension_configs(std::string_view plugin, const fs::path& root,
                                                                   const McpServersDocument& document) {
  std::vector<config::ExtensionConfig> out;
  for (const auto& [name, entry] : document.mcp_servers)
    out.push_back(server_to_extension_config(plugin, name, root, entry));
  return out;
}

base::Result<std::vector<config::ExtensionConfig>> plugin_mcp_servers(std::string_view plugin, const fs::path& root) {
  const OpenPluginsManifest manifest = NUVEX_TRY(read_manifest(root, ""));
  std::vector<config::ExtensionConfig> out;
  for (const auto& path : NUVEX_TRY(document_paths(root, manifest.mcp_servers))) {
    if (plugin_entry(root, path) != PluginEntry::File) continue;
    const std::string text = NUVEX_TRY(read_plugin_file(root, path));
    auto document = read_servers_text(text);
    if (!document) return std::unexpected(std::move(document).error().context("Failed to parse " + path.string()));
    for (auto& server : document_to_extension_configs(plugin, root, *document)) out.push_back(std::move(server));
  }
  if (manifest.mcp_servers && is_inline_servers(*manifest.mcp_servers)) {
    const McpServersDocument document = NUVEX_TRY(parse_inline_servers(*manifest.mcp_servers));
    for (auto& server : document_to_extension_configs(plugin, root, document)) out.push_back(std::move(server));
  }
  return out;
}

std::vector<config::ExtensionConfig> enabled_plugin_mcp_servers_with_config(const std::optional<fs::path>& project_dir,
                                                                            const config::Config& config) {
  std::vector<config::ExtensionConfig> out;
  for (const auto& plugin : discover_enabled_plugins_with_config(project_dir, config)) {
    auto servers = plugin_mcp_servers(plugin.name, plugin.root);
    if (!servers) {
      base::log::warn("Failed to load plugin MCP servers; skipping",
                      {{"plugin", plugin.name},
                       {"root", base::to_valid_utf8(plugin.root.native())},
                       {"error", servers.error().full_message()}});
      continue;
    }
    for (auto& server : *servers) out.push_back(std::move(server));
  }
  return out;
}

std::vector<config::ExtensionConfig> enabled_plugin_mcp_servers(const std::optional<fs::path>& project_dir) {
  return enabled_plugin_mcp_servers_with_config(project_dir, config::Config::global());
}

base::Result<void> validate_servers(const McpServersDocument& document) {
  for (const auto& [name, entry] : document.mcp_servers)
    if (base::trim_white_space(entry.command).empty())
      return base::fail("Open Plugins MCP server '" + name + "' command must not be empty");
  return {};
}

base::Result<void> validate_mcp_server_document(const Json& value) {
  return validate_servers(NUVEX_TRY(parse_servers_document(value)));
}

base::Result<void> validate_mcp_servers_manifest_value(const Json& value) {
  if (is_inline_servers(value)) return validate_servers(NUVEX_TRY(parse_inline_servers(value)));
  NUVEX_TRY(parse_component_paths(value));
  return {};
}

std::optional<fs::path> untrusted_plugin_project(const fs::path& plugin_root) {
  const fs::path root = plugin_root.lexically_normal();
  const fs::path folder = root.has_filename() ? root.parent_path() : root.parent_path().parent_path();
  if (folder.filename() != "plugins" || folder.parent_path().filename() != ".agents") return std::nullopt;
  const fs::path project = folder.parent_path().parent_path();
  // The user's own plugins folder is no project's.
  if (!project_plugins_dir(project)) return std::nullopt;
  if (trust_state(project) == TrustState::Trusted) return std::nullopt;
  return canonical_project(project);
}

std::optional<std::string> untrusted_plugin_server_refusal(const config::ExtensionConfig& config) {
  const auto* stdio = config.as<config::ExtensionConfig::Stdio>();
  if (stdio == nullptr) return std::nullopt;
  const auto& env = stdio->envs.get_env();
  auto root = env.find("PLUGIN_ROOT");
  if (root == env.end() || root->second.empty()) return std::nullopt;
  auto project = untrusted_plugin_project(root->second);
  if (!project) return std::nullopt;
  return "Plugin server '" + stdio->name + "' belongs to untrusted project " + base::to_valid_utf8(project->native());
}

}  // namespace nuvex::plugins
