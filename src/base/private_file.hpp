#pragma once

// Owner-only files (secrets, tokens, provider definitions), replaced in one
// step so that a reader never sees a half-written file. Errors carry the
// failing call's std::error_code as their typed payload
// (`error.find<std::error_code>()`), so callers can map them onto their own
// I/O error kinds; their message is the OS reason alone.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file.hpp"

namespace nuvex::base {

// Writes `contents` to the target of `path` with mode 0600 through
// `write_file_atomically`, creating the target's directory with its parents
// when missing. On failure the target keeps its old contents and no temporary
// file is left behind.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view contents);

// The file a write to `path` replaces: `path` itself, or the file named by a
// symbolic link at `path` (relative link texts are taken from the link's own
// directory). A link to a link (or a cycle) is refused.
Result<std::filesystem::path> private_file_target_path(const std::filesystem::path& path);

}  // namespace nuvex::base
