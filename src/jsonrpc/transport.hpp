#pragma once

// A connection that carries whole JSON-RPC message texts.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/json.hpp"
#include "jsonrpc/byte_stream.hpp"

namespace nuvex::jsonrpc {

inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;

// The failure of one request that the transport learnt of after `send`
// returned (a reply stream that ended before its answer, a reply cut
// mid-way). The request fails with a Send error carrying `error`; the
// connection goes on.
struct RequestFailure {
  base::Json id;
  base::Error error;
};

// What `receive` hands over: a message text (without framing) or the
// failure of one request.
using Received = std::variant<std::string, RequestFailure>;

class Transport {
 public:
  virtual ~Transport() = default;
  // Called from one reader thread. The next message or request failure;
  // none at the end of the stream or after `close`; an error when the stream
  // broke or a message was over the size limit (the connection is then
  // over).
  virtual base::Result<std::optional<Received>> receive() = 0;
  // Thread-safe; messages are written whole, one after another. `token`
  // gives up waiting (for room, or for another sender): before any byte of
  // the message went out nothing is lost; after, the connection is closed,
  // as a cut message would garble everything behind it. Either way the
  // error carries `WriteCancelled`.
  virtual base::Result<void> send(std::string_view message, const base::CancellationToken& token = {}) = 0;
  // Ends both directions; wakes a blocked `receive`. Any thread, any time.
  virtual void close() = 0;
};

// Newline-delimited JSON (the MCP stdio framing) over a byte-stream pair. A
// message longer than `max_message` bytes ends the connection with an error.
// Blank lines and a trailing "\r" are skipped.
std::unique_ptr<Transport> line_transport(std::unique_ptr<ByteReader> in, std::unique_ptr<ByteWriter> out,
                                          std::size_t max_message = kMaxMessageBytes);

}  // namespace nuvex::jsonrpc
