#include "base/private_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace nuvex::base {
namespace {

namespace fs = std::filesystem;

Error io_error(int err, std::string text) {
  return Error::of(std::error_code(err, std::generic_category()), std::move(text));
}
Error io_error(int err) { return io_error(err, std::generic_category().message(err)); }

}  // namespace

Result<fs::path> private_file_target_path(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return path;
    return std::unexpected(io_error(errno));
  }
  if (!S_ISLNK(st.st_mode)) return path;

  std::error_code ec;
  const fs::path link_text = fs::read_symlink(path, ec);
  if (ec) return std::unexpected(io_error(ec.value()));
  fs::path resolved = link_text;
  if (link_text.is_relative()) {
    const fs::path parent = path.parent_path();
    resolved = (parent.empty() ? fs::path(".") : parent) / link_text;
  }

  if (::lstat(resolved.c_str(), &st) != 0) {
    if (errno == ENOENT) return resolved;
    return std::unexpected(io_error(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(io_error(
        EINVAL, "Too many symlink levels (or a cycle) while resolving private file path: " + quoted_path(path)));
  }
  return resolved;
}

Result<void> write_private_file(const fs::path& path, std::string_view contents) {
  const fs::path target = NUVEX_TRY(private_file_target_path(path));
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(io_error(ec.value()));
  }
  // Callers put their own words before the reason (the secrets store shows
  // "Failed to read config file: <reason>"), so the message stays the
  // reason alone.
  if (auto written = write_file_atomically(target, contents, FileMode::OwnerOnly); !written)
    return std::unexpected(io_error(file_error_code(written.error()).value()));
  return {};
}

}  // namespace nuvex::base
