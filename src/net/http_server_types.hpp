#pragma once

// What a handler of the HTTP server (http_server.hpp) meets: the request, the
// response and the responder that answers it, event streams and WebSockets,
// and the routes and options a server starts with.
//
// Handlers and filters run on the server's threads and must not block: a
// request that cannot be answered at once keeps its `Responder` and is
// answered later from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "net/http_client.hpp"

namespace nuvex::net {

struct ServerRequest {
  std::string method;  // as sent; HEAD stays HEAD although GET routes serve it
  std::string target;  // path and query as sent
  std::string path;    // the target without its query
  std::string query;   // after the first '?', empty when there is none
  Headers headers{};
  std::string body{};
  std::string peer_address{};  // numeric, IPv6 without brackets
  std::uint16_t peer_port = 0;
  bool secure = false;  // arrived over TLS

  // The first field of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  // Replaces every field of that name (any case) with one field.
  void set_header(std::string_view name, std::string value);
};

namespace detail {
struct EventStreamState;
struct WebSocketState;
struct ResponderState;
struct ResponseEdit;
}  // namespace detail

// The open body of an event-stream response. The handler keeps it and feeds
// it from any thread; what it is given before the response head went out
// waits. It ends when its holder closes it, when the client goes away or
// takes nothing for 30 s while bytes wait for it, or when the server stops.
class EventStream {
 public:
  static std::shared_ptr<EventStream> create();

  // One event: every line of `data` as a "data:" field. Waits while 16 MiB
  // wait for the client, as a blocking write would; so never on a server
  // thread. False once closed, or when `token` fired first (nothing of the
  // event is queued then).
  bool send_event(std::string_view data, const base::CancellationToken& token = {}) const;
  // Bytes as they are (comments, other fields), waiting as `send_event`.
  bool write(std::string bytes, const base::CancellationToken& token = {}) const;
  // Queues without waiting for room, from any thread: for what is tiny (a
  // keep-alive comment) or already held within a bound of its own elsewhere
  // and handed over here. False once closed.
  bool write_at_once(std::string bytes) const;
  // The text of one event, as `send_event` writes it.
  static std::string event_text(std::string_view data);
  // Idempotent; what was written before still goes out.
  void close() const;
  bool is_open() const;
  // Runs once, on whichever thread ends the stream; at once when it has
  // ended already. Not for work that blocks.
  void on_close(std::function<void()> callback) const;

  explicit EventStream(std::shared_ptr<detail::EventStreamState> state) : state_(std::move(state)) {}
  const std::shared_ptr<detail::EventStreamState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::EventStreamState> state_;
};

// The server end of an accepted WebSocket. Every method may be called from
// any thread; `send_text` may wait, so not from a server thread.
class WebSocket {
 public:
  // Queues one text frame, waiting first while 16 MiB wait for the client,
  // as a blocking write would. A client that takes nothing for 30 s while
  // frames wait for it is disconnected. False once the socket is closed or
  // closing, or when `token` fired first (nothing of the frame is queued
  // then).
  bool send_text(std::string message, const base::CancellationToken& token = {}) const;
  // The next text frame, in order; binary frames are skipped. Blocks; none
  // once the socket has closed (either side) and the frames received before
  // have been taken.
  std::optional<std::string> receive() const;
  // Sends what is queued, then a normal close frame. Wakes `receive`.
  void close() const;
  bool is_open() const;

  explicit WebSocket(std::shared_ptr<detail::WebSocketState> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<detail::WebSocketState> state_;
};

struct ServerResponse {
  int status = 200;
  Headers headers{};
  std::string body{};
  // Set: the body is this stream (chunked, the connection closes after it);
  // `body` is ignored. Content-Type defaults to "text/event-stream".
  std::shared_ptr<EventStream> event_stream{};
  // Set: the request is upgraded to a WebSocket and this runs with it on a
  // server thread (it must not block); `headers` go on the 101 response;
  // `status` and `body` are ignored. A request that is no upgrade gets 400.
  std::function<void(std::shared_ptr<WebSocket>)> websocket{};

  static ServerResponse text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static ServerResponse empty(int status);
};

// The answer to one request. Copies share it; any thread may answer, and the
// first answer is the one sent. The last copy dropped unanswered answers
// 500 with an empty body.
class Responder {
 public:
  bool respond(ServerResponse response) const;
  bool answered() const;
  // A responder for the same request whose answers pass through `edit`
  // first (before the edits this one already applies), so that a filter may
  // change what the rest of its chain answers.
  Responder with_edit(std::function<void(ServerResponse&)> edit) const;

  Responder(std::shared_ptr<detail::ResponderState> state, std::shared_ptr<detail::ResponseEdit> edit)
      : state_(std::move(state)), edit_(std::move(edit)) {}

 private:
  std::shared_ptr<detail::ResponderState> state_;
  std::shared_ptr<detail::ResponseEdit> edit_;
};

using RequestHandler = std::function<void(ServerRequest& request, Responder responder)>;
// May answer the request itself, or pass it (changed or not) to `next`,
// with the responder or one made from it with `with_edit`.
using RequestFilter = std::function<void(ServerRequest& request, Responder responder, const RequestHandler& next)>;

struct ServerRoute {
  std::string method;  // "*": every method; a GET route also serves HEAD
  std::string path;    // matched exactly, without the query
  RequestHandler handler;
  // Outermost first.
  std::vector<RequestFilter> filters{};
};

struct ServerTls {
  std::string certificate_pem;  // the chain, leaf first
  std::string private_key_pem;
};

struct HttpServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system chooses
  std::optional<ServerTls> tls{};
  std::vector<ServerRoute> routes{};
  // Bodies above this get 413 and the connection closes.
  std::size_t max_body_bytes = std::size_t{16} << 20;
  unsigned threads = 2;
};

}  // namespace nuvex::net
