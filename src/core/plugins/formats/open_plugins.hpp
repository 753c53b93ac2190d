#pragma once

// The main plugin format: a checkout with a manifest, or with at least one
// component (hooks, commands, agents, servers) and no Gemini manifest. It is
// checked, copied into the plugins folder under its name, and its skills are
// renamed "<plugin>:<skill>" in the copy. Hooks and servers are only read and
// checked here, never run.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/plugins/install_records.hpp"
#include "core/plugins/manifest.hpp"

namespace nuvex::plugins::open_plugins {

// Whether the checkout is in this format (a manifest, or a component marker
// and no "gemini-extension.json").
bool is_open_plugins_checkout(const std::filesystem::path& checkout);

// Nothing, or the first rule `name` breaks, as
// "Invalid Open Plugins name '<name>'. Names ...".
base::Result<void> validate_plugin_name(const std::string& name);

// "---\n", a YAML mapping holding only `name`, "---\n", `text` and "\n".
std::string build_skill_md(std::string_view name, std::string_view text);
// `text` with its front matter's `name` set to `name` (the other keys kept,
// a new key last), or build_skill_md when it has no closed front matter.
std::string rename_skill_text(std::string_view name, std::string_view text);

// The servers documents the checkout declares, each checked for a command.
base::Result<void> validate_mcp_servers(const std::filesystem::path& checkout, const OpenPluginsManifest& manifest);

// FormatNotSupported when the checkout is not in this format.
base::Result<PluginInstall> try_install_from_manifest_at_root(std::string_view source,
                                                              const std::filesystem::path& checkout,
                                                              const std::filesystem::path& plugins_dir,
                                                              bool auto_update,
                                                              std::optional<UpdateTime> last_update_check);

}  // namespace nuvex::plugins::open_plugins
