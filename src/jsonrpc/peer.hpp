#pragma once

// A JSON-RPC 2.0 peer: sends requests and notifications, matches responses to
// requests, and hands incoming requests and notifications to handlers.
//
// Threading contract:
// - One reader thread per peer reads the transport.
// - Each incoming request runs on the process-wide task pool (`base::spawn`),
//   so a handler that waits minutes (a user's answer) holds up nothing; its
//   outcome is sent as the response when it returns.
// - Notifications run on the reader thread in arrival order. A notification
//   handler must not wait on this peer (it would wait on itself).
// - Ordered mode (`Handlers::on_message` set): every incoming request and
//   notification goes to that one handler on the reader thread, in arrival
//   order, and nothing is read until it returns. A request comes with a
//   `Responder`; the handler answers in place or hands the responder to a
//   connection task (`Peer::spawn_task`). Like a notification handler it
//   must not wait for a message from the other side. `on_request`,
//   `on_notification` and `cancel_incoming` are not used then. Params that
//   are neither an object nor an array are handed over as they came.
// - Connection tasks run on the task pool under child tokens of the
//   connection's token. When the connection ends they are cancelled, and the
//   reader waits up to `Handlers::task_grace` for them before `on_closed`.
// - `on_closed` runs once, on the reader thread, after the connection ended
//   and every pending request was failed with `Closed`.
// - Everything else is thread-safe. Destroying the peer closes the transport
//   and joins the reader thread (not when destroyed on the reader thread
//   itself or in one of its connection tasks); it never waits for running
//   request handlers. An ordered handler holds the peer while it runs, so
//   the last owner letting go meanwhile destroys it on the reader thread
//   once the handler returns.
//
// Messages that do not read never reach a handler, and the connection goes
// on: a text that is not JSON is answered -32700 "Parse error" with id null;
// a request whose params repeat a key, -32602 "Invalid params" with the
// reader's text as data (`Handlers::params_error`); one that repeats a key
// elsewhere, -32600 "Invalid
// Request" (with id null when its id is what repeats). A notification or a
// response that repeats a key is skipped. A message over the transport's
// size limit ends the connection (see `line_transport`).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/cancellation.hpp"
#include "base/deadline.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/oneshot.hpp"
#include "jsonrpc/transport.hpp"

namespace nuvex::jsonrpc {

using base::Json;

// An error object as JSON-RPC carries it.
struct ErrorObject {
  std::int64_t code = 0;
  std::string message;
  std::optional<Json> data;
  bool operator==(const ErrorObject&) const = default;
};

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

// Why an outgoing request got no result.
struct CallError {
  enum class Kind {
    Remote,     // the peer answered with an error object (`remote`)
    Send,       // the transport refused the message (`detail` says why)
    Closed,     // the connection ended before the answer
    Cancelled,  // the caller gave up before the request was written whole
  };
  Kind kind = Kind::Closed;
  ErrorObject remote{};
  std::string detail{};
  // Send: the transport's own error, whole, for callers that look for a
  // typed cause (`detail` is its full message).
  std::optional<base::Error> cause{};
};

using Response = base::Expected<Json, CallError>;

// An incoming request as its handler sees it.
struct IncomingRequest {
  Json id;  // number or string, as sent
  std::string method;
  Json params;  // null when absent
  // Cancelled when the connection ends or `Peer::cancel_incoming(id)` is
  // called (a protocol's own cancel notification).
  base::CancellationToken token;
};

class Peer;

// The one answer of an incoming request in ordered mode. Copies share the
// request: the first answer sent wins and later ones are dropped with a log
// line. Any thread may answer. When the last copy goes unanswered while the
// connection lives, the request is answered -32603 "Internal error" with
// data "request was dropped", so that the other side never waits forever.
class Responder {
 public:
  Responder() = default;

  // The request's id as sent; null for an empty responder.
  const Json& id() const;
  // Sends `outcome` as the answer. False when the request was answered
  // before (nothing is sent) or the answer could not be written.
  bool respond(const base::Expected<Json, ErrorObject>& outcome) const;
  // Sends a result already written as compact JSON text, spliced into the
  // response as it is, neither parsed nor checked: it must be one whole
  // value, the text `base::to_compact` writes of it. An answer kept for
  // many requests is then written once, not once per request.
  bool respond_with_text(std::string_view result) const;
  bool answered() const;

