#include "platform/browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/quote.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace nuvex::platform {
namespace {

std::mutex g_opener_mutex;
BrowserOpener g_opener;

std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find_first_of(separators, start);
    const auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Resolved before forking: the child may only make async-signal-safe calls.
std::optional<std::string> find_executable(const std::string& name) {
  if (name.find('/') != std::string::npos) return is_executable_file(name) ? std::optional(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const auto end = dirs.find(':', start);
    std::string dir(dirs.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

void write_errno_and_exit(int fd, int code) {
  const int err = errno;
  [[maybe_unused]] auto n = ::write(fd, &err, sizeof err);
  ::_exit(code);
}

// Forks twice so that the opener is nobody's child here: nothing has to reap
// it, however long the browser runs. A close-on-exec pipe tells whether the
// exec happened: it reaches end-of-file at the exec, or carries the errno.
base::Result<void> spawn_detached(const std::vector<std::string>& argv) {
  const auto exe = find_executable(argv.front());
  if (!exe) return base::fail(fmt::format("cannot run {}: not found", argv.front()));
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return base::fail(fmt::format("cannot run {}: {}", argv.front(), std::strerror(errno)));
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) write_errno_and_exit(pipe_fds[1], 1);
    if (grandchild > 0) ::_exit(0);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    // Only the report pipe survives, at fd 3; whatever else this process
    // holds (sockets, files) stays out of the browser.
    int report = pipe_fds[1];
    if (report != 3 && ::dup3(report, 3, O_CLOEXEC) == 3) report = 3;
    ::closefrom(report + 1);
    // Ignored signals and the blocked mask survive exec; a browser must not
    // start with SIGPIPE ignored because this process ignores it.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(exe->c_str(), cargv.data());
    write_errno_and_exit(report, 127);
  }
  const int fork_errno = errno;
  ::close(pipe_fds[1]);
  if (devnull >= 0) ::close(devnull);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return base::fail(fmt::format("cannot run {}: {}", argv.front(), std::strerror(fork_errno)));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t n = 0;
  do {
    n = ::read(pipe_fds[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno))
    return base::fail(fmt::format("cannot run {}: {}", argv.front(), std::strerror(child_errno)));
  return {};
}

base::Result<void> open_with_system(std::string_view url) {
  std::optional<base::Error> last;
  for (const auto& argv : browser_commands(url)) {
    auto started = spawn_detached(argv);
    if (started) return {};
    last = std::move(started).error();
  }
  return std::unexpected(std::move(*last));
}

}  // namespace

std::vector<std::vector<std::string>> browser_commands(std::string_view url) {
  std::vector<std::vector<std::string>> commands;
  const char* browser = std::getenv("BROWSER");
  for (const auto entry : split(browser ? browser : "", ":")) {
    const auto words = split(entry, " \t");
    if (words.empty()) continue;
    std::vector<std::string> argv;
    bool placed = false;
    for (const auto word : words) {
      std::string arg(word);
      for (auto at = arg.find("%s"); at != std::string::npos; at = arg.find("%s", at + url.size())) {
        arg.replace(at, 2, url);
        placed = true;
      }
      argv.push_back(std::move(arg));
    }
    if (!placed) argv.emplace_back(url);
    commands.push_back(std::move(argv));
  }
  if (commands.empty()) commands.push_back({"xdg-open", std::string(url)});
  return commands;
}

base::Result<void> open_browser(std::string_view url) {
  // Whoever asks, only a web page is opened: another scheme hands the text
  // to whatever program claims it (a file manager, a desktop entry).
  if (!is_web_url(url)) return base::fail(fmt::format("not an http or https address: {}", base::debug_quoted(url)));
  BrowserOpener opener;
  {
    std::lock_guard lock(g_opener_mutex);
    opener = g_opener;
  }
  return opener ? opener(url) : open_with_system(url);
}

bool is_web_url(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (scheme == "http" || scheme == "https") && url.size() > colon + 3 && url[colon + 3] != '/';
}

void set_browser_opener(BrowserOpener opener) {
  std::lock_guard lock(g_opener_mutex);
  g_opener = std::move(opener);
}

}  // namespace nuvex::platform
