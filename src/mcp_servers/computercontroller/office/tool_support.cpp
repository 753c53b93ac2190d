#include "mcp_servers/computercontroller/office/tool_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "base/file.hpp"

namespace nuvex::mcp_servers::computercontroller::office {

namespace {

std::string reason_of(const base::Error& error) { return base::file_error_code(error).message(); }

}  // namespace

base::Result<std::optional<std::string>> read_bounded(const std::filesystem::path& path, std::uint64_t limit) {
  // Not blocking, so a pipe planted under a document's name cannot hold the
  // open; only a regular file is read (a device would never end).
  auto fd = base::open_file(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return base::fail(reason_of(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::fail(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return base::fail(std::error_code(EISDIR, std::generic_category()).message());
  if (!S_ISREG(st.st_mode)) return base::fail("Not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
  auto bytes = base::read_to_end(fd->get(), static_cast<std::size_t>(limit) + 1);
  if (!bytes) return base::fail(reason_of(bytes.error()));
  if (bytes->size() > limit) return std::nullopt;
  return std::optional<std::string>(std::move(*bytes));
}

base::Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::path target = path;
  if (std::filesystem::is_symlink(path, ec)) {
    target = std::filesystem::canonical(path, ec);
    if (ec) return base::fail(ec.message());
  }
  // A rename would replace a file its owner made read-only; writing it in
  // place would fail, and so does this.
  if (office::exists(target) && ::access(target.c_str(), W_OK) != 0) return base::fail(std::strerror(errno));
  auto written = base::write_file_atomically(target, bytes, base::FileMode::KeepExisting);
  if (!written) return base::fail(reason_of(written.error()));
  return {};
}

bool exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec;
}

}  // namespace nuvex::mcp_servers::computercontroller::office
