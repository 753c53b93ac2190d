#pragma once

// Plugins come from git repositories: a clone is handed to the format
// installers, an installed plugin is updated from the repository its
// metadata names, and plugins that asked for it are updated once a day.
//
// Installing runs nothing from the repository: git gets no terminal and no
// input, no `ext::` transport and none of the agent's secrets, and the
// plugin's hooks and servers are only read and checked, never started. Each
// clone has a time limit, so a repository that never answers cannot block
// `nuvex plugin` or the turn that gathers plugin skill folders.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "core/plugins/install_records.hpp"

namespace nuvex::plugins {

inline constexpr std::chrono::seconds kInstallGitTimeout{300};
inline constexpr std::chrono::seconds kAutoUpdateGitTimeout{60};
inline constexpr std::chrono::seconds kAutoUpdateInterval{86400};

// `git clone --depth 1 -- <url> <destination>`; a failure reads
// "Failed to clone plugin repository: <git's error>", or
// "... git clone timed out after <N>s" once `timeout` ran out, or
// "... interrupted" once `token` was cancelled (either way git and
// everything it started killed).
base::Result<void> clone_git_repo(std::string_view url, const std::filesystem::path& destination,
                                  std::chrono::seconds timeout = kInstallGitTimeout,
                                  const base::CancellationToken& token = {});

// Whether `source` is what git takes for a path on this machine (no
// `scheme://` address and no `host:path`) written relative to the folder it
// was given in. Such a path names a repository only together with that
// folder, so it is never recorded as it is, nor cloned from a later folder.
bool is_relative_local_source(std::string_view source);

// The open-plugins installer first, the Gemini one when that answers
// FormatNotSupported; "No supported plugin format found" when neither takes
// the checkout. Any other failure is returned at once.
base::Result<PluginInstall> install_from_checkout_at_root(std::string_view source,
                                                          const std::filesystem::path& checkout,
                                                          const std::filesystem::path& plugins_dir, bool auto_update,
                                                          std::optional<UpdateTime> last_update_check);

// Clones `url` into a temporary folder and installs it into the global
// plugins folder. The address is used as given, once it is not blank,
// except a relative local path: that is recorded and cloned as the absolute
// canonical path it names from the current folder.
base::Result<PluginInstall> install_plugin_with_options(const std::string& url, bool auto_update);

// Swaps `new_dir` in at `installed` by one exchange, so that `installed` is
// the old plugin or the new one at every instant; the old one is left at
// `new_dir`. Where the file system cannot exchange, two renames, putting the
// old plugin back when the second fails.
base::Result<void> replace_plugin_dir(const std::filesystem::path& new_dir, const std::filesystem::path& installed);

// Reinstalls the plugin `name` of `plugins_dir` from its recorded source.
// The installed plugin changes only by the final swap. A relative local
// source (recorded by older versions) is refused: which folder it meant is
// no longer known.
base::Result<PluginInstall> update_plugin_at_root(UpdateTime now, const std::filesystem::path& plugins_dir,
                                                  const std::string& name,
                                                  std::chrono::seconds git_timeout = kInstallGitTimeout,
                                                  const base::CancellationToken& token = {});
// In the global plugins folder, now.
base::Result<PluginInstall> update_plugin(const std::string& name);

struct PluginAutoUpdateResult {
  std::string name;
  base::Result<PluginInstall> result;
};

// Updates each plugin of `plugins_dir` that asked for automatic updates and
// was last checked at least a day before `now`, recording the check first so
// a failing update is retried only a day later. Ctrl-C ends the update in
// hand (see `base::next_interrupt_token`) and skips the rest.
std::vector<PluginAutoUpdateResult> auto_update_plugins_at_root(
    const std::filesystem::path& plugins_dir, UpdateTime now, std::chrono::seconds git_timeout = kAutoUpdateGitTimeout);

}  // namespace nuvex::plugins
