#pragma once

// The extensions a gateway session should run with, as the settings say
// now: what pairing gives a new session and what each relay brings a stored
// session back in line with.

#include <filesystem>
#include <vector>

#include "store/config/extension_config.hpp"

namespace nuvex::gateway {

// The enabled extensions, then the servers of the enabled plugins for
// `working_dir`. A project's own plugins (a desktop workspace given as the
// working directory) count only once the user trusted the project from a
// terminal: nobody at a chat can be asked, and a cloned repository must not
// start its servers because a chat message arrived.
std::vector<config::ExtensionConfig> configured_session_extensions(const std::filesystem::path& working_dir);

}  // namespace nuvex::gateway
