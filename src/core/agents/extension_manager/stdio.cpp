#include "core/agents/extension_manager/stdio.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/agents/extension_malware_check/malware_check.hpp"
#include "core/agents/secret_env.hpp"
#include "mcp_sdk/child_transport.hpp"
#include "store/config/search_paths.hpp"

namespace nuvex::agents::extension_manager::stdio {

using extension::ExtensionError;

namespace {

constexpr std::string_view kTarget = "nuvex::agents::extension_manager::stdio";

// How long a failed handshake waits for the rest of standard error: a
// descendant that keeps the pipe open must not hold the report back.
constexpr auto kCollectorWait = std::chrono::seconds(2);

// What the child wrote to standard error, kept to the last `kStderrKept`
// bytes. Filled by one reader thread that lives until the pipe closes; read
// only when the handshake failed.
class StderrCollector {
 public:
  void append(const char* data, std::size_t n) {
    std::lock_guard lk(mu_);
    bytes_.append(data, n);
    // Trim in large steps so a chatty server costs no copy per read.
    if (bytes_.size() > 2 * kStderrKept) bytes_.erase(0, bytes_.size() - kStderrKept);
  }

  // The pipe closed, or reading it failed with `read_error`.
  void finish(std::optional<std::string> read_error) {
    {
      std::lock_guard lk(mu_);
      read_error_ = std::move(read_error);
      done_ = true;
    }
    done_cv_.notify_all();
  }

  // The text so far, waiting at most until `deadline` for the end.
  base::Expected<std::string, std::string> result(base::Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    done_cv_.wait_until(lk, deadline, [&] { return done_; });
    if (read_error_) return std::unexpected(*read_error_);
    std::string_view kept = bytes_;
    if (kept.size() > kStderrKept) kept.remove_prefix(kept.size() - kStderrKept);
    return base::to_valid_utf8(kept);
  }

 private:
  std::mutex mu_;
  std::condition_variable done_cv_;
  std::string bytes_;
  bool done_ = false;
  std::optional<std::string> read_error_;
};

std::shared_ptr<StderrCollector> start_collector(base::Fd fd) {
  auto collector = std::make_shared<StderrCollector>();
  std::thread([collector, fd = std::move(fd)] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        collector->append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      collector->finish(n < 0 ? std::optional(fmt::format("{} (os error {})", std::strerror(errno), errno))
                              : std::nullopt);
      return;
    }
  }).detach();
  return collector;
}

}  // namespace

std::string resolve_command(const std::string& command) {
  auto found = config::SearchPaths::builder().with_npm().resolve(command);
  if (!found) return command;
  return found->string();
}

base::ChildSpec docker_exec(const Container& container, const std::map<std::string, std::string>& environment,
                            const std::string& command, const std::vector<std::string>& args) {
  base::ChildSpec spec;
  spec.program = "docker";
  spec.args = {"exec", "-i"};
  for (const auto& [name, value] : environment) {
    spec.args.push_back("-e");
    spec.args.push_back(name);
    spec.env_set.emplace_back(name, value);
  }
  spec.args.push_back(container.id);
  spec.args.push_back(command);
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return spec;
}

ExtensionResult<std::shared_ptr<McpClient>> connect(ConnectContext context, const std::string& command,
                                                    const std::vector<std::string>& args,
                                                    const std::map<std::string, std::string>& environment,
                                                    const std::optional<Container>& container,
                                                    const base::CancellationToken& token) {
  if (auto allowed = extension_malware_check::deny_if_malicious_cmd_args(command, args, token); !allowed)
    return std::unexpected(std::move(allowed.error()));

  base::ChildSpec spec;
  if (container) {
    context.container_id = container->id;
    base::log::info("Starting stdio extension inside Docker container",
                    {{"target", kTarget}, {"container", container->id}, {"cmd", command}});
    spec = docker_exec(*container, environment, command, args);
  } else {
    spec.program = resolve_command(command);
    spec.args = args;
    for (const auto& [name, value] : environment) spec.env_set.emplace_back(name, value);
  }
  return spawn(std::move(spec), context, token);
}

ExtensionResult<std::shared_ptr<McpClient>> spawn(base::ChildSpec spec, const ConnectContext& context,
                                                  const base::CancellationToken& token) {
  if (auto path = config::SearchPaths::builder().path()) spec.env_set.emplace_back("PATH", *path);

  std::error_code ec;
  if (std::filesystem::is_directory(context.working_dir, ec)) {
    base::log::info(fmt::format("Setting MCP process working directory: {:?}", context.working_dir.string()),
                    {{"target", kTarget}});
    spec.cwd = context.working_dir;
  } else {
    base::log::warn(
        fmt::format("Working directory doesn't exist or isn't a directory: {:?}", context.working_dir.string()),
        {{"target", kTarget}});
  }

  // The extension's own variables come after, so one may set a withheld name.
  spec.env_remove = secret_environment_names();

  auto child = base::Child::spawn(spec);
  if (!child) return std::unexpected(ExtensionError::io(child.error().message()));
  base::Fd err = child->take_stderr();
  if (!err.valid()) return std::unexpected(ExtensionError::setup("failed to attach child process stderr"));
  auto collector = start_collector(std::move(err));

  auto client = McpClient::connect(mcp::child_transport(std::move(*child)), context, token);
  if (client) return std::move(*client);
  // The child did not quit: it was given up while still running, and went
  // with its transport. What it wrote says nothing of why.
  const auto kind = client.error().kind;
  if (kind == mcp::InitError::Kind::Timeout || kind == mcp::InitError::Kind::Cancelled)
    return std::unexpected(ExtensionError::initialize(std::move(client.error())));

  auto text = collector->result(base::Clock::now() + kCollectorWait);
  if (!text) return std::unexpected(ExtensionError::io(text.error()));
  return std::unexpected(
      ExtensionError::process_exit(extension::ProcessExit{std::move(*text), std::move(client.error())}));
}

}  // namespace nuvex::agents::extension_manager::stdio
