#pragma once

// Which shell runs the `shell` tool's commands, its short name for the tool's
// description, and the PATH the user's login shell reports, which commands
// get instead of the agent's own. NUVEX_SHELL is read again on every call.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvex::subprocess {

// Where the shell runs: inside a Flatpak sandbox (the marker file exists)
// commands and the probe start on the host through `flatpak-spawn`.
struct ShellHost {
  std::filesystem::path flatpak_marker = "/.flatpak-info";
  bool in_flatpak() const;
};

// NUVEX_SHELL when set and valid UTF-8, used as it is; else "bash" when an
// executable of that name is on PATH; else "sh". SHELL plays no part.
std::string unix_shell();

// The last path component of `shell` ("/opt/bin/fish" -> "fish"); the whole
// text when it has none.
std::string shell_display_name(std::string_view shell);
std::string shell_display_name();

// The command that makes `shell` print its PATH: nushell's own form when the
// lower-cased file stem is exactly "nu" or "nushell", else "echo $PATH".
std::string login_path_command(std::string_view shell);

// The program and arguments of the probe: `shell -l -i -c <command>`, behind
// `flatpak-spawn --host --watch-bus` inside a sandbox.
std::vector<std::string> login_probe_argv(std::string_view shell, const ShellHost& host);

// The last non-empty line (trimmed, "\r" removed) of the probe's output.
std::optional<std::string> last_non_empty_line(std::string_view output);

// The PATH that the user's shell started as an interactive login shell
// prints; none on any failure. Blocks for at most 5 s while the
// shell's output is open and then until it has exited; on time-out the
// shell's whole session (it leads one) is killed. Run it on a worker that may
// block.
std::optional<std::string> resolve_login_shell_path(const ShellHost& host = {});

}  // namespace nuvex::subprocess
