#include "providers/cli_temp_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/file.hpp"

namespace nuvex::providers {

namespace fs = std::filesystem;

base::Result<void> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::fail(fmt::format("Failed to create {}: {}", base::quoted_path(dir), ec.message()));
  if (::chmod(dir.c_str(), 0700) != 0)
    return base::fail(
        fmt::format("Failed to restrict {}: {}", base::quoted_path(dir), std::generic_category().message(errno)));
  return {};
}

void remove_stale_files(const fs::path& dir, std::chrono::seconds max_age) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const auto changed = it->last_write_time(entry_ec);
    if (entry_ec || now - changed <= max_age) continue;
    fs::remove(it->path(), entry_ec);
  }
}

}  // namespace nuvex::providers
