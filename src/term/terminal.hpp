#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

// The terminal device: raw mode that is always put back, the window size,
// and the wake-up descriptor that SIGWINCH and SIGCONT write to.
//
// Threading: raw mode is process-wide state (a terminal has one mode), so
// one `RawMode` is active at a time; a second one entered while the first is
// alive does nothing and gives nothing back. Enter and drop it on the thread
// that reads the keys. `terminal_size` and `write_all` may be called from any
// thread. The signal handlers only restore or re-apply the saved terminal
// modes and write one byte to a pipe; everything else happens in the reader.
namespace nuvex::term {

struct TerminalSize {
  std::uint16_t columns = 80;
  std::uint16_t rows = 24;
};

// The window size of the terminal on `fd`, or 80x24 when it has none (not a
// terminal, or a terminal that reports zero).
TerminalSize terminal_size(int fd);

bool is_terminal(int fd);

// Writes all of `bytes` to `fd`, retrying after EINTR and short writes.
base::Result<void> write_all(int fd, std::string_view bytes);

// Raw mode on the terminal `input_fd` for the life of the object: no echo, no
// line buffering, no signals from Ctrl-C/Ctrl-Z, 8-bit input. Bracketed paste
// is switched on through `output_fd` (when it is a terminal) and off again.
//
// The saved mode is put back when the object goes, at exit, and on SIGINT,
// SIGTERM, SIGHUP and SIGTSTP: the handler restores the terminal, lets the
// signal take the action it had before (ending or stopping the process, or
// the program's own handler), and when the process is still running
// afterwards (continued after a stop, or the signal was handled) it applies
// raw mode again and asks the reader for a full repaint through the wake-up
// descriptor. The actions of those four signals are put back as they were
// when raw mode ends, so a program changes them only while it is off.
class RawMode {
 public:
  static base::Result<RawMode> enter(int input_fd, int output_fd);

  RawMode(RawMode&& other) noexcept : owns_(other.owns_) { other.owns_ = false; }
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode();

  // Whether raw mode is on in this process now.
  static bool active();

 private:
  explicit RawMode(bool owns) : owns_(owns) {}
  bool owns_ = false;
};

// While a reply runs: keys typed on the terminal `fd` are not echoed into
// the output, and they are kept for the next line read instead of being
// lost. The line discipline and its signals stay (Ctrl-C still sends
// SIGINT); echo is off and a carriage return stays one, so that what was
// typed reads back as typed. When the object goes, the keys typed ahead are
// held (`hold_typed_ahead`) and the user's mode is put back; it is put back
// at exit and on SIGINT, SIGTERM, SIGHUP and SIGTSTP too, as with raw mode,
// and applied again when the process goes on.
//
// Entering does nothing (and gives an object that does nothing) when `fd`
// is not a terminal or raw or silent mode is already on. A `RawMode` entered
// while silent mode is on (a question asked during the reply) saves the
// silent mode and puts it back when it ends. Enter and drop it on one thread.
class SilentInput {
 public:
  static SilentInput enter(int fd);

  SilentInput() = default;
  SilentInput(SilentInput&& other) noexcept : owns_(other.owns_) { other.owns_ = false; }
  SilentInput& operator=(SilentInput&&) = delete;
  SilentInput(const SilentInput&) = delete;
  SilentInput& operator=(const SilentInput&) = delete;
  ~SilentInput();

  static bool active();

  // The user's own mode (echo on) for the life of the object, for an answer
  // read line by line during a reply; silent mode comes back after it.
  class Pause {
   public:
    Pause();
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    bool paused_ = false;
  };

 private:
  bool owns_ = false;
};

// Reads, without waiting, what was typed ahead on the terminal `fd` (a line
// not yet ended included) and keeps it, escape keys dropped, for the next
// line editor read. Called before a question, so that keys typed before it
// was shown cannot answer it, and when a reply ends.
void hold_typed_ahead(int fd);
// The held keys, once; empty when none are held.
std::string take_held_input();
// `bytes` without the keys that begin with ESC: CSI and SS3 sequences go
// whole, a lone Escape goes and the key typed after it stays.
std::string without_escape_keys(std::string_view bytes);

// What the wake-up descriptor reported since the last `take_wakeups`.
struct Wakeups {
  bool resized = false;    // SIGWINCH
  bool continued = false;  // raw mode was re-applied after a stop or a signal
};

// The read end of the process-wide wake-up pipe, readable after SIGWINCH or
// after raw mode was re-applied by a signal path. Installs the SIGWINCH
// handler on first use (a handler the program had before is still called).
// One component reads input at a time, so one reader drains it.
int wakeup_fd();
// Drains the wake-up pipe and says what happened.
Wakeups take_wakeups();

}  // namespace nuvex::term
