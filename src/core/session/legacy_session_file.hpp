#pragma once

// Reading sessions of the older storage form: one file of JSON lines per
// session in the sessions folder, the first line the session's metadata and
// every further line one message. Nothing here writes files.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/session/session.hpp"

namespace nuvex::session::legacy {

// Files above this size are refused rather than read into memory.
inline constexpr std::uintmax_t kMaxSessionFileBytes = 52428800;

// (id, path) of every "*.jsonl" entry of `folder`, in directory order; the id
// is the file name without its extension, invalid UTF-8 replaced. Fails only
// when the folder cannot be read.
base::Result<std::vector<std::pair<std::string, std::filesystem::path>>> list_sessions(
    const std::filesystem::path& folder);

// The session stored in one legacy file, with its conversation, under the id
// `name` whatever the file says. Fails when the file cannot be opened, is
// empty or larger than kMaxSessionFileBytes, or when its first line is not
// JSON or not a session; unreadable message lines are skipped.
base::Result<Session> load_session(std::string_view name, const std::filesystem::path& path);

}  // namespace nuvex::session::legacy
