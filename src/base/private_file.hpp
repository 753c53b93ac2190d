#pragma once

// Owner-only files (secrets, tokens, provider definitions), replaced in one
// step so that a reader never sees a half-written file. Errors carry the
// failing call's std::error_code as their typed payload
// (`error.find<std::error_code>()`), so callers can map them onto their own
// I/O error kinds.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace nuvex::base {

// Writes `contents` to the target of `path` with mode 0600 through a fresh
// temporary file in the target's directory (created with its parents when
// missing), synced and renamed over the target. On failure the target keeps
// its old contents and no temporary file is left behind.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view contents);

// The file a write to `path` replaces: `path` itself, or the file named by a
// symbolic link at `path` (relative link texts are taken from the link's own
// directory). A link to a link (or a cycle) is refused.
Result<std::filesystem::path> private_file_target_path(const std::filesystem::path& path);

// The final step of `write_private_file`: renames the finished temporary file
// over `target`.
Result<void> persist_private_temporary_file(const std::filesystem::path& temporary,
                                            const std::filesystem::path& target);

// `bytes` in double quotes with backslash escapes (bytes that are not UTF-8
// as \xNN), the form in which error texts show paths and payloads.
std::string debug_quote(std::string_view bytes);
inline std::string quoted_path(const std::filesystem::path& path) { return debug_quote(path.native()); }

}  // namespace nuvex::base
