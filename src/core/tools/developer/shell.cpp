#include "core/tools/developer/shell.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "base/deadline.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/record_codec.hpp"
#include "base/utf8.hpp"
#include "core/agents/secret_env.hpp"
#include "core/tools/context.hpp"
#include "core/tools/developer/shell_output_streaming.hpp"
#include "json_schema/builder.hpp"
#include "store/config/config.hpp"

namespace nuvex::tools::developer {

namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr std::string_view kTimeoutDescription =
    "Maximum time in seconds to allow the command to run before it is killed.\n"
    "If omitted, defaults to DEFAULT_EXTENSION_TIMEOUT.";
constexpr std::string_view kExitCodeDescription =
    "Process exit code. 0 indicates success, non-zero indicates failure.\n"
    "Absent if the process was killed (e.g. timeout).";
constexpr std::string_view kTimedOutDescription = "True if the command was killed because it exceeded the timeout.";
constexpr std::string_view kOutputTruncatedDescription =
    "True if output collection was cut short after the shell exited.";
constexpr std::string_view kCollectionErrorDescription = "Error reported by output collection after process exit.";

// How long the output may take to end once the command's process has.
constexpr auto kDrainLimit = 500ms;

std::uint64_t default_timeout_secs() {
  auto setting = config::Config::global().get_param<std::uint64_t>("NUVEX_DEFAULT_EXTENSION_TIMEOUT");
  return setting ? *setting : kDefaultTimeoutSecs;
}

// The three texts of a run, fed by the collector thread and read by the run
// once that thread has ended. Until both streams have spoken the interleaved
// text is the one stream's text and costs nothing of its own.
struct RunCapture {
  explicit RunCapture(const std::filesystem::path& dir)
      : stdout_text(dir, ".stdout-"), stderr_text(dir, ".stderr-"), output_text(dir, ".output-") {}

  CapturedText& text_of(ShellOutputStream stream) {
    return stream == ShellOutputStream::Stdout ? stdout_text : stderr_text;
  }

  void add(ShellOutputStream stream, std::string_view lines) {
    text_of(stream).add(lines);
    if (!both_spoke) {
      if (!first_stream) first_stream = stream;
      if (*first_stream == stream) return;
      CapturedText& first = text_of(*first_stream);
      output_text.copy_from(first);
      open_stream = first.open_line() ? first_stream : std::nullopt;
      both_spoke = true;
    }
    // A piece of a long line that the other stream's lines interrupt is
    // ended there in the interleaved text; its rest starts a line of its own.
    if (open_stream && *open_stream != stream) output_text.end_line();
    output_text.add(lines);
    open_stream = lines.ends_with('\n') ? std::nullopt : std::optional(stream);
  }

  CapturedText stdout_text;
  CapturedText stderr_text;
  CapturedText output_text;
  std::optional<ShellOutputStream> first_stream;
  bool both_spoke = false;
  std::optional<ShellOutputStream> open_stream;
};

}  // namespace

// ---- records ----

Json ShellParams::schema() {
  return json_schema::RecordSchema("ShellParams")
      .field("command", json_schema::string())
      .optional_field("timeout_secs", json_schema::integer()
                                          .nullable()
                                          .describe(std::string(kTimeoutDescription))
                                          .format("uint64")
                                          .default_value(nullptr)
                                          .minimum(0))
      .json();
}

namespace {

constexpr auto kShellParamsFields =
    base::codec::record<ShellParams>("ShellParams", base::codec::required("command", &ShellParams::command),
                                     base::codec::optional_null("timeout_secs", &ShellParams::timeout_secs))
        .objects_only()
        .in_table_order();

// The flags are written only when set.
constexpr auto kShellOutputFields =
    base::codec::record<ShellOutput>(
        "ShellOutput", base::codec::required("stdout", &ShellOutput::stdout_text),
        base::codec::required("stderr", &ShellOutput::stderr_text),
        base::codec::optional("exit_code", &ShellOutput::exit_code),
        base::codec::omitted_when_empty("timed_out", &ShellOutput::timed_out),
        base::codec::omitted_when_empty("output_truncated", &ShellOutput::output_truncated),
        base::codec::optional("output_collection_error", &ShellOutput::output_collection_error))
        .objects_only()
        .in_table_order();

}  // namespace

