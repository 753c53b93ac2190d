#include "mcp_servers/computercontroller/cache_path.hpp"

#include <ctime>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "mcp_servers/common/app_strategy.hpp"

namespace nuvex::mcp_servers::computercontroller {

namespace fs = std::filesystem;

fs::path default_cache_dir() {
  if (auto folder = app_strategy::cache_dir()) return *folder / "computer_controller";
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
