#pragma once

// Opening a file a job reads (a manifest, a clip, a slide, a PDF) below the
// root: only a regular file is taken, and the open itself never waits, so a
// pipe or device planted under the expected name cannot hold the job.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "media_tool/confine.hpp"
#include "media_tool/failure.hpp"

namespace vestrel {

inline Walk<Fd> open_regular(const Root& root, std::string_view path) {
  auto fd = root.open_below(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(WalkFailure{WalkError::System, errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(WalkFailure{WalkError::System, EINVAL});
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The extension of `path`'s last component in lower case; empty when it has
// none (a leading dot starts a name, not an extension).
std::string lowercase_extension(std::string_view path);

// Reads all of `fd`, or nothing past `limit` + 1 bytes.
Result<std::string> read_all(const Fd& fd, std::size_t limit);

}  // namespace vestrel
