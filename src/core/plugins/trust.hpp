#pragma once

// Whether the user trusted a project's own plugins. Hooks and plugin servers
// run commands as the user, so a project's plugins count only after the user
// said yes for that folder, and again after anything in them changed.
//
// `<config>/trusted_projects.json` (0600) maps the canonical project folder
// to {"fingerprint": "sha256:<hex>", "trusted_at": <RFC 3339>}. The
// fingerprint covers the path, type and bytes of everything below
// `.agents/plugins` (links as their text, except that a plugin folder that is
// a link is followed; `.git` folders skipped) and the project's plugin
// settings files. More than 16 MiB is never trusted.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/plugins/plugin.hpp"

namespace nuvex::plugins {

enum class TrustState { Trusted, Untrusted, Changed };

std::filesystem::path trusted_projects_file();

// "sha256:<hex>"; none when the plugins are too large to be trusted.
std::optional<std::string> project_fingerprint(const std::filesystem::path& project_dir);

// The canonical folder the trust record is kept under.
std::filesystem::path canonical_project(const std::filesystem::path& project_dir);

TrustState trust_state(const std::filesystem::path& project_dir);
bool project_trusted(const std::filesystem::path& project_dir, const std::vector<DiscoveredPlugin>& plugins);

// Records the project's current fingerprint as trusted.
base::Result<void> trust_project(const std::filesystem::path& project_dir);

// The plugin names joined by ", ".
std::string plugin_names(const std::vector<DiscoveredPlugin>& plugins);

// How skipping an untrusted project's plugins is reported: headless runs tell
// the user on standard error (once per folder), servers only log it.
enum class UntrustedNotice { Log, Stderr };
void set_untrusted_notice(UntrustedNotice notice);
// `settings`: the project's settings files that switch plugins were skipped too.
void note_untrusted_project(const std::filesystem::path& project_dir, const std::vector<DiscoveredPlugin>& plugins,
                            bool settings);

// The question an interactive start asks, and its texts.
std::string trust_question(const std::filesystem::path& project_dir, const std::vector<DiscoveredPlugin>& plugins);
// For a project whose only plugin switches are its settings files.
std::string trust_settings_question(const std::filesystem::path& project_dir);
std::string trust_changed_notice(const std::filesystem::path& project_dir);
inline constexpr const char* kTrustDeclined = "Project plugins stay off until you trust this folder.";

}  // namespace nuvex::plugins
