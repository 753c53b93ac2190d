#pragma once

// SIGINT and SIGTERM cancel a token while a SignalCancel lives, for commands
// that run until the user (or another process) tells them to end and must
// wind down in order rather than die; `base::next_interrupt_token`'s token
// is cancelled too. The signal received is in `received` once the guard is
// gone (0 for none). The handler only writes the signal number to a pipe; a
// thread of the guard's own reads it and cancels.
//
// One guard at a time per process; a second one installs nothing.

#include <atomic>
#include <csignal>
#include <thread>

#include "base/cancellation.hpp"

namespace nuvex::cli {

class SignalCancel {
 public:
  SignalCancel(base::CancellationToken token, std::atomic<int>& received);
  ~SignalCancel();
  SignalCancel(const SignalCancel&) = delete;
  SignalCancel& operator=(const SignalCancel&) = delete;

  // False when the pipe or the handlers could not be set up (or another
  // guard lives): the signals then act as before.
  bool installed() const { return installed_; }

 private:
  static void on_signal(int sig);

  bool installed_ = false;
  int read_fd_ = -1;
  int write_fd_ = -1;
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
  std::atomic<int>& received_;
  std::thread thread_;
};

}  // namespace nuvex::cli
