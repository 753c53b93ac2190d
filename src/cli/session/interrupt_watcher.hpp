#pragma once

// Turns Ctrl-C during a reply into cancellation of the reply's token instead
// of the end of the process. The handler is installed only while a watcher
// lives; before and after, SIGINT keeps whatever action it had (at the
// prompt the line editor reads Ctrl-C as a key in raw mode anyway).
//
// Threading: construct and destroy on the thread that drives the reply. The
// signal handler only writes a byte to a pipe; a thread of the watcher's
// own reads it and cancels the token. One watcher at a time per process.

#include <thread>

#include "base/cancellation.hpp"

namespace nuvex::cli {

class InterruptWatcher {
 public:
  // Installs the handler; when it cannot be installed the watcher does
  // nothing (Ctrl-C then acts as before).
  explicit InterruptWatcher(base::CancellationToken token);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  bool installed() const { return installed_; }

 private:
  bool installed_ = false;
  int pipe_read_ = -1;
  int pipe_write_ = -1;
  std::thread thread_;
};

}  // namespace nuvex::cli
