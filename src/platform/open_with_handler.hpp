#pragma once

// Handing a URL to the desktop's handler for its scheme, and running a
// program on this process's own terminal until it ends.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace nuvex::platform {

// How an attached program ended: its exit code, or the signal that ended it.
struct AttachedExit {
  int code = 0;
  int signal = 0;
  bool success() const { return signal == 0 && code == 0; }
};

// Runs `program` (searched on PATH when it holds no '/') with `args`, never
// through a shell, with this process's standard streams and environment,
// in `cwd` when given, and waits for it; with `stdout_to_stderr` what it
// writes to standard output goes to this process's standard error. Fails
// only when it cannot be started ("No such file or directory (os error 2)").
base::Result<AttachedExit> run_attached(const std::string& program, const std::vector<std::string>& args,
                                        const std::optional<std::filesystem::path>& cwd = std::nullopt,
                                        bool stdout_to_stderr = false);

// Runs `xdg-open <url>` and waits for its verdict. Errors: "Failed to run
// xdg-open: <reason>" when it cannot be started, "xdg-open exited with
// status <n>" (or "was killed by signal <n>") when it refuses.
base::Result<void> open_with_handler(std::string_view url);

}  // namespace nuvex::platform
