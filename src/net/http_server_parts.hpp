// What the parts of the HTTP server share: the per-server state every
// connection points at, the states behind the handles of http_server.hpp, and
// the entry points of the connection types. Each connection type is compiled
// in a file of its own (http_session_*.cpp, websocket_session_*.cpp), since
// instantiating Beast for one stream type is most of a file's compile time.
// Only the server's own files include this.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/http_server_types.hpp"

namespace nuvex::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxHeaderBytes = std::size_t{64} << 10;
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr auto kStopGrace = std::chrono::seconds(2);
// Frames a WebSocket holder has not taken yet; reading pauses beyond this.
constexpr std::size_t kMaxInboxBytes = std::size_t{16} << 20;
constexpr std::size_t kMaxFrameBytes = std::size_t{64} << 20;
// What an event stream or a WebSocket holds for a client before a writer
// waits for it to read (one message alone may be longer).
constexpr std::size_t kMaxUnsentBytes = std::size_t{16} << 20;
// Bytes are written in pieces of this size at most, so that a client reading
// slowly shows progress well within the stall bound.
constexpr std::size_t kWritePieceBytes = std::size_t{64} << 10;
// A client that takes no byte of what waits for it for this long is
// disconnected, as one that went away.
constexpr auto kStalledClientTimeout = std::chrono::seconds(30);

// Posting into the io_context is allowed only while it exists: objects
// handed to other threads (responders, streams, sockets) may outlive it.
struct Gate {
  std::shared_mutex mutex;
  bool open = true;

  template <class Executor, class F>
  void post(const Executor& executor, F&& f) {
    std::shared_lock lock(mutex);
    if (open) asio::post(executor, std::forward<F>(f));
  }
};

struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void post_stop() = 0;
  // Called once no server thread runs: ends what a peer that did not answer
  // the stop kept open, so that nobody waits on it.
  virtual void abandon() = 0;
};

using ComposedRoute = std::pair<const ServerRoute*, RequestHandler>;

struct Shared {
  HttpServerOptions options;
  std::vector<ComposedRoute> routes;
  std::optional<asio::ssl::context> ssl;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::mutex mutex;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;

  void enter(SessionBase* raw, std::weak_ptr<SessionBase> weak) {
    std::lock_guard lock(mutex);
    sessions.emplace(raw, std::move(weak));
  }
  void leave(SessionBase* raw) {
    std::lock_guard lock(mutex);
    sessions.erase(raw);
  }
  // Sessions waiting for a handler's answer have no I/O in flight to keep
  // them; responders only point at them, so that none outlives the server.
  std::unordered_map<SessionBase*, std::shared_ptr<SessionBase>> waiting;

  void hold(SessionBase* raw, std::shared_ptr<SessionBase> session) {
    std::lock_guard lock(mutex);
    waiting.emplace(raw, std::move(session));
  }
  void release(SessionBase* raw) {
    std::shared_ptr<SessionBase> keep;
    std::lock_guard lock(mutex);
    if (auto it = waiting.find(raw); it != waiting.end()) {
      keep = std::move(it->second);
      waiting.erase(it);
    }
  }
  std::size_t live() {
    std::lock_guard lock(mutex);
    return sessions.size();
  }
};

struct ResponseEdit {
  std::function<void(ServerResponse&)> edit;
  std::shared_ptr<ResponseEdit> outer;
};

struct ResponderState {
  std::mutex mutex;
  bool answered = false;
  std::function<void(ServerResponse)> deliver;

  ~ResponderState() {
    if (!answered && deliver) deliver(ServerResponse::empty(500));
  }
};

struct EventStreamState {
  std::mutex mutex;
  // Signalled when bytes went out or the stream closed.
  std::condition_variable room;
  std::deque<std::string> pending;
  // Queued and not yet written, including what is on its way.
  std::size_t unsent = 0;
  bool closed = false;
  bool ended = false;
  std::function<void()> wake;
  std::vector<std::function<void()>> callbacks;

  // The stream is over for good: the client went or the last chunk is out.
  void end() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = closed = true;
      wake = nullptr;
      run.swap(callbacks);
      pending.clear();
      unsent = 0;
      room.notify_all();
    }
    for (auto& callback : run) callback();
  }
  void poke() {
    std::function<void()> w;
    {
      std::lock_guard lock(mutex);
      w = wake;
    }
    if (w) w();
  }
};

struct WebSocketState {
  std::mutex mutex;
  std::condition_variable cv;
  // Signalled when bytes went out or the socket began closing.
  std::condition_variable room;
  std::deque<std::string> inbox;
  std::size_t inbox_bytes = 0;
  bool closed = false;   // nothing more arrives
  bool closing = false;  // nothing more may be sent
  bool paused = false;
  // Queued for the client and not yet written.
  std::size_t outbox_bytes = 0;
  std::function<void(std::string)> send;
  std::function<void()> close;
  std::function<void()> resume;

  void mark_closed() {
    std::lock_guard lock(mutex);
    closed = closing = true;
    send = nullptr;
    close = nullptr;
    resume = nullptr;
    cv.notify_all();
    room.notify_all();
  }
};

void split_target(std::string_view target, std::string& path, std::string& query);

// A connection accepted on a plain or a TLS listener; each runs until the
// peer goes or the server stops.
void run_http_session(tcp::socket socket, std::shared_ptr<Shared> shared, tcp::endpoint peer);
void run_https_session(tcp::socket socket, std::shared_ptr<Shared> shared, tcp::endpoint peer);

// Takes over an HTTP connection whose request asked for a WebSocket upgrade.
using WebSocketOpened = std::function<void(std::shared_ptr<WebSocket>)>;
void accept_websocket(beast::tcp_stream&& stream, std::shared_ptr<Shared> shared,
                      http::request<http::string_body> request, Headers extra, WebSocketOpened on_open);
void accept_websocket(beast::ssl_stream<beast::tcp_stream>&& stream, std::shared_ptr<Shared> shared,
                      http::request<http::string_body> request, Headers extra, WebSocketOpened on_open);

}  // namespace nuvex::net::detail
