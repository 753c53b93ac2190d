#include "term/terminal.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "base/restore_signals.hpp"

namespace nuvex::term {

namespace {

constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";

// Read by the signal handlers, so plain data: written only under `g_mutex`
// while `g_on` is 0, or by the handlers themselves.
volatile sig_atomic_t g_on = 0;
int g_in_fd = -1;
int g_out_fd = -1;  // -1 when the output is not a terminal
termios g_saved{};
termios g_raw{};

using base::kRestoreSignalCount;
using base::kRestoreSignals;
struct sigaction g_previous[kRestoreSignalCount];

// Silent mode (`SilentInput`), kept apart from raw mode because a raw mode
// may be entered while it is on: raw mode then saves the silent mode and
// puts it back, and only silent mode knows the user's own.
volatile sig_atomic_t g_silent_on = 0;
int g_silent_fd = -1;
termios g_silent_saved{};
termios g_silent_mode{};
struct sigaction g_silent_previous[kRestoreSignalCount];

std::mutex g_mutex;

std::mutex g_held_mutex;
std::string g_held;  // typed ahead, for the next line read

int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_resized = 0;
volatile sig_atomic_t g_continued = 0;
struct sigaction g_previous_winch;

void wake() {
  if (g_pipe[1] >= 0) {
    [[maybe_unused]] auto n = ::write(g_pipe[1], "w", 1);  // a full pipe already wakes the reader
  }
}

// Async-signal-safe: tcsetattr and write only. Raw mode first: what it
// saved may be the silent mode, which in turn saved the user's.
void restore_terminal() {
  if (g_on) {
    if (g_out_fd >= 0) {
      [[maybe_unused]] auto n = ::write(g_out_fd, kPasteOff.data(), kPasteOff.size());
    }
    ::tcsetattr(g_in_fd, TCSADRAIN, &g_saved);
  }
  if (g_silent_on) ::tcsetattr(g_silent_fd, TCSADRAIN, &g_silent_saved);
}

void reapply_raw() {
  ::tcsetattr(g_in_fd, TCSADRAIN, &g_raw);
  if (g_out_fd >= 0) {
    [[maybe_unused]] auto n = ::write(g_out_fd, kPasteOn.data(), kPasteOn.size());
  }
}

void on_restore_signal(int sig) {
  int saved_errno = errno;
  bool was_on = g_on;
  restore_terminal();
  base::reraise_under(sig, g_previous[base::restore_signal_index(sig)]);
  if (was_on && g_on) {
    reapply_raw();
    g_continued = 1;
    wake();
  }
  errno = saved_errno;
}

// The same for silent mode, with its own record of the actions before it.
// Inside a raw mode's handler this runs from that handler's `raise`, and
// re-applies its own mode before the raw one is applied again.
void on_silent_signal(int sig) {
  int saved_errno = errno;
  bool was_on = g_silent_on;
  restore_terminal();
  base::reraise_under(sig, g_silent_previous[base::restore_signal_index(sig)]);
  if (was_on && g_silent_on) ::tcsetattr(g_silent_fd, TCSADRAIN, &g_silent_mode);
  errno = saved_errno;
}

void on_winch(int sig, siginfo_t* info, void* context) {
  int saved_errno = errno;
  g_resized = 1;
  wake();
  if (g_previous_winch.sa_flags & SA_SIGINFO) {
    if (g_previous_winch.sa_sigaction) g_previous_winch.sa_sigaction(sig, info, context);
  } else if (g_previous_winch.sa_handler != SIG_DFL && g_previous_winch.sa_handler != SIG_IGN) {
    g_previous_winch.sa_handler(sig);
  }
  errno = saved_errno;
}

void restore_at_exit() {
  std::lock_guard lock(g_mutex);
  restore_terminal();
  g_on = 0;
  g_silent_on = 0;
}

void install_handlers(void (*handler)(int), struct sigaction* previous) {
  for (std::size_t i = 0; i < kRestoreSignalCount; ++i) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(kRestoreSignals[i], &sa, &previous[i]);
  }
}

void put_back_handlers(const struct sigaction* previous) {
  for (std::size_t i = 0; i < kRestoreSignalCount; ++i) ::sigaction(kRestoreSignals[i], &previous[i], nullptr);
}

void set_up_wakeups() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
      g_pipe[0] = g_pipe[1] = -1;
      return;
    }
    struct sigaction sa {};
    sa.sa_sigaction = on_winch;
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGWINCH, &sa, &g_previous_winch);
  });
}

std::string os_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

TerminalSize terminal_size(int fd) {
  winsize ws{};
  TerminalSize size;
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0) {
    if (ws.ws_col > 0) size.columns = ws.ws_col;
    if (ws.ws_row > 0) size.rows = ws.ws_row;
  }
  return size;
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