 private:
  friend class Peer;
  struct Slot;
  explicit Responder(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  // Marks the request answered; false when it was before (or is none).
  bool first_answer() const;
  std::shared_ptr<Slot> slot_;
};

// What ordered mode hands over: a request with its responder, or a
// notification (`responder` empty, `id` null).
struct IncomingMessage {
  std::string method;
  Json params;  // null when absent
  Json id;      // null for a notification
  Responder responder;
  bool is_request() const { return !id.is_null(); }
};

struct Handlers {
  // The result or error object to answer with. Unset: every request gets
  // "Method not found".
  std::function<base::Expected<Json, ErrorObject>(IncomingRequest&)> on_request;
  std::function<void(const std::string& method, Json params)> on_notification;
  // Set: ordered mode (see the top of this file). The peer is passed in
  // because the first message may come before `Peer::start` returned; it
  // stays alive for the call (`shared_from_this` keeps it longer).
  std::function<void(Peer&, IncomingMessage&)> on_message;
  std::function<void()> on_closed;
  // The answer to a request whose params repeat a key, from the reader's
  // error ("duplicate field `key`"), for a protocol that words such errors
  // its own way. Unset: -32602 "Invalid params" with the reader's text as
  // data.
  std::function<ErrorObject(const base::Error&)> params_error;
  // How long the end of the connection waits for its tasks.
  std::chrono::milliseconds task_grace = std::chrono::seconds(5);
  // How long one write may wait (for room on the transport, for another
  // sender, or, over HTTP, for the reply's head) when its caller gives it no
  // token of its own: every answer to an incoming request, and the
  // notifications and requests sent without a token. A peer that stops
  // reading then costs the writer this long, never a thread for good.
  // Unset: such a write waits as long as the transport does.
  std::optional<std::chrono::milliseconds> write_timeout;
};

// A connection task's body; the token is cancelled when the connection ends.
using ConnectionTask = std::move_only_function<void(const base::CancellationToken&)>;

// An outgoing request waiting for its answer. Dropping it before the answer
// forgets the request: a late answer is dropped.
class PendingRequest {
 public:
  PendingRequest(PendingRequest&&) noexcept = default;
  // Forgets the request held before, as dropping it would.
  PendingRequest& operator=(PendingRequest&&) noexcept;
  ~PendingRequest();

  const Json& id() const { return id_; }
  // Waits for the answer. Cancelled or TimedOut leave the request pending
  // (call again, or drop it); Closed never happens (a closed connection
  // answers with `CallError::Kind::Closed`).
  base::Expected<Response, base::WaitError> wait(const base::CancellationToken& token = {},
                                                 base::Deadline deadline = {});

 private:
  friend class Peer;
  PendingRequest(Json id, base::OneshotReceiver<Response> rx, std::weak_ptr<Peer> peer)
      : id_(std::move(id)), rx_(std::move(rx)), peer_(std::move(peer)) {}

  Json id_;
  base::OneshotReceiver<Response> rx_;
  std::weak_ptr<Peer> peer_;
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // Starts the reader thread at once.
  static std::shared_ptr<Peer> start(std::unique_ptr<Transport> transport, Handlers handlers);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Sends a request with the next id (0, 1, 2, ...). Fails with Send or
  // Closed without registering anything. The write is bounded by
  // `Handlers::write_timeout` (Cancelled).
  base::Expected<PendingRequest, CallError> start_request(std::string_view method, Json params);
  // The same, with `prepare(params, id)` run once the id is known and before
  // the message is written (a protocol that puts the id into the params).
  // `token` bounds the write in place of `Handlers::write_timeout`: a server
  // that does not read cannot hold the caller (Cancelled; a half-written
  // message closes the connection).
  base::Expected<PendingRequest, CallError> start_request(std::string_view method, Json params,
                                                          const std::function<void(Json&, const Json&)>& prepare,
                                                          const std::optional<base::CancellationToken>& token = {});
  // `start_request` then `wait` until answered; Cancelled/TimedOut forget the
  // request and come back as `CallError::Kind::Closed` with `detail`
  // "cancelled" / "timed out". The token and the deadline bound the write
  // as well, and so does `Handlers::write_timeout`. Prefer `start_request`
  // when the caller must tell the peer it gave up.
  Response request(std::string_view method, Json params, const base::CancellationToken& token = {},
                   base::Deadline deadline = {});
  // Sends a request whose answer (or the failure to get one, `Closed` when
  // the connection ends first) is handed to `on_answer` as a connection
  // task. Fails with Send or Closed without calling `on_answer`. The write
  // is bounded by `Handlers::write_timeout`.
  base::Expected<void, CallError> send_request(std::string_view method, Json params,
                                               std::move_only_function<void(Response)> on_answer);
  // Params null are left out of the message. `token` bounds the write in
  // place of `Handlers::write_timeout`, as for a request (Cancelled).
  base::Expected<void, CallError> notify(std::string_view method, Json params,
                                         const std::optional<base::CancellationToken>& token = {});

  // Queues `task` as a connection task. False when the connection has ended
  // (the task is dropped unrun).
  bool spawn_task(ConnectionTask task);

  // Cancels the token of a running incoming request, if there is one.
  void cancel_incoming(const Json& id);

  // Ends the connection (idempotent).
  void close();
  bool is_closed() const;

 private:
  Peer(std::unique_ptr<Transport> transport, Handlers handlers);
  friend class PendingRequest;
  friend class Responder;
  struct State;
  std::shared_ptr<State> state_;
};

// The wire text of an error object: {"code":..,"message":..,"data":..}.
Json to_json(const ErrorObject& error);

}  // namespace nuvex::jsonrpc
