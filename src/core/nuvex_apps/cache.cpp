#include "core/nuvex_apps/cache.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/record.hpp"
#include "base/sha256.hpp"
#include "core/nuvex_apps/clock_page.hpp"
#include "store/config/paths.hpp"

namespace nuvex::nuvex_apps {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCacheFolder = "mcp-apps-cache";

bool is_clock_pair(std::string_view server, std::string_view uri) { return server == kAppsExtension && uri == kClockUri; }

bool lists_server(const NuvexApp& app, std::string_view server) {
  for (const auto& name : app.mcp_servers)
    if (name == server) return true;
  return false;
}

bool is_clock(const NuvexApp& app) { return app.resource.uri == kClockUri && lists_server(app, kAppsExtension); }

base::Error os_error(std::error_code code, std::string message) { return base::Error::of(code, std::move(message)); }

base::Error io_error(std::string_view what, std::error_code code) {
  return os_error(code, fmt::format("{}: {}", what, code.message()));
}

bool has_json_extension(const fs::path& path) { return path.extension() == ".json"; }

// Metadata that cannot be read (a missing folder, mostly) means an empty cache.
bool folder_exists(const fs::path& dir) {
  std::error_code ec;
  (void)fs::status(dir, ec);
  return !ec;
}

// The files of the folder, in listing order.
base::Result<std::vector<fs::path>> list_files(const fs::path& dir) {
  std::vector<fs::path> paths;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io_error(fmt::format("Failed to list {}", base::quoted_path(dir)), ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    paths.push_back(it->path());
  }
  if (ec) return std::unexpected(io_error(fmt::format("Failed to list {}", base::quoted_path(dir)), ec));
  return paths;
}

base::Result<NuvexApp> read_app(const fs::path& path) {
  const std::string text = NUVEX_TRY(base::read_file(path));
  return base::read_json_text<NuvexApp>(text);
}

}  // namespace

McpAppCache McpAppCache::open() { return open_in(config::Paths::config_dir() / kCacheFolder); }

McpAppCache McpAppCache::open_in(fs::path dir) {
  McpAppCache cache(std::move(dir));
  std::error_code ec;
  fs::create_directories(cache.dir_, ec);
  if (ec) return cache;
  auto clock = bundled_default_app(kClockUri);
  if (!clock) return cache;
  // Every request opens a handle: rewrite the Clock's file only when it is
  // missing or differs, so that listings do not keep rewriting the folder.
  const fs::path path = cache.app_path(kAppsExtension, kClockUri);
  const std::string text = base::write_pretty(*clock);
  auto current = base::read_file(path);
  if (current && *current == text) return cache;
  (void)base::write_file_atomically(path, text, base::FileMode::UmaskDefault);
  return cache;
}

fs::path McpAppCache::app_path(std::string_view server, std::string_view uri) const {
  const std::string key = fmt::format("{}_{}", server, base::sha256_hex(fmt::format("{}::{}", server, uri)));
  return dir_ / (key + ".json");
}

base::Result<std::vector<NuvexApp>> McpAppCache::list_apps() const {
  std::vector<NuvexApp> apps;
  if (folder_exists(dir_)) {
    const fs::path clock_path = app_path(kAppsExtension, kClockUri);
    for (const auto& path : NUVEX_TRY(list_files(dir_))) {
      if (path == clock_path) {
        if (auto clock = bundled_default_app(kClockUri)) apps.push_back(std::move(*clock));
        continue;
      }
      if (!has_json_extension(path)) continue;
      auto text = base::read_file(path);
      if (!text) {
        base::log::warn(fmt::format("Failed to read cached app from {}: {}", base::quoted_path(path), text.error().message()));
        continue;
      }
      auto app = base::read_json_text<NuvexApp>(*text);
      if (!app) {
        base::log::warn(fmt::format("Failed to parse cached app from {}: {}", base::quoted_path(path), app.error().message()));
        continue;
      }
      apps.push_back(std::move(*app));
    }
  }
  restore_bundled_default_apps(apps);
  bool has_clock = false;
  for (const auto& app : apps) has_clock = has_clock || is_clock(app);
  if (!has_clock)
    if (auto clock = bundled_default_app(kClockUri)) apps.push_back(std::move(*clock));
  return apps;
}

base::Result<void> McpAppCache::store_app(const NuvexApp& app) const {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return std::unexpected(io_error(fmt::format("Failed to create {}", base::quoted_path(dir_)), ec));
  if (app.mcp_servers.empty()) return {};
  const std::string text = base::write_pretty(app);
  for (const auto& server : app.mcp_servers) {
    if (is_clock_pair(server, app.resource.uri)) continue;
    NUVEX_TRY(base::write_file_atomically(app_path(server, app.resource.uri), text, base::FileMode::UmaskDefault));
  }
  return {};
}

base::Result<void> McpAppCache::delete_app(std::string_view server, std::string_view uri) const {
  if (is_clock_pair(server, uri))
    return std::unexpected(os_error(std::make_error_code(std::errc::permission_denied), "Cannot delete bundled default app"));
  const fs::path path = app_path(server, uri);
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status))
    return std::unexpected(os_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                    fmt::format("App not found in cache: {}::{}", server, uri)));
  fs::remove(path, ec);
  if (ec) return std::unexpected(io_error(fmt::format("Failed to remove {}", base::quoted_path(path)), ec));
  return {};
}

base::Result<std::size_t> McpAppCache::delete_extension_apps(std::string_view server) const {
  if (!folder_exists(dir_)) return std::size_t{0};
  std::size_t removed = 0;
  for (const auto& path : NUVEX_TRY(list_files(dir_))) {
    if (!has_json_extension(path)) continue;
    auto app = read_app(path);
    if (!app || !lists_server(*app, server) || is_clock_pair(server, app->resource.uri)) continue;
    std::error_code ec;
    if (fs::remove(path, ec) && !ec) ++removed;
  }
  return removed;
}

std::optional<NuvexApp> McpAppCache::bundled_default_app(std::string_view uri) {
  if (uri != kClockUri) return std::nullopt;
  auto app = NuvexApp::from_html(kClockPage);
  if (!app) return std::nullopt;
  app->mcp_servers = {std::string(kAppsExtension)};
  return std::move(*app);
}

void McpAppCache::restore_bundled_default_apps(std::vector<NuvexApp>& apps) {
  for (auto& app : apps) {
    if (!is_clock(app)) continue;
    if (auto clock = bundled_default_app(app.resource.uri)) app = std::move(*clock);
  }
}

}  // namespace nuvex::nuvex_apps
