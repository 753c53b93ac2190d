#include "mcp_servers/subprocess/login_path.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/child.hpp"
#include "base/deadline.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"

namespace nuvex::mcp_servers::subprocess {

namespace {

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> last_non_blank_line(std::string_view output) {
  const std::string text = base::to_valid_utf8(output);
  std::string_view rest = text;
  std::optional<std::string> last;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim_white_space(line);
    if (!line.empty()) last = std::string(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return last;
}

// Everything the child writes until it closes its output; false when the
// deadline came first.
bool read_until_closed(int fd, base::Deadline deadline, std::string& out) {
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000 * 60)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string login_shell() {
  if (auto shell = base::env_utf8("SHELL"); shell && is_regular_file(*shell)) return *shell;
  if (is_regular_file("/bin/bash")) return "/bin/bash";
  return "sh";
}

std::optional<std::string> probe_login_path(const std::string& shell, std::chrono::milliseconds timeout) {
  const base::Deadline deadline = base::deadline_after(timeout);
  // A session of its own: an interactive shell finds no terminal to take
  // from this program.
  auto child = base::Child::spawn({.program = shell,
                                   .args = {"-l", "-i", "-c", "echo $PATH"},
                                   .stdin_io = base::ChildStdio::Null,
                                   .stdout_io = base::ChildStdio::Pipe,
                                   .stderr_io = base::ChildStdio::Null,
                                   .new_session = true});
  if (!child) return std::nullopt;
  std::string output;
  const base::Fd out = child->take_stdout();
  const bool closed = read_until_closed(out.get(), deadline, output);
  base::Expected<base::ExitStatus, base::WaitError> status = std::unexpected(base::WaitError::TimedOut);
  if (closed) status = child->wait({}, deadline);
  if (!status) {
    // Nothing the profile started may linger either.
    child->kill_group();
    (void)child->wait();
    return std::nullopt;
  }
  if (!status->success()) return std::nullopt;
  return last_non_blank_line(output);
}

std::optional<std::string> resolve_login_shell_path() { return probe_login_path(login_shell(), kProbeTimeout); }

const std::optional<std::string>& user_login_path() {
  static const std::optional<std::string> path = resolve_login_shell_path();
  return path;
}

std::string merge_paths(const std::optional<std::string>& process_path, std::string_view login_path) {
  if (!process_path || process_path->empty()) return std::string(login_path);
  std::string merged = *process_path;
  std::set<std::string_view, std::less<>> seen;
  std::string_view rest = *process_path;
  for (;;) {
    const auto colon = rest.find(':');
    seen.insert(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  rest = login_path;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (seen.insert(entry).second) {
      merged += ':';
      merged += entry;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return merged;
}

std::optional<std::string> merged_path() {
  const auto& login = user_login_path();
  if (!login) return std::nullopt;
  return merge_paths(base::env_utf8("PATH"), *login);
}

}  // namespace nuvex::mcp_servers::subprocess
