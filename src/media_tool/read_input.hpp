#pragma once

// Opening a file a job reads (a manifest, a clip, a slide, a PDF) below the
// root: only a regular file is taken, and the open itself never waits, so a
// pipe or device planted under the expected name cannot hold the job.

#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>

#include "media_tool/confine.hpp"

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

}  // namespace vestrel
