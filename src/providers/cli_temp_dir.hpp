#pragma once

// The folders under the state directory where command-line providers leave
// files for their programs (system prompts, MCP configurations, images).
// Such files may hold a user's prompt or a server's environment, so the
// folder is the user's alone, and what a crashed run left behind does not
// stay there for good.

#include <chrono>
#include <filesystem>

#include "base/error.hpp"

namespace nuvex::providers {

inline constexpr std::chrono::hours kStaleTempFileAge{24};

// Makes `dir` and its missing parents, and gives `dir` the mode 0700 even
// when it was there before.
base::Result<void> make_private_dir(const std::filesystem::path& dir);

// Removes the regular files directly in `dir` last changed more than
// `max_age` ago; what cannot be removed, or a missing folder, is passed over.
void remove_stale_files(const std::filesystem::path& dir, std::chrono::seconds max_age = kStaleTempFileAge);

}  // namespace nuvex::providers
