#pragma once

// Where the program's files live: XDG directories, all relocated under one
// root by NUVEX_PATH_ROOT. Nothing is cached or created here; every call reads
// the environment again.

#include <filesystem>
#include <optional>

namespace nuvex::config {

enum class DirKind { Config, Data, State, Cache, SharedPlugins, SharedAgents, SharedRoot };

struct Paths {
  // Ends the process with "nuvex requires a home dir" when neither an absolute
  // NUVEX_PATH_ROOT nor a home directory is known.
  static std::filesystem::path get_dir(DirKind kind);
  // As get_dir, but none where get_dir would end the process: for callers
  // that have a fallback of their own.
  static std::optional<std::filesystem::path> find_dir(DirKind kind);
  static std::filesystem::path config_dir() { return get_dir(DirKind::Config); }
  static std::filesystem::path data_dir() { return get_dir(DirKind::Data); }
  static std::filesystem::path state_dir() { return get_dir(DirKind::State); }
  static std::filesystem::path cache_dir() { return get_dir(DirKind::Cache); }
  static std::filesystem::path shared_plugins_dir() { return get_dir(DirKind::SharedPlugins); }
  static std::filesystem::path shared_agents_dir() { return get_dir(DirKind::SharedAgents); }
  static std::filesystem::path shared_root_dir() { return get_dir(DirKind::SharedRoot); }
  // An absolute `name` replaces the directory, as path joining does.
  static std::filesystem::path in_data_dir(const std::filesystem::path& name) { return data_dir() / name; }
  static std::filesystem::path in_state_dir(const std::filesystem::path& name) { return state_dir() / name; }
  // $HOME when set and not empty, else the account's home directory.
  static std::optional<std::filesystem::path> home_dir();
  // The system-wide settings file, read before the user's own:
  // "/etc/nuvex/config.yaml" unless NUVEX_GLOBAL_CONFIG_PATH names another
  // absolute path.
  static std::filesystem::path global_config_file();
};

}  // namespace nuvex::config