Json to_json(const ShellParams& params) { return base::codec::write(kShellParamsFields, params); }

base::Result<ShellParams> from_json(Json& value, base::Tag<ShellParams>) {
  return base::codec::read(kShellParamsFields, value);
}

Json ShellOutput::schema() {
  return json_schema::RecordSchema("ShellOutput")
      .field("stdout", json_schema::string())
      .field("stderr", json_schema::string())
      .optional_field("exit_code",
                      json_schema::integer().nullable().describe(std::string(kExitCodeDescription)).format("int32"))
      .optional_field("timed_out",
                      json_schema::boolean().describe(std::string(kTimedOutDescription)).default_value(false))
      .optional_field("output_truncated",
                      json_schema::boolean().describe(std::string(kOutputTruncatedDescription)).default_value(false))
      .optional_field("output_collection_error",
                      json_schema::string().nullable().describe(std::string(kCollectionErrorDescription)))
      .json();
}

Json to_json(const ShellOutput& output) { return base::codec::write(kShellOutputFields, output); }

base::Result<ShellOutput> from_json(Json& value, base::Tag<ShellOutput>) {
  return base::codec::read(kShellOutputFields, value);
}

// ---- the command ----

base::ChildSpec build_shell_command(std::string_view command, const std::optional<std::filesystem::path>& working_dir,
                                    const std::optional<std::string>& path,
                                    const std::optional<std::string>& session_id,
                                    const std::vector<std::string>& hidden, const ShellHost& host) {
  const std::string shell = unix_shell();
  const bool has_session = session_id && !session_id->empty();
  base::ChildSpec spec;
  spec.stdin_io = base::ChildStdio::Null;
  spec.new_session = true;
  // A dropped command's group is ended at once.
  spec.drop_grace = base::Clock::duration::zero();
  spec.env_remove = hidden;

  if (host.in_flatpak()) {
    spec.program = "flatpak-spawn";
    spec.args = {"--host", "--watch-bus"};
    if (working_dir) spec.args.push_back("--directory=" + working_dir->string());
    if (path) spec.args.push_back("--env=PATH=" + *path);
    spec.args.push_back(has_session ? "--env=AGENT_SESSION_ID=" + *session_id : "--unset-env=AGENT_SESSION_ID");
    for (const auto& name : hidden) spec.args.push_back("--unset-env=" + name);
    spec.args.insert(spec.args.end(), {shell, "-c", std::string(command)});
    return spec;
  }

  spec.program = shell;
  spec.args = {"-c", std::string(command)};
  spec.cwd = working_dir;
  if (path) spec.env_set.emplace_back("PATH", *path);
  if (has_session) {
    spec.env_set.emplace_back("AGENT_SESSION_ID", *session_id);
  } else {
    spec.env_remove.push_back("AGENT_SESSION_ID");
  }
  return spec;
}

// ---- the tool ----

namespace {

std::string output_folder_error(int error) {
  return fmt::format("Failed to create the shell's output folder: {} (os error {})", std::strerror(error), error);
}

}  // namespace

base::Result<std::shared_ptr<ShellTool>> ShellTool::create(bool login_path_probe, ShellToolOptions options) {
  std::error_code ec;
  std::filesystem::path root = options.temp_root;
  if (root.empty()) root = std::filesystem::temp_directory_path(ec);
  if (ec) return base::fail("Failed to create the shell's output folder: " + ec.message());
  // The folder itself comes with the first command; a temporary directory
  // it could never be made in fails the tool now, as making it would.
  if (::access(root.c_str(), W_OK | X_OK) != 0) return base::fail(output_folder_error(errno));

  std::shared_ptr<ShellTool> tool(new ShellTool(std::move(root), std::move(options)));
  if (login_path_probe) {
    tool->probe_ = base::spawn([host = tool->options_.host] { return resolve_login_shell_path(host); });
  } else {
    tool->path_known_ = true;
  }
  return tool;
}

ShellTool::ShellTool(std::filesystem::path temp_root, ShellToolOptions options)
    : temp_root_(std::move(temp_root)), options_(std::move(options)) {}

