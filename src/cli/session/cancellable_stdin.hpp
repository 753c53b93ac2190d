#pragma once

// Standard input for prompts that a cancellation must be able to end: the
// descriptor is switched to non-blocking mode and waited on in polls of 50 ms,
// so that a cancelled token (Ctrl-C during a reply) ends a pending read
// instead of leaving it blocked until the next line.
//
// The file-status flags of standard input are shared with every process on
// the same open file description (the user's shell among them), so the
// reader restores them when it goes away, whatever ended the read.
//
// Threading: one reader at a time per process; a second one waits for the
// first to be dropped.

#include <unistd.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/error.hpp"

namespace nuvex::cli::cancellable_stdin {

class Input {
 public:
  // Takes the input lock, saves the descriptor's flags and adds O_NONBLOCK.
  // When either step fails the lock is released and the OS error returned.
  static base::Result<Input> open(base::CancellationToken token, int fd = STDIN_FILENO);

  Input(Input&& other) noexcept;
  Input& operator=(Input&&) = delete;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  // Restores the saved flags, then releases the lock.
  ~Input();

  // The buffered bytes, reading more when none are left: empty at end of
  // input; an interrupted error (see `is_interrupted`) once the token is
  // cancelled; any other read error as the OS reports it.
  base::Result<std::string_view> fill_buf();
  // Marks `count` buffered bytes as used.
  void consume(std::size_t count);
  // Reads up to and including the next line feed. At end of input the bytes
  // before it come back without one (empty when there were none).
  base::Result<std::string> read_line();
  // As above, but stops after `limit` bytes when no line feed came by then,
  // leaving the rest buffered: a reader that passes its cap plus one learns
  // that a line is too long without holding all of it.
  base::Result<std::string> read_line(std::size_t limit);

  // The token later reads stop on, in place of the one given to `open`: for
  // a reader that bounds each read by a deadline of its own
  // (`child_with_deadline`) without losing the bytes already buffered.
  void set_token(base::CancellationToken token) { token_ = std::move(token); }

 private:
  Input(std::unique_lock<std::mutex> lock, base::CancellationToken token, int fd, int saved_flags);

  std::unique_lock<std::mutex> lock_;
  base::CancellationToken token_;
  int fd_ = STDIN_FILENO;
  std::optional<int> saved_flags_;
  std::string buffer_;
  std::size_t position_ = 0;
};

// Whether `error` is a read that ended because the token was cancelled.
bool is_interrupted(const base::Error& error);

}  // namespace nuvex::cli::cancellable_stdin
