#pragma once

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// A one-line spinner on standard error with a message, animated by its own
// tick thread every 100 ms. The line is cut to the window's width, read at
// every frame, so it never wraps and each erase takes all of it. When the
// descriptor is not a terminal it draws nothing at all (and starts no
// thread).
//
// Threading: `start`, `set_message` and `stop` may be called from any
// thread; the tick thread only draws. Destroying a running spinner stops it
// and joins the thread; the line it drew is cleared.
namespace nuvex::term {

class Spinner {
 public:
  explicit Spinner(int fd = STDERR_FILENO);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Starts with `message`; a running spinner only takes the new message.
  void start(std::string message);
  void set_message(std::string message);
  // Stops and clears the line; does nothing when not running.
  void stop();
  bool running() const;

 private:
  void run(unsigned generation);
  void draw_locked();

  const int fd_;
  const bool draws_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string message_;
  bool running_ = false;
  unsigned frame_ = 0;
  unsigned generation_ = 0;
  std::thread thread_;
};

}  // namespace nuvex::term
