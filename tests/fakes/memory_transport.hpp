#pragma once

// Two message transports joined by in-memory pipes, one per direction: what
// one end sends the other receives. A test plays one side with a real peer
// and, for misbehaving peers, the other with raw lines.

#include <cstddef>
#include <memory>

#include "jsonrpc/byte_stream.hpp"
#include "jsonrpc/transport.hpp"

namespace nuvex::fakes {

struct TransportPair {
  std::unique_ptr<jsonrpc::Transport> a;
  std::unique_ptr<jsonrpc::Transport> b;
};

inline TransportPair connected_transports(std::size_t capacity = 64 * 1024) {
  auto a_to_b = jsonrpc::memory_pipe(capacity);
  auto b_to_a = jsonrpc::memory_pipe(capacity);
  return TransportPair{jsonrpc::line_transport(std::move(b_to_a.reader), std::move(a_to_b.writer)),
                       jsonrpc::line_transport(std::move(a_to_b.reader), std::move(b_to_a.writer))};
}

}  // namespace nuvex::fakes
