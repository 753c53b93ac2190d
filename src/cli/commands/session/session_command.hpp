#pragma once

// The handlers of `session list|remove|export|import|diagnostics|rename`.
// They own no state: everything goes through the process-wide session
// manager, and each returns success or the error the dispatcher prints.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "core/session/session.hpp"

namespace nuvex::cli::commands::session {

using nuvex::session::Session;
using nuvex::session::TimePoint;

base::Result<void> handle_session_list(std::string_view format, bool ascending,
                                       const std::optional<std::filesystem::path>& working_dir,
                                       std::optional<std::size_t> limit);
base::Result<void> handle_session_remove(const std::optional<std::string>& session_id,
                                         const std::optional<std::string>& name,
                                         const std::optional<std::string>& regex);
// Shows `sessions`, asks, and deletes them one after another.
base::Result<void> remove_sessions(const std::vector<Session>& sessions);
// The sessions the user ticks in a multi-select of removal labels.
base::Result<std::vector<Session>> prompt_interactive_session_removal(const std::vector<Session>& sessions);
base::Result<void> handle_session_export(std::string_view session_id,
                                         const std::optional<std::filesystem::path>& output, std::string_view format);
base::Result<void> handle_session_import(std::string_view input);
base::Result<void> handle_diagnostics(std::string_view session_id, const std::optional<std::string>& output);
base::Result<void> handle_session_rename(std::string_view session_id, std::string_view new_name);

// Writes `line` and a newline to `fd`: true when written, false when the
// reader closed the pipe (a listing then ends quietly); other errors fail.
base::Result<bool> write_line_or_broken_pipe_ok(int fd, std::string_view line);
// "~/" and the rest when the home directory leads the path.
std::string display_path_with_tilde(const std::filesystem::path& path);
// The last message time, else the update time.
TimePoint session_activity_at(const Session& session);
// "2025-09-21 14:30:22 UTC", a fraction only when there is one.
std::string time_text(TimePoint t);
// The report file, created or truncated; a symbolic link as its last
// component fails the open. The file is owner-only: the report is meant to be
// shared deliberately, not read by other local users.
base::Result<base::Fd> open_diagnostics_output(const std::string& path);

}  // namespace nuvex::cli::commands::session
