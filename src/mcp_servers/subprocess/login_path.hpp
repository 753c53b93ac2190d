#pragma once

// The search path of the user's login shell, for the programs the built-in
// servers start: a process started by a desktop host often inherits a short
// PATH without the folders the user's profile adds. The shell is asked once
// per process; this process's own PATH is never changed, the merged path
// only goes into a child's environment.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nuvex::mcp_servers::subprocess {

// How long the login shell gets to answer; a profile that never finishes
// then costs this once.
inline constexpr std::chrono::seconds kProbeTimeout{10};

// SHELL when it names an existing regular file, else "/bin/bash" when that
// is one, else "sh" (found on PATH).
std::string login_shell();

// Runs `shell -l -i -c 'echo $PATH'` in a session of its own with no input
// and returns the last non-blank line it printed, trimmed. None when it
// cannot start, exits with another status than 0, prints no such line, or
// takes longer than `timeout`: its whole process group is killed then.
std::optional<std::string> probe_login_path(const std::string& shell, std::chrono::milliseconds timeout);

// `probe_login_path(login_shell(), kProbeTimeout)`.
std::optional<std::string> resolve_login_shell_path();

// The answer of the first call of `resolve_login_shell_path` in this process,
// whatever it was; concurrent first callers wait for the one probe.
const std::optional<std::string>& user_login_path();

// `process_path` with every entry of `login_path` it lacks appended, in
// order, each once; `login_path` itself when `process_path` is unset or
// empty.
std::string merge_paths(const std::optional<std::string>& process_path, std::string_view login_path);

// The PATH for a child: this process's own merged with the login shell's,
// or none when the login shell's is unknown (the child then keeps this
// process's).
std::optional<std::string> merged_path();

}  // namespace nuvex::mcp_servers::subprocess