base::Result<std::filesystem::path> ShellTool::made_overflow_dir() {
  std::lock_guard lk(overflow_mu_);
  if (!overflow_dir_.empty()) return overflow_dir_;
  std::string pattern = (temp_root_ / "nuvex-shell-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return base::fail(output_folder_error(errno));
  overflow_dir_ = std::move(pattern);
  return overflow_dir_;
}

std::filesystem::path ShellTool::overflow_dir() const {
  std::lock_guard lk(overflow_mu_);
  return overflow_dir_;
}

ShellTool::~ShellTool() {
  {
    // Each group gets SIGTERM now and SIGKILL 2 s later from the reaper.
    std::lock_guard lk(lingering_mu_);
    lingering_.clear();
  }
  if (overflow_dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(overflow_dir_, ec);
}

std::optional<std::string> ShellTool::login_path(const base::CancellationToken& token) {
  std::lock_guard lk(path_mu_);
  if (path_known_) return login_path_;
  // Whatever happens now, later commands do not wait again: a cancelled wait
  // leaves them without the login PATH.
  path_known_ = true;
  if (auto probe = std::exchange(probe_, std::nullopt)) {
    if (auto found = probe->join(token)) login_path_ = std::move(*found);
  }
  return login_path_;
}

void ShellTool::keep_lingering(base::Child child) {
  std::lock_guard lk(lingering_mu_);
  std::erase_if(lingering_, [](base::Child& c) { return !c.group_alive(); });
  lingering_.push_back(std::move(child));
}

mcp::Content ShellTool::visible_text(std::string text) {
  return mcp::TextContent{std::move(text), std::nullopt, mcp::Annotations{std::nullopt, 0.0, std::nullopt}};
}

mcp::CallToolResult ShellTool::error_result(std::string message) {
  mcp::CallToolResult result;
  ShellOutput output;
  output.stderr_text = message;
  result.content.push_back(visible_text(std::move(message)));
  result.structured_content = to_json(output);
  result.is_error = true;
  return result;
}

mcp::CallToolResult ShellTool::shell_with_cwd_and_emitter(const ShellParams& params,
                                                          const base::CancellationToken& token,
                                                          const std::optional<std::filesystem::path>& working_dir,
                                                          const std::optional<std::string>& session_id,
                                                          std::optional<ToolCallNotificationEmitter> emitter) {
  if (base::trim_white_space(params.command).empty()) return error_result("Command cannot be empty.");

  const std::optional<std::string> path = login_path(token);
  const std::uint64_t limit = params.timeout_secs ? *params.timeout_secs : default_timeout_secs();

  const base::Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.valid())
    return error_result(fmt::format("Failed to spawn shell command: {} (os error {})", std::strerror(errno), errno));
  const base::ChildSpec spec = build_shell_command(params.command, working_dir, path, session_id,
                                                   agents::secret_environment_names(), options_.host);
  auto child = base::Child::spawn(spec);
  if (!child) return error_result("Failed to spawn shell command: " + child.error().message());
  base::Fd out = child->take_stdout();
  base::Fd err = child->take_stderr();
  if (!out.valid()) return error_result("Failed to capture stdout");
  if (!err.valid()) return error_result("Failed to capture stderr");

  // The collector thread owns `capture` until it has ended; the stop
  // descriptor cuts it short after the drain limit.
  auto overflow_dir = made_overflow_dir();
  if (!overflow_dir) return error_result(overflow_dir.error().message());
  RunCapture capture(*overflow_dir);
  auto [done_tx, done_rx] = base::oneshot<base::Result<void>>();
  std::thread collector;
  try {
    collector = std::thread([&capture, out = std::move(out), err = std::move(err), emitter = std::move(emitter),
                             stop_fd = stop.get(), done_tx = std::move(done_tx)]() mutable {
      const OutputSink sink = [&capture](ShellOutputStream stream, std::string_view lines) {
        capture.add(stream, lines);
      };
      done_tx.send(collect_tagged_lines(std::move(out), std::move(err), sink, std::move(emitter), stop_fd));
    });
  } catch (const std::system_error& e) {
    // Nobody would read the command's output: it is not left to run.
    child->kill_group();
    return error_result("Failed to spawn shell command: " + std::string(e.what()));
  }

  bool timed_out = false;
  std::optional<std::int32_t> exit_code;
  const base::Deadline deadline = limit > 0 ? base::deadline_after(std::chrono::seconds(limit)) : base::Deadline{};
  auto waited = child->wait(token, deadline);
  if (waited) {
    exit_code = waited->code;
  } else if (waited.error() == base::WaitError::TimedOut || waited.error() == base::WaitError::Cancelled) {
    timed_out = waited.error() == base::WaitError::TimedOut;
    child->terminate_group();
  }

  bool drain_cut_short = false;
  std::optional<std::string> collection_error;
  auto collected = done_rx.recv({}, base::deadline_after(kDrainLimit));
  if (!collected && collected.error() == base::WaitError::TimedOut) {
    base::log::debug(fmt::format("output drain timed out after {}ms (backgrounded process?)", kDrainLimit.count()));
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop.get(), &one, sizeof one);
    drain_cut_short = true;
  } else if (!collected) {
    collection_error = "Failed to collect shell output: the collector ended without a result";
  } else if (!*collected) {
    collection_error = "Failed to collect shell output: " + collected->error().message();
  }
  collector.join();

  if (!waited && waited.error() == base::WaitError::Closed) {
    return error_result("Failed waiting on shell command: the process handle is closed");
  }
  // Background jobs of a command that exited keep running until the tool goes.
  if (waited && child->group_alive()) keep_lingering(std::move(*child));

  const std::uint64_t slot = run_counter_.fetch_add(1) % kOverflowSlots;
  auto cut = [&](CapturedText& text, std::string_view prefix) -> base::Expected<CutText, std::string> {
    if (text.empty()) return CutText{};
    return text.finish(fmt::format("{}{}", prefix, slot));
  };
  auto stdout_cut = cut(capture.stdout_text, "stdout-");
  if (!stdout_cut) return error_result(std::move(stdout_cut).error());
  auto stderr_cut = cut(capture.stderr_text, "stderr-");
  if (!stderr_cut) return error_result(std::move(stderr_cut).error());

  ShellOutput output;
  output.stdout_text = stdout_cut->kept;
  output.stderr_text = stderr_cut->kept;
  output.exit_code = exit_code;
  output.timed_out = timed_out;
  output.output_truncated = drain_cut_short;
  output.output_collection_error = collection_error;

  base::Expected<CutText, std::string> output_cut = CutText{"(no output)"};
  if (capture.both_spoke) {
    output_cut = cut(capture.output_text, "output-");
  } else if (capture.first_stream) {
    const CutText& only = capture.first_stream == ShellOutputStream::Stdout ? *stdout_cut : *stderr_cut;
    output_cut = only.kept.empty() && !only.truncation
                     ? CutText{"(no output)"}
                     : copy_cut_text(only, *overflow_dir, fmt::format("output-{}", slot));
  }
  if (!output_cut) return error_result(std::move(output_cut).error());

  std::vector<std::string> notices;
  for (const CutText* text : {&*stdout_cut, &*stderr_cut, &*output_cut})
    if (text->truncation) notices.push_back(truncation_notice(*text->truncation));

  std::string text = std::move(output_cut->kept);
  bool is_error = false;
  if (timed_out) {
    text += fmt::format("\n\nCommand timed out after {} seconds", limit);
    is_error = true;
  } else {
    is_error = exit_code != 0;
  }
  if (drain_cut_short) text += "\n\nOutput may be incomplete because stream draining timed out after process exit.";
  if (collection_error) {
    text += "\n\nOutput collection error occurred; output may be incomplete: " + *collection_error;
    is_error = true;
  }
  if (is_error && exit_code && *exit_code != 0) text += fmt::format("\n\nCommand exited with code {}", *exit_code);

  mcp::CallToolResult result;
  result.content.push_back(visible_text(std::move(text)));
  if (!notices.empty()) {
    std::string joined;
    for (const auto& notice : notices) {
      if (!joined.empty()) joined += '\n';
      joined += notice;
    }
    result.content.push_back(visible_text(std::move(joined)));
  }
  result.structured_content = to_json(output);
  result.is_error = is_error;
  return result;
}

}  // namespace nuvex::tools::developer
