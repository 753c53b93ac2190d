#pragma once

// `nuvex plugin install <url> [--auto-update]` and `nuvex plugin update
// <name>`: the plugin subsystem does the work; this prints what came of it.

#include <string>

#include "base/error.hpp"
#include "cli/tree/records.hpp"
#include "core/plugins/install_records.hpp"

namespace nuvex::cli::plugin_command {

base::Result<void> handle_plugin_subcommand(const PluginCommand& command);
base::Result<void> handle_plugin_install(const std::string& url, bool auto_update);
base::Result<void> handle_plugin_update(const std::string& name);

// The source, location and imported-skill lines under the headline.
std::string plugin_install_details(const plugins::PluginInstall& install);
void print_plugin_install(const plugins::PluginInstall& install);

}  // namespace nuvex::cli::plugin_command
