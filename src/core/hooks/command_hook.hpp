#pragma once

// One command hook as a child process: its command line and environment, the
// payload on its standard input, its time-out, and how what it printed reads
// as a policy verdict or a banner.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/exit_status.hpp"
#include "base/process.hpp"

namespace nuvex::hooks {

struct HookRun {
  std::string stdout_data;
  std::string stderr_data;
  base::ExitStatus status;
  // The whole payload reached the process's standard input.
  bool payload_delivered = true;
};

struct HookVerdict {
  enum class Kind { Allow, Deny, Failure };
  Kind kind = Kind::Allow;
  std::string reason;

  static HookVerdict allow() { return {}; }
  static HookVerdict deny(std::string why) { return {Kind::Deny, std::move(why)}; }
  static HookVerdict failure(std::string why) { return {Kind::Failure, std::move(why)}; }
  bool operator==(const HookVerdict&) const = default;
};

// Every "${PLUGIN_ROOT}" turned into a quoted expansion of the PLUGIN_ROOT
// variable that the hook's shell gets in its environment, whatever quotes or
// substitution it stands in (inside single quotes the quote is closed around
// it). Pasting the folder's text instead would run any "$(", ";" or quote
// its path holds as shell code.
std::string expand_plugin_root(std::string_view command);

// The entries of `first` then `second` (colon-separated), empty ones and
// repeats dropped.
std::string merge_paths(std::string_view first, std::string_view second);

// Inside a Flatpak sandbox (the marker exists) the hook runs on the host
// through `flatpak-spawn`.
struct HookHost {
  std::filesystem::path flatpak_marker = "/.flatpak-info";
};

// The process that runs `command` (already expanded): `sh -c`, with
// PLUGIN_ROOT and, when given, PATH set; secrets are withheld from it.
base::ProcessSpec hook_command(const std::string& command, const std::filesystem::path& plugin_root,
                               const std::optional<std::string>& path, const HookHost& host = {});

// The login shell's PATH merged with this process's own, resolved once per
// process in the background; waits for it until `deadline`. None when it
// could not be found (or the wait gave up).
std::optional<std::string> hook_path(base::Deadline deadline, const base::CancellationToken& token);

// Runs `command` (as written) for the plugin at `plugin_root` with `payload`
// on standard input. The time-out covers the PATH wait as well; on time-out
// or cancellation the hook's whole process group is killed.
base::Result<HookRun> run_command_hook(const std::string& command, const std::filesystem::path& plugin_root,
                                       const std::string& payload, std::chrono::seconds timeout, bool login_shell_path,
                                       const base::CancellationToken& token = {}, const HookHost& host = {});

// The verdict of a policy hook's run.
HookVerdict classify_run(const HookRun& run);

// The `banner` text of a trimmed standard output, when it holds one.
std::optional<std::string> extract_banner(std::string_view trimmed_stdout);

}  // namespace nuvex::hooks
