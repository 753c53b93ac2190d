#pragma once

// The on-disk cache of the MCP apps that session extensions have offered, so
// that clients can list, export and delete apps with no session running. It
// always holds the built-in Clock, served from the program, never from disk.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/nuvex_apps/nuvex_app.hpp"

namespace nuvex::nuvex_apps {

// The built-in apps extension and the Clock it serves.
inline constexpr std::string_view kAppsExtension = "apps";
inline constexpr std::string_view kClockUri = "ui://apps/clock";

class McpAppCache {
 public:
  // The cache under the configuration folder ("mcp-apps-cache"). A folder
  // that cannot be created fails the next store, not the handle.
  static McpAppCache open();
  static McpAppCache open_in(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }

  // The file of one (server, URI) pair: server + "_" + sha256(server::uri) + ".json".
  std::filesystem::path app_path(std::string_view server, std::string_view uri) const;

  // Every cached app, once per file, with the built-in Clock in place of any
  // cached copy; unreadable or unparsable files are skipped with a warning.
  base::Result<std::vector<NuvexApp>> list_apps() const;
  // One file per server of the app (the Clock's own pair excepted).
  base::Result<void> store_app(const NuvexApp& app) const;
  base::Result<void> delete_app(std::string_view server, std::string_view uri) const;
  // Removes every cached app that lists `server`, under any server's key.
  base::Result<std::size_t> delete_extension_apps(std::string_view server) const;

  static std::optional<NuvexApp> bundled_default_app(std::string_view uri);
  static void restore_bundled_default_apps(std::vector<NuvexApp>& apps);

 private:
  explicit McpAppCache(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace nuvex::nuvex_apps
