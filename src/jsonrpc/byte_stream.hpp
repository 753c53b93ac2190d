#pragma once

// The byte streams a message connection runs over: pipes to a child, a
// socket, or the in-memory pipe of an in-process server. Each end is used by
// one thread at a time, except `interrupt`/`close`, which any thread may call
// to wake a blocked reader or writer.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"

namespace nuvex::jsonrpc {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Blocks until at least one byte is there; returns how many were read, 0 at
  // the end of the stream (also after `interrupt`).
  virtual base::Result<std::size_t> read(std::span<char> buffer) = 0;
  // Makes the current and every later `read` return 0.
  virtual void interrupt() = 0;
};

// The typed cause of a write given up on cancellation. After a partial
// write the stream holds a cut message and is of no further use.
struct WriteCancelled {
  bool partial = false;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Blocks until every byte is written (or the other end is gone). When
  // `token` fires first the error carries `WriteCancelled`, which says
  // whether part of the bytes had already gone out.
  virtual base::Result<void> write_all(std::string_view bytes, const base::CancellationToken& token = {}) = 0;
  // Closes the stream: the reader at the other end sees its end, a blocked
  // `write_all` fails, and so does every later one.
  virtual void close() = 0;
};

// Reads a descriptor (a pipe or socket). When `ends_with` is given (a pidfd),
// the stream also ends once that descriptor is readable and `fd` holds
// nothing more right now: a child that exited ends its connection even while
// a descendant keeps the pipe open.
std::unique_ptr<ByteReader> fd_reader(base::Fd fd, base::Fd ends_with = {});
// Borrowing form of `ends_with`: the descriptor must outlive the reader.
std::unique_ptr<ByteReader> fd_reader_until(base::Fd fd, int ends_with);
std::unique_ptr<ByteWriter> fd_writer(base::Fd fd);

struct MemoryPipe {
  std::unique_ptr<ByteReader> reader;
  std::unique_ptr<ByteWriter> writer;
};
// One direction of an in-memory pipe holding at most `capacity` unread bytes;
// a writer with more waits for the reader. Dropping the writer ends the
// stream for the reader; dropping the reader makes writes fail.
MemoryPipe memory_pipe(std::size_t capacity = 64 * 1024);

}  // namespace nuvex::jsonrpc