base::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(os_error("Failed to write to the terminal"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<RawMode> RawMode::enter(int input_fd, int output_fd) {
  std::lock_guard lock(g_mutex);
  if (g_on) return RawMode(false);
  termios saved{};
  if (::tcgetattr(input_fd, &saved) != 0) return base::fail(os_error("Failed to read the terminal mode"));
  termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_cflag |= CS8;
  // Output processing stays on, so that lines other threads print still
  // start at the left edge.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  static std::once_flag at_exit_once;
  std::call_once(at_exit_once, [] { std::atexit(restore_at_exit); });
  set_up_wakeups();

  g_in_fd = input_fd;
  g_out_fd = is_terminal(output_fd) ? output_fd : -1;
  g_saved = saved;
  g_raw = raw;
  install_handlers(on_restore_signal, g_previous);
  g_on = 1;
  // TCSADRAIN, not TCSAFLUSH: keys typed ahead belong to this read.
  if (::tcsetattr(input_fd, TCSADRAIN, &raw) != 0) {
    auto error = os_error("Failed to set raw mode");
    g_on = 0;
    put_back_handlers(g_previous);
    return base::fail(error);
  }
  if (g_out_fd >= 0) (void)write_all(g_out_fd, kPasteOn);
  return RawMode(true);
}

RawMode::~RawMode() {
  if (!owns_) return;
  std::lock_guard lock(g_mutex);
  if (g_out_fd >= 0) (void)write_all(g_out_fd, kPasteOff);
  ::tcsetattr(g_in_fd, TCSADRAIN, &g_saved);
  g_on = 0;
  put_back_handlers(g_previous);
}

bool RawMode::active() { return g_on != 0; }

SilentInput SilentInput::enter(int fd) {
  std::lock_guard lock(g_mutex);
  if (g_on || g_silent_on || !is_terminal(fd)) return SilentInput();
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return SilentInput();
  termios silent = saved;
  silent.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  // Enter stays a carriage return, so the held keys read as typed.
  silent.c_iflag &= ~static_cast<tcflag_t>(ICRNL);

  static std::once_flag at_exit_once;
  std::call_once(at_exit_once, [] { std::atexit(restore_at_exit); });
  g_silent_fd = fd;
  g_silent_saved = saved;
  g_silent_mode = silent;
  install_handlers(on_silent_signal, g_silent_previous);
  g_silent_on = 1;
  if (::tcsetattr(fd, TCSADRAIN, &silent) != 0) {
    g_silent_on = 0;
    put_back_handlers(g_silent_previous);
    return SilentInput();
  }
  SilentInput entered;
  entered.owns_ = true;
  return entered;
}

SilentInput::~SilentInput() {
  if (!owns_) return;
  hold_typed_ahead(g_silent_fd);
  std::lock_guard lock(g_mutex);
  ::tcsetattr(g_silent_fd, TCSADRAIN, &g_silent_saved);
  g_silent_on = 0;
  put_back_handlers(g_silent_previous);
}

bool SilentInput::active() { return g_silent_on != 0; }

SilentInput::Pause::Pause() {
  std::lock_guard lock(g_mutex);
  if (!g_silent_on || g_on) return;
  paused_ = ::tcsetattr(g_silent_fd, TCSADRAIN, &g_silent_saved) == 0;
}

SilentInput::Pause::~Pause() {
  std::lock_guard lock(g_mutex);
  if (paused_ && g_silent_on) ::tcsetattr(g_silent_fd, TCSADRAIN, &g_silent_mode);
}

std::string without_escape_keys(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] != '\x1b') {
      out += bytes[i++];
      continue;
    }
    if (i + 1 < bytes.size() && bytes[i + 1] == '[') {
      // A CSI key (arrows, function keys): parameters and intermediates,
      // then one final byte; a sequence cut short goes too.
      std::size_t j = i + 2;
      while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) >= 0x20 &&
             static_cast<unsigned char>(bytes[j]) <= 0x3f)
        ++j;
      if (j < bytes.size() && static_cast<unsigned char>(bytes[j]) >= 0x40 &&
          static_cast<unsigned char>(bytes[j]) <= 0x7e)
        ++j;
      i = j;
    } else if (i + 1 < bytes.size() && bytes[i + 1] == 'O') {
      i = std::min(bytes.size(), i + 3);  // an SS3 key
    } else {
      ++i;  // Escape alone: the key typed after it stays
    }
  }
  return out;
}

void hold_typed_ahead(int fd) {
  if (!is_terminal(fd)) return;
  termios current{};
  if (::tcgetattr(fd, &current) != 0) return;
  // Without canonical mode a line still being typed is readable too.
  termios peek = current;
  peek.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  peek.c_cc[VMIN] = 0;
  peek.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &peek) != 0) return;
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::tcsetattr(fd, TCSANOW, &current);
  if (bytes.empty()) return;
  std::lock_guard lock(g_held_mutex);
  g_held += without_escape_keys(bytes);
}

std::string take_held_input() {
  std::lock_guard lock(g_held_mutex);
  return std::exchange(g_held, std::string());
}

int wakeup_fd() {
  set_up_wakeups();
  return g_pipe[0];
}

Wakeups take_wakeups() {
  set_up_wakeups();
  char buf[64];
  if (g_pipe[0] >= 0)
    while (::read(g_pipe[0], buf, sizeof buf) > 0) {}
  Wakeups w;
  if (g_resized) {
    g_resized = 0;
    w.resized = true;
  }
  if (g_continued) {
    g_continued = 0;
    w.continued = true;
  }
  return w;
}

}  // namespace nuvex::term
