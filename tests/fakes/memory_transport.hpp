#pragma once

// Two message transports joined by in-memory pipes, one per direction: what
// one end sends the other receives. A test plays one side with a real peer
// and, for misbehaving peers, the other with raw lines.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"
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

// The raw side of a connection: reads the messages the peer under test sent
// and writes lines as a misbehaving peer would.
struct RawEnd {
  std::unique_ptr<jsonrpc::Transport> t;

  // The next message's text; empty at the end of the stream.
  std::string next_text() {
    auto m = t->receive();
    EXPECT_TRUE(m.has_value() && m->has_value()) << "expected a message";
    return m && *m ? std::get<std::string>(std::move(**m)) : std::string();
  }
  base::Json next() {
    auto parsed = base::parse_json(next_text());
    EXPECT_TRUE(parsed.has_value());
    return parsed ? std::move(*parsed) : base::Json();
  }
  void send(std::string_view line) { EXPECT_TRUE(t->send(line).has_value()); }
  void send_json(const base::Json& message) { send(base::to_compact(message)); }
};

}  // namespace nuvex::fakes
