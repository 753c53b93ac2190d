#pragma once

// A WebSocket client ("ws" and "wss") for long-lived connections to a
// service. A thread of the client's own does the network work: it reads
// frames as they come and keeps the text and binary messages in an
// in-memory queue, so a `receive` that gives up (cancelled, past its
// deadline) loses nothing. The queue is bounded (a few MiB, some dozens of
// messages): when it is full the thread stops reading until a receiver
// takes a message, and the peer waits. Pings are answered there too; a peer
// quiet for 5 s is pinged, and one that answers nothing for 5 s more (a
// closing handshake after a protocol error included) ends the connection
// with a read error. Beast and Asio stay inside the source file.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/channel.hpp"
#include "base/deadline.hpp"
#include "base/error.hpp"
#include "net/http_client.hpp"

namespace nuvex::net {

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

// What a receive got: a message, nothing once the peer closed or the stream
// ended, or the read's error.
using WebSocketReceived = base::Result<std::optional<WebSocketMessage>>;

// A checked handshake target: a "ws" or "wss" URL and the upgrade's headers.
// Each header replaces an earlier one of the same name, the client's own
// defaults (User-Agent and the like) included.
class WebSocketRequest {
 public:
  // Fails on a URL that is not "ws"/"wss" with a host, and on a header name
  // that is not an HTTP token or a value holding a control character, before
  // anything touches the network. Header values never appear in the errors.
  static base::Result<WebSocketRequest> create(std::string_view url, const Headers& headers);

  const std::string& url() const { return url_; }
  bool tls() const { return tls_; }
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  // Path and query, as sent in the request line.
  const std::string& target() const { return target_; }
  const Headers& headers() const { return headers_; }

 private:
  WebSocketRequest() = default;
  std::string url_;
  bool tls_ = false;
  std::string host_;
  std::string port_;
  std::string target_;
  Headers headers_;
};

struct WebSocketClientOptions {
  // Bounds resolving, connecting, TLS and the handshake together. Past it
  // the error carries base::Elapsed.
  std::chrono::milliseconds connect_timeout{10'000};
  // A longer message fails the connection's reads instead of being buffered.
  std::size_t max_message_bytes = 16 * 1024 * 1024;
};

class WebSocketClient {
 public:
  // TCP_NODELAY is set; "wss" checks the server's certificate and name
  // against the system's trust store. Cancelling `token` gives up at once.
  static base::Result<std::unique_ptr<WebSocketClient>> connect(const WebSocketRequest& request,
                                                                const WebSocketClientOptions& options = {},
                                                                const base::CancellationToken& token = {});
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;
  // Drops the connection without a closing handshake.
  ~WebSocketClient();

  // One text frame. Writes go out in call order; past `deadline` the call
  // fails with base::Elapsed in its error while the write stays queued.
  base::Result<void> send_text(std::string text, base::Deadline deadline = {});
  // The oldest message not yet received. A read error or the end of the
  // stream is reported once it is reached, and again on every later call.
  WebSocketReceived receive(const base::CancellationToken& token = {}, base::Deadline deadline = {});
  // Nothing when no message (or end) has arrived yet.
  std::optional<WebSocketReceived> try_receive();
  // Notified whenever `try_receive` may have something new.
  void attach(std::shared_ptr<base::ChannelSignal> signal);
  // Sends a close frame after the writes already queued and waits for the
  // peer's close frame, at most until `deadline`.
  base::Result<void> close(base::Deadline deadline = {});

  struct Impl;

 private:
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvex::net
