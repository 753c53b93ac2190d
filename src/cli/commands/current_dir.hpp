#pragma once

// The process's working directory for the command handlers, or the system's
// error ("No such file or directory (os error 2)") when it is gone.

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace nuvex::cli {

inline base::Result<std::filesystem::path> current_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return base::fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return dir;
}

}  // namespace nuvex::cli
