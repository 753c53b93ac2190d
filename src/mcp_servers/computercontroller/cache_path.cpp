#include "mcp_servers/computercontroller/cache_path.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/process.hpp"
#include "store/config/paths.hpp"

namespace nuvex::mcp_servers::computercontroller {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> absolute_env_path(const char* name) {
  auto value = base::env_utf8(name);
  if (!value || value->empty()) return std::nullopt;
  fs::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// TODO(merge): the per-user cache folder of the built-in servers, by the same
// rule config::Paths gives it once its cache kind is in; fold this into it.
std::optional<fs::path> user_cache_folder() {
  if (auto root = absolute_env_path("NUVEX_PATH_ROOT")) return *root / "cache";
  if (auto xdg = absolute_env_path("XDG_CACHE_HOME")) return *xdg / "nuvex";
  auto home = config::Paths::home_dir();
  if (!home) return std::nullopt;
  return *home / ".cache" / "nuvex";
}

}  // namespace

fs::path default_cache_dir() {
  if (auto folder = user_cache_folder()) return *folder / "computer_controller";
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : temp;
}

fs::path get_cache_path(const fs::path& cache_dir, std::string_view prefix, std::string_view extension) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return cache_dir / fmt::format("{}_{}.{}", prefix, std::string_view(stamp, n), extension);
}

}  // namespace nuvex::mcp_servers::computercontroller
