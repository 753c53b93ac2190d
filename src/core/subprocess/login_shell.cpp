#include "core/subprocess/login_shell.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/ascii.hpp"
#include "base/child.hpp"
#include "base/deadline.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"

namespace nuvex::subprocess {

namespace {

using namespace std::chrono_literals;

// How long the probe's output may take to end.
constexpr base::Clock::duration kProbeOutputWait = 5s;
// Start-up files may print a lot before the PATH; only the end matters.
constexpr std::size_t kProbeOutputKeep = std::size_t{1} << 20;

}  // namespace

bool ShellHost::in_flatpak() const {
  struct stat st {};
  return ::stat(flatpak_marker.c_str(), &st) == 0;
}

std::string unix_shell() {
  if (const char* chosen = std::getenv("NUVEX_SHELL"); chosen != nullptr && base::is_valid_utf8(chosen)) return chosen;
  if (base::find_executable("bash")) return "bash";
  return "sh";
}

std::string shell_display_name(std::string_view shell) {
  const std::string name = std::filesystem::path(shell).filename().string();
  if (name.empty() || !base::is_valid_utf8(name)) return std::string(shell);
  return name;
}

std::string shell_display_name() { return shell_display_name(unix_shell()); }

std::string login_path_command(std::string_view shell) {
  std::string stem = std::filesystem::path(shell).stem().string();
  if (stem.empty() || !base::is_valid_utf8(stem)) stem = shell;
  stem = base::ascii_lower(stem);
  if (stem == "nushell" || stem == "nu") return "print ($env.PATH | str join (char esep))";
  return "echo $PATH";
}

std::vector<std::string> login_probe_argv(std::string_view shell, const ShellHost& host) {
  std::vector<std::string> argv;
  if (host.in_flatpak()) argv = {"flatpak-spawn", "--host", "--watch-bus"};
  argv.insert(argv.end(), {std::string(shell), "-l", "-i", "-c", login_path_command(shell)});
  return argv;
}

std::optional<std::string> last_non_empty_line(std::string_view output) {
  while (!output.empty()) {
    const std::size_t nl = output.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? output : output.substr(nl + 1);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim_white_space(line);
    if (!line.empty()) return std::string(line);
  }
  return std::nullopt;
}

std::optional<std::string> resolve_login_shell_path(const ShellHost& host) {
  const std::vector<std::string> argv = login_probe_argv(unix_shell(), host);
  auto child = base::Child::spawn({.program = argv.front(),
                                   .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                                   .stdin_io = base::ChildStdio::Null,
                                   .stdout_io = base::ChildStdio::Pipe,
                                   .stderr_io = base::ChildStdio::Null,
                                   .new_session = true,
                                   .drop_grace = base::Clock::duration::zero()});
  if (!child) return std::nullopt;
  const base::Fd out = child->take_stdout();
  if (!out.valid()) return std::nullopt;

  // The output ends when the shell (and whatever it started that kept the
  // pipe) has exited; a start-up file that hangs ends the whole session.
  std::string output;
  const base::Clock::time_point until = base::Clock::now() + kProbeOutputWait;
  char buffer[8192];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - base::Clock::now()).count();
    if (left <= 0) {
      child->kill_group();
      return std::nullopt;
    }
    pollfd fd{out.get(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) {
      child->kill_group();
      return std::nullopt;
    }
    if (ready <= 0) continue;
    const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      child->kill_group();
      return std::nullopt;
    }
    output.append(buffer, static_cast<std::size_t>(n));
    if (output.size() > 2 * kProbeOutputKeep) output.erase(0, output.size() - kProbeOutputKeep);
  }

  auto status = child->wait();
  if (!status || !status->success()) {
    child->kill_group();
    return std::nullopt;
  }
  return last_non_empty_line(base::to_valid_utf8(output));
}

}  // namespace nuvex::subprocess
