#pragma once

// What both plugin formats share when a checkout becomes an installed
// plugin: the result records, the install metadata file that makes a plugin
// updatable, the recursive copy, and the staging folder through which a new
// plugin appears in the plugins folder in one rename.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/staged_folders.hpp"

namespace nuvex::plugins {

enum class PluginFormat { Gemini, OpenPlugins };

// "gemini" or "open-plugins", as the metadata file and `nuvex plugin` show it.
std::string_view format_text(PluginFormat format);

// What a format installer answers, and nothing else, for a checkout that is
// not in its format; callers look for this payload (not the text) to try the
// next format.
struct FormatNotSupported {};
base::Error format_not_supported();
bool is_format_not_supported(const base::Error& error);

struct ImportedSkill {
  std::string name;            // as the skill search will see it
  std::filesystem::path path;  // the skill folder inside the installed plugin
  bool operator==(const ImportedSkill&) const = default;
};

struct PluginInstall {
  std::string name;  // also the plugin's folder name
  std::string version;
  PluginFormat format = PluginFormat::OpenPlugins;
  std::filesystem::path path;
  std::string source;
  std::vector<ImportedSkill> skills;
};

using UpdateTime = std::chrono::system_clock::time_point;

inline constexpr std::string_view kInstallMetadataFile = ".nuvex-plugin-install.json";

struct InstallMetadata {
  std::string source;
  std::string source_type;
  std::string format;
  bool auto_update = false;
  std::optional<UpdateTime> last_update_check;
};

// UTC with "Z" and as many fractional digits (0, 3, 6 or 9) as hold the time
// exactly, so a recorded check time reads back unchanged.
std::string format_update_time(UpdateTime time);

// Writes `<plugin_dir>/.nuvex-plugin-install.json` (pretty, no final line
// end) with `source_type` "git", replacing an earlier file in one step.
base::Result<void> write_install_metadata(const std::filesystem::path& plugin_dir, std::string_view source,
                                          std::string_view format, bool auto_update,
                                          std::optional<UpdateTime> last_update_check);
base::Result<InstallMetadata> read_install_metadata(const std::filesystem::path& plugin_dir);

// Copies regular files (content and permission bits) and folders below
// `from` into `to`, making `to` and its parents; links, sockets, FIFOs and
// devices are skipped, never followed. Stops at the first failure.
base::Result<void> copy_dir_all(const std::filesystem::path& from, const std::filesystem::path& to);

// A fresh folder ".tmp" + six random characters, made exclusively inside
// `parent` (which must exist), removed with all it holds when this goes.
class StagingDir {
 public:
  static base::Result<StagingDir> create(const std::filesystem::path& parent);
  // A fresh folder in the system's temporary folder, for a checkout.
  static base::Result<StagingDir> create_in_system_temp();

  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  explicit StagingDir(base::StagedFolder folder) : folder_(std::move(folder)) {}
  // Registered, so that an interrupt that ends the program removes it too.
  base::StagedFolder folder_;
};

// Finishes or undoes what a killed install or update left in
// `plugins_dir`: of a staging folder whose process is gone, a complete
// plugin copy (install metadata written) whose place is empty moves to its
// place, and the rest goes; those of a running process stay. Errors are
// ignored: the folders are tried again at the next start.
void remove_stale_staging(const std::filesystem::path& plugins_dir);

// The validated checkout as a format installer prepared it: the staged copy
// under the plugin's name, before metadata and rename.
struct StagedPlugin {
  StagingDir staging;
  std::filesystem::path copy;  // staging / name
};

// Steps one and two of every installation: a staging folder inside
// `plugins_dir` and a full copy of `checkout` in it named `name`.
base::Result<StagedPlugin> stage_checkout(const std::filesystem::path& checkout,
                                          const std::filesystem::path& plugins_dir, const std::string& name);

// The last steps: the metadata file into the copy, then the rename to
// `plugins_dir / name`, the only step that touches the final place.
base::Result<std::filesystem::path> finish_staged_install(StagedPlugin staged, const std::filesystem::path& plugins_dir,
                                                          const std::string& name, std::string_view source,
                                                          PluginFormat format, bool auto_update,
                                                          std::optional<UpdateTime> last_update_check);

// `Plugin '<name>' is already installed at <path>` when anything is at the
// plugin's place; also makes the plugins folder and its parents.
base::Result<std::filesystem::path> prepare_plugin_destination(const std::filesystem::path& plugins_dir,
                                                               const std::string& name);

}  // namespace nuvex::plugins
