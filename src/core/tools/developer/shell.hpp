#pragma once

// The developer extension's `shell` tool: runs one command line under the
// user's shell in the call's working directory, streams its output to the
// front end while it runs, stops it at its time limit or on cancellation and
// answers with the interleaved output (its tail when long, the whole text in
// an overflow file), the two streams apart and the exit code.
//
// Every command leads a session and process group of its own. A time-out or
// a cancellation ends the whole group (SIGTERM, then SIGKILL after 2 s if any
// member is left); background jobs of a command that exited keep running
// until the tool is dropped, which ends their groups the same way. Each text
// of a run is held in memory only up to the limits below; a longer one goes
// to its overflow file while the command runs, so a chatty command costs
// bounded memory.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/child.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/task_pool.hpp"
#include "core/agents/tool_call_context.hpp"
#include "core/tools/context.hpp"
#include "core/tools/developer/shell_capture.hpp"
#include "core/tools/developer/shell_selection.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::tools::developer {

// The tool's arguments.
struct ShellParams {
  std::string command;
  // None: NUVEX_DEFAULT_EXTENSION_TIMEOUT, else 300. 0: no limit.
  std::optional<std::uint64_t> timeout_secs{};

  // The input schema.
  static base::Json schema();
  bool operator==(const ShellParams&) const = default;
};
base::Json to_json(const ShellParams& params);
// A missing `command` reads "missing field `command`".
base::Result<ShellParams> from_json(base::Json& value, base::Tag<ShellParams>);

// The structured result. The last four keys are left out when absent or false.
struct ShellOutput {
  std::string stdout_text{};  // "stdout"
  std::string stderr_text{};  // "stderr"
  // Set exactly when the command's process exited by itself.
  std::optional<std::int32_t> exit_code{};
  bool timed_out = false;
  // The drain after the exit was cut short (background jobs held the pipes).
  bool output_truncated = false;
  std::optional<std::string> output_collection_error{};

  // The output schema.
  static base::Json schema();
  bool operator==(const ShellOutput&) const = default;
};
base::Json to_json(const ShellOutput& output);
base::Result<ShellOutput> from_json(base::Json& value, base::Tag<ShellOutput>);

// Overflow files are "stdout-", "stderr-" and "output-" + slot, slot < this.
inline constexpr std::uint64_t kOverflowSlots = 8;
inline constexpr std::uint64_t kDefaultTimeoutSecs = 300;

// The command line ready to start (new session, standard input on
// /dev/null, output on pipes). `path` replaces the child's PATH; an empty or
// absent session id removes AGENT_SESSION_ID; `hidden` (the agent's secret
// variables, `agents::secret_environment_names`) are removed as well.
base::ChildSpec build_shell_command(std::string_view command, const std::optional<std::filesystem::path>& working_dir,
                                    const std::optional<std::string>& path,
                                    const std::optional<std::string>& session_id,
                                    const std::vector<std::string>& hidden, const ShellHost& host = {});

struct ShellToolOptions {
  ShellHost host{};
  // Parent of the overflow folder; the system's temporary folder when empty.
  std::filesystem::path temp_root{};
};

class ShellTool {
 public:
  // Makes the private overflow folder (its failure is the only error) and,
  // when `login_path_probe` is set, starts probing the login shell's PATH on
  // the task pool at once; commands then run with that PATH.
  static base::Result<std::shared_ptr<ShellTool>> create(bool login_path_probe, ShellToolOptions options = {});

  ShellTool(const ShellTool&) = delete;
  ShellTool& operator=(const ShellTool&) = delete;
  // Ends the groups of commands whose background jobs are still running and
  // deletes the overflow folder with its files.
  ~ShellTool();

  // Runs the command; every failure is an error result, never an error.
  // `session_id` goes to the child as AGENT_SESSION_ID; the emitter, when
  // present, receives the streamed output.
  mcp::CallToolResult shell_with_cwd_and_emitter(const ShellParams& params, const base::CancellationToken& token,
                                                 const std::optional<std::filesystem::path>& working_dir,
                                                 const std::optional<std::string>& session_id,
                                                 std::optional<ToolCallNotificationEmitter> emitter);

  // `message` as the one text, in `stderr` of the structured result, error
  // flag set. The extension uses it for the tool's argument errors too.
  static mcp::CallToolResult error_result(std::string message);
  // A text content annotated with priority 0.0 and nothing else.
  static mcp::Content visible_text(std::string text);

  // Empty until the first command has made it.
  std::filesystem::path overflow_dir() const;

 private:
  explicit ShellTool(std::filesystem::path temp_root, ShellToolOptions options);

  // The overflow folder, made by the first command that runs rather than
  // with the tool: most sessions run none, and each folder made and removed
  // in the shared temporary directory waits for that directory's lock.
  base::Result<std::filesystem::path> made_overflow_dir();

  // The login PATH for commands, waiting for the probe on the first call.
  std::optional<std::string> login_path(const base::CancellationToken& token);
  // Keeps a command's group whose members outlived it; forgets ended ones.
  void keep_lingering(base::Child child);

  const std::filesystem::path temp_root_;
  mutable std::mutex overflow_mu_;
  std::filesystem::path overflow_dir_;
  const ShellToolOptions options_;
  std::atomic<std::uint64_t> run_counter_{0};

  std::mutex path_mu_;
  bool path_known_ = false;
  std::optional<std::string> login_path_;
  std::optional<base::JoinHandle<std::optional<std::string>>> probe_;

  std::mutex lingering_mu_;
  std::vector<base::Child> lingering_;
};

}  // namespace nuvex::tools::developer
