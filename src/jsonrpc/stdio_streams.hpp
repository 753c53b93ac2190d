#pragma once

// The process's own standard input and output as a byte-stream pair, for a
// program that speaks a protocol on them.
//
// Both descriptors are switched to non-blocking mode so that a blocked read
// or write can be woken. Their file-status flags belong to open file
// descriptions that the parent process or the terminal shares (a shell left
// in non-blocking mode breaks), so the flags both had before are put back
// when the last of the two streams goes, at exit, and on SIGINT, SIGTERM,
// SIGHUP and SIGTSTP: the handler restores them, lets the signal take the
// action it had before (ending or stopping the process, or the program's
// own handler), and applies non-blocking mode again when the process goes
// on. The actions of those signals are put back when the streams go.
//
// One pair at a time per process; the streams own duplicates of the
// descriptors, so standard input and output stay open after them.

#include <unistd.h>

#include <memory>

#include "base/error.hpp"
#include "jsonrpc/byte_stream.hpp"

namespace nuvex::jsonrpc {

struct StdioStreams {
  std::unique_ptr<ByteReader> reader;
  std::unique_ptr<ByteWriter> writer;
};

// Fails while another pair is alive, or when a descriptor cannot be read or
// changed (nothing is left changed then).
base::Result<StdioStreams> stdio_streams(int in_fd = STDIN_FILENO, int out_fd = STDOUT_FILENO);

}  // namespace nuvex::jsonrpc
