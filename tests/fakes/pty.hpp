#pragma once

// A child program on a pseudo-terminal of its own, for tests of terminal
// input and drawing: the child is a session leader with the pty's slave as
// its controlling terminal and standard input, output and error. The test
// writes keys to the master side, reads what the child draws with a
// deadline, resizes the window and waits for the child to end.
//
// Threading: one test thread drives a PtyProcess. Deadlines only guard
// against hangs; nothing here measures time.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace nuvex::fakes {

class PtyProcess {
 public:
  using Ms = std::chrono::milliseconds;

  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::uint16_t columns = 80;
    std::uint16_t rows = 24;
    // Set in the child's environment on top of this process's own (TERM is
    // "xterm-256color" unless given here).
    std::vector<std::pair<std::string, std::string>> env{};
    std::vector<std::string> env_remove{};
  };

  explicit PtyProcess(const Options& options) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) fail("posix_openpt");
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) fail("ptsname_r");
    set_size(options.columns, options.rows);

    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls are made.
    std::vector<std::string> env_strings;
    auto removed = [&](std::string_view entry) {
      auto eq = entry.find('=');
      std::string_view key = entry.substr(0, eq);
      if (key == "TERM") return true;
      for (const auto& r : options.env_remove)
        if (key == r) return true;
      for (const auto& [k, v] : options.env)
        if (key == k) return true;
      return false;
    };
    for (char** e = environ; *e; ++e)
      if (!removed(*e)) env_strings.emplace_back(*e);
    bool has_term = false;
    for (const auto& [k, v] : options.env) {
      env_strings.push_back(k + "=" + v);
      has_term |= k == "TERM";
    }
    if (!has_term) env_strings.emplace_back("TERM=xterm-256color");
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGWINCH, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
      ::setsid();
      int slave = ::open(name, O_RDWR);
      if (slave < 0) ::_exit(126);
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      if (slave > 2) ::close(slave);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    int flags = ::fcntl(master_, F_GETFL);
    ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
  }

  ~PtyProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
    }
    if (master_ >= 0) ::close(master_);
  }

  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return pid_; }
  int master_fd() const { return master_; }

  // Sends bytes as if typed.
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(master_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd p{master_, POLLOUT, 0};
          ::poll(&p, 1, 100);
          continue;
        }
        fail("write to pty");
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until `needle` shows up after the read position, then moves the
  // position past it. False when the deadline passes or the child closes
  // the terminal first.
  bool expect(std::string_view needle, Ms deadline = Ms(10000)) {
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      auto at = output_.find(needle, position_);
      if (at != std::string::npos) {
        position_ = at + needle.size();
        return true;
      }
      auto left = std::chrono::duration_cast<Ms>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) return false;
    }
  }

  // Everything the child has drawn so far, and the part after the read
  // position.
  const std::string& output() const { return output_; }
  std::string_view unread() const { return std::string_view(output_).substr(position_); }
  // Reads whatever arrives within `quiet` (for checks that something is
  // *not* drawn, after a marker that is).
  void read_for(Ms quiet) {
    auto until = std::chrono::steady_clock::now() + quiet;
    for (;;) {
      auto left = std::chrono::duration_cast<Ms>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) return;
    }
  }

  // New window size; the kernel signals SIGWINCH to the foreground group
  // when the size changes, and the child's group gets one more explicitly.
  void resize(std::uint16_t columns, std::uint16_t rows) {
    set_size(columns, rows);
    ::kill(-pid_, SIGWINCH);
  }

  // The terminal's current mode as the child set it.
  termios mode() const {
    termios t{};
    if (::tcgetattr(master_, &t) != 0) fail("tcgetattr");
    return t;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // Waits for the child to end, reading its output meanwhile. The raw wait
  // status, or none when the deadline passed.
  std::optional<int> wait(Ms deadline = Ms(10000)) {
    if (status_) return status_;
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        // What the child wrote before it ended is still in the pty; once
        // it is read, the closed slave makes the read fail at once.
        while (read_some(Ms(1000))) {}
        return status_;
      }
      auto left = std::chrono::duration_cast<Ms>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (!read_some(std::min(left, Ms(20)))) {
        struct timespec ts {
          0, 10'000'000
        };
        ::nanosleep(&ts, nullptr);
      }
    }
  }

  // The exit code of a child that exited normally, else -1.
  static int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  static int term_signal(int status) { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

 private:
  [[noreturn]] static void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  }

  void set_size(std::uint16_t columns, std::uint16_t rows) {
    winsize ws{};
    ws.ws_col = columns;
    ws.ws_row = rows;
    if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) fail("TIOCSWINSZ");
  }

  // Reads what arrives within `wait`; false on timeout or end of output.
  bool read_some(Ms wait) {
    pollfd p{master_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO: every slave descriptor is closed
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_;
  std::size_t position_ = 0;
};

}  // namespace nuvex::fakes
