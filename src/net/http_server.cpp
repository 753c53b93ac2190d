#include "net/http_server.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "base/ascii.hpp"
#include "base/log.hpp"

namespace nuvex::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxHeaderBytes = std::size_t{64} << 10;
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr auto kStopGrace = std::chrono::seconds(2);
// Frames a WebSocket holder has not taken yet; reading pauses beyond this.
constexpr std::size_t kMaxInboxBytes = std::size_t{16} << 20;
constexpr std::size_t kMaxFrameBytes = std::size_t{64} << 20;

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

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

void split_target(std::string_view target, std::string& path, std::string& query) {
  auto q = target.find('?');
  path = std::string(target.substr(0, q));
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

}  // namespace

namespace detail {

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
  std::string pending;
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
  std::deque<std::string> inbox;
  std::size_t inbox_bytes = 0;
  bool closed = false;   // nothing more arrives
  bool closing = false;  // nothing more may be sent
  bool paused = false;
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
  }
};

}  // namespace detail

// ---- requests and responses ----

std::optional<std::string_view> ServerRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (base::equal_ignoring_ascii_case(key, name)) return std::string_view(value);
  return std::nullopt;
}

void ServerRequest::set_header(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& field) { return base::equal_ignoring_ascii_case(field.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

ServerResponse ServerResponse::text(int status, std::string body, std::string content_type) {
  ServerResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

ServerResponse ServerResponse::empty(int status) {
  ServerResponse response;
  response.status = status;
  return response;
}

bool Responder::respond(ServerResponse response) const {
  std::function<void(ServerResponse)> deliver;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return false;
    state_->answered = true;
    deliver = std::move(state_->deliver);
  }
  for (auto* edit = edit_.get(); edit; edit = edit->outer.get()) edit->edit(response);
  if (deliver) deliver(std::move(response));
  return true;
}

bool Responder::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

Responder Responder::with_edit(std::function<void(ServerResponse&)> edit) const {
  return Responder(state_, std::make_shared<detail::ResponseEdit>(std::move(edit), edit_));
}

// ---- event streams ----

std::shared_ptr<EventStream> EventStream::create() {
  return std::make_shared<EventStream>(std::make_shared<detail::EventStreamState>());
}

bool EventStream::send_event(std::string_view data) const {
  std::string framed;
  framed.reserve(data.size() + 16);
  std::size_t start = 0;
  while (true) {
    auto end = data.find('\n', start);
    framed += "data: ";
    framed += data.substr(start, end == std::string_view::npos ? end : end - start);
    framed += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  framed += '\n';
  return write(std::move(framed));
}

bool EventStream::write(std::string bytes) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    state_->pending += bytes;
  }
  state_->poke();
  return true;
}

void EventStream::close() const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
  }
  state_->poke();
}

bool EventStream::is_open() const {
  std::lock_guard lock(state_->mutex);
  return !state_->closed;
}

void EventStream::on_close(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->ended) {
      state_->callbacks.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

// ---- websockets ----

bool WebSocket::send_text(std::string message) const {
  std::lock_guard lock(state_->mutex);
  if (state_->closing || !state_->send) return false;
  state_->send(std::move(message));
  return true;
}

std::optional<std::string> WebSocket::receive() const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return !state_->inbox.empty() || state_->closed; });
  if (state_->inbox.empty()) return std::nullopt;
  std::string message = std::move(state_->inbox.front());
  state_->inbox.pop_front();
  state_->inbox_bytes -= message.size();
  if (state_->paused && state_->inbox_bytes < kMaxInboxBytes && state_->resume) {
    state_->paused = false;
    state_->resume();
  }
  return message;
}

void WebSocket::close() const {
  std::lock_guard lock(state_->mutex);
  if (state_->closing) return;
  state_->closing = true;
  if (state_->close) state_->close();
}

bool WebSocket::is_open() const {
  std::lock_guard lock(state_->mutex);
  return !state_->closing;
}

namespace {

// ---- one WebSocket connection ----

template <class Stream>
class WsSession : public SessionBase, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, std::shared_ptr<Shared> shared)
      : ws_(std::move(stream)), shared_(std::move(shared)), state_(std::make_shared<detail::WebSocketState>()) {}

  ~WsSession() override {
    state_->mark_closed();
    shared_->leave(this);
  }

  void start(http::request<http::string_body> request, Headers extra,
             std::function<void(std::shared_ptr<WebSocket>)> on_open) {
    auto self = this->shared_from_this();
    shared_->enter(this, self);
    std::weak_ptr<WsSession> weak = self;
    auto gate = shared_->gate;
    auto executor = ws_.get_executor();
    {
      std::lock_guard lock(state_->mutex);
      state_->send = [weak, gate, executor](std::string message) {
        gate->post(executor, [weak, message = std::move(message)]() mutable {
          if (auto s = weak.lock()) s->queue(std::move(message));
        });
      };
      state_->close = [weak, gate, executor] {
        gate->post(executor, [weak] {
          if (auto s = weak.lock()) s->begin_close(websocket::close_code::normal);
        });
      };
      state_->resume = [weak, gate, executor] {
        gate->post(executor, [weak] {
          if (auto s = weak.lock()) s->read();
        });
      };
    }
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator([extra = std::move(extra)](websocket::response_type& response) {
      for (const auto& [name, value] : extra) response.set(name, value);
    }));
    ws_.read_message_max(kMaxFrameBytes);
    request_ = std::move(request);
    ws_.async_accept(request_, [self, on_open = std::move(on_open)](beast::error_code ec) {
      if (ec) return self->end();
      try {
        on_open(std::make_shared<WebSocket>(self->state_));
      } catch (const std::exception& e) {
        base::log::error("WebSocket handler failed", {{"error", e.what()}});
        self->begin_close(websocket::close_code::internal_error);
      }
      self->read();
    });
  }

  void post_stop() override {
    shared_->gate->post(ws_.get_executor(),
                        [self = this->shared_from_this()] { self->begin_close(websocket::close_code::going_away); });
  }

  void abandon() override { end(); }

 private:
  void read() {
    if (ended_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->inbox_bytes >= kMaxInboxBytes) {
        state_->paused = true;
        return;
      }
    }
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->end();
      if (self->ws_.got_text()) {
        std::string text = beast::buffers_to_string(self->buffer_.data());
        std::lock_guard lock(self->state_->mutex);
        self->state_->inbox_bytes += text.size();
        self->state_->inbox.push_back(std::move(text));
        self->state_->cv.notify_all();
      }
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  void queue(std::string message) {
    if (closing_ || ended_) return;
    out_.push_back(std::move(message));
    if (!writing_) write_next();
  }

  void write_next() {
    if (ended_) return;
    if (out_.empty()) {
      if (closing_ && !close_sent_) send_close();
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(out_.front()), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->end();
      self->out_.pop_front();
      self->write_next();
    });
  }

  void begin_close(websocket::close_code code) {
    if (closing_ || ended_) return;
    closing_ = true;
    close_code_ = code;
    {
      std::lock_guard lock(state_->mutex);
      state_->closing = true;
    }
    if (!writing_) write_next();
  }

  void send_close() {
    close_sent_ = true;
    ws_.async_close(close_code_, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) self->end();
      // Otherwise the pending read ends once the peer answers the close.
    });
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    state_->mark_closed();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  websocket::stream<Stream> ws_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<detail::WebSocketState> state_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  bool ended_ = false;
  websocket::close_code close_code_ = websocket::close_code::normal;
};

// ---- one HTTP connection ----

template <class Stream>
class HttpSession : public SessionBase, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, std::shared_ptr<Shared> shared, tcp::endpoint peer)
      : stream_(std::move(stream)), shared_(std::move(shared)), peer_(std::move(peer)) {}

  ~HttpSession() override {
    if (sse_) sse_->end();
    shared_->leave(this);
  }

  void run() {
    auto self = this->shared_from_this();
    shared_->enter(this, self);
    if constexpr (kIsTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
      stream_.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) return self->close();
        self->read_header();
      });
    } else {
      read_header();
    }
  }

  void post_stop() override {
    shared_->gate->post(stream_.get_executor(), [self = this->shared_from_this()] { self->stop(); });
  }

  void abandon() override {
    if (phase_ == Phase::Closed) return;
    if (sse_) sse_->end();
    close();
  }

 private:
  enum class Phase { Reading, Handling, Writing, Streaming, Closed };

  void stop() {
    stopping_ = true;
    keep_alive_ = false;
    if (phase_ == Phase::Reading) {
      close();
    } else if (phase_ == Phase::Streaming) {
      {
        std::lock_guard lock(sse_->mutex);
        sse_->closed = true;
      }
      drain();
    }
  }

  void read_header() {
    phase_ = Phase::Reading;
    if (stopping_) return close();
    parser_.emplace();
    parser_->body_limit(shared_->options.max_body_bytes);
    parser_->header_limit(kMaxHeaderBytes);
    beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec) return on_read_error(ec);
    const auto& head = parser_->get();
    if (auto length = parser_->content_length(); length && *length > shared_->options.max_body_bytes)
      return refuse_body();
    if (base::equal_ignoring_ascii_case(std::string_view(head[http::field::expect]), "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, head.version());
      http::async_write(stream_, *cont, [self = this->shared_from_this(), cont](beast::error_code wec, std::size_t) {
        if (wec) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->on_read_error(ec);
      self->dispatch();
    });
  }

  void on_read_error(beast::error_code ec) {
    if (ec == http::error::body_limit) return refuse_body();
    // Only a request that does not parse is worth an answer; anything else
    // is a connection that is gone or going.
    if (ec == http::error::end_of_stream || ec.category() != make_error_code(http::error::bad_target).category())
      return close();
    keep_alive_ = false;
    write_plain(ServerResponse::text(400, "Bad Request"), 11);
  }

  // Answers 413, then takes whatever the client still sends for a moment so
  // that closing does not reset the connection before it read the answer.
  void refuse_body() {
    keep_alive_ = false;
    linger_ = true;
    write_plain(ServerResponse::empty(413), 11);
  }

  void dispatch() {
    request_ = parser_->release();
    parser_.reset();
    phase_ = Phase::Handling;
    beast::get_lowest_layer(stream_).expires_never();
    head_ = request_.method() == http::verb::head;
    keep_alive_ = request_.keep_alive() && !stopping_;

    ServerRequest request;
    request.method = std::string(request_.method_string());
    request.target = std::string(request_.target());
    split_target(request.target, request.path, request.query);
    for (const auto& field : request_) request.headers.emplace_back(field.name_string(), field.value());
    request.body = std::move(request_.body());
    beast::error_code ignored;
    request.peer_address = peer_.address().to_string(ignored);
    request.peer_port = peer_.port();
    request.secure = kIsTls<Stream>;

    auto state = std::make_shared<detail::ResponderState>();
    std::weak_ptr<HttpSession> weak = this->shared_from_this();
    auto gate = shared_->gate;
    auto executor = stream_.get_executor();
    state->deliver = [weak, gate, executor](ServerResponse response) {
      auto stream = response.event_stream;
      bool posted = false;
      {
        std::shared_lock lock(gate->mutex);
        if (gate->open && !weak.expired()) {
          asio::post(executor, [weak, response = std::move(response)]() mutable {
            if (auto self = weak.lock()) self->write_response(std::move(response));
            else if (response.event_stream) response.event_stream->state()->end();
          });
          posted = true;
        }
      }
      if (!posted && stream) stream->state()->end();
    };
    Responder responder(std::move(state), nullptr);
    shared_->hold(this, this->shared_from_this());

    const ComposedRoute* route = nullptr;
    bool path_known = false;
    std::string allow;
    for (const auto& candidate : shared_->routes) {
      if (candidate.first->path != request.path) continue;
      path_known = true;
      const auto& method = candidate.first->method;
      if (method == "*" || method == request.method || (head_ && method == "GET")) {
        route = &candidate;
        break;
      }
      allow += allow.empty() ? method : ", " + method;
    }
    if (!route) {
      auto response = ServerResponse::empty(path_known ? 405 : 404);
      if (path_known) response.headers.emplace_back("Allow", allow);
      responder.respond(std::move(response));
      return;
    }
    try {
      route->second(request, responder);
    } catch (const std::exception& e) {
      base::log::error("HTTP handler failed", {{"path", request.path}, {"error", e.what()}});
      responder.respond(ServerResponse::empty(500));
    }
  }

  void write_response(ServerResponse response) {
    shared_->release(this);
    if (phase_ != Phase::Handling) {
      if (response.event_stream) response.event_stream->state()->end();
      return;
    }
    if (response.websocket) {
      if (!websocket::is_upgrade(request_)) {
        write_plain(ServerResponse::text(400, "Not a WebSocket upgrade"), request_.version());
        return;
      }
      phase_ = Phase::Closed;
      auto ws = std::make_shared<WsSession<Stream>>(std::move(stream_), shared_);
      ws->start(std::move(request_), std::move(response.headers), std::move(response.websocket));
      return;
    }
    if (response.event_stream) return start_stream(std::move(response));
    write_plain(std::move(response), request_.version());
  }

  template <class Message>
  void add_headers(Message& message, const Headers& headers) {
    for (const auto& [name, value] : headers) message.insert(name, value);
  }

  void write_plain(ServerResponse response, unsigned version) {
    phase_ = Phase::Writing;
    auto message =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(response.status), version);
    add_headers(*message, response.headers);
    if (head_) {
      message->content_length(response.body.size());
    } else {
      message->body() = std::move(response.body);
      message->prepare_payload();
    }
    message->keep_alive(keep_alive_ && !stopping_);
    beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
    http::async_write(stream_, *message, [self = this->shared_from_this(), message](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (self->linger_) return self->linger();
      if (!self->keep_alive_ || self->stopping_) return self->close();
      self->read_header();
    });
  }

  void linger() {
    phase_ = Phase::Closed;
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
    discard();
  }

  void discard() {
    beast::get_lowest_layer(stream_).async_read_some(
        asio::buffer(probe_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) return self->close();
          self->discard();
        });
  }

  void start_stream(ServerResponse response) {
    phase_ = Phase::Writing;
    sse_ = response.event_stream->state();
    stream_head_ = std::make_unique<http::response<http::empty_body>>(static_cast<http::status>(response.status),
                                                                      request_.version());
    auto& head = *stream_head_;
    add_headers(head, response.headers);
    if (head.find(http::field::content_type) == head.end()) head.set(http::field::content_type, "text/event-stream");
    if (head.find(http::field::cache_control) == head.end()) head.set(http::field::cache_control, "no-cache");
    head.keep_alive(false);
    if (head_) {
      head.content_length(0);
    } else {
      head.chunked(true);
    }
    serializer_ = std::make_unique<http::response_serializer<http::empty_body>>(head);
    beast::get_lowest_layer(stream_).expires_never();
    http::async_write_header(stream_, *serializer_,
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               if (ec || self->head_) return self->finish_stream();
                               self->phase_ = Phase::Streaming;
                               std::weak_ptr<HttpSession> weak = self;
                               auto gate = self->shared_->gate;
                               auto executor = self->stream_.get_executor();
                               {
                                 std::lock_guard lock(self->sse_->mutex);
                                 if (!self->sse_->ended)
                                   self->sse_->wake = [weak, gate, executor] {
                                     gate->post(executor, [weak] {
                                       if (auto s = weak.lock()) s->drain();
                                     });
                                   };
                               }
                               if (self->stopping_) {
                                 std::lock_guard lock(self->sse_->mutex);
                                 self->sse_->closed = true;
                               }
                               self->probe();
                               self->drain();
                             });
  }

  // The client sends nothing while it reads a stream; a read that ends
  // means it went away.
  void probe() {
    stream_.async_read_some(asio::buffer(probe_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish_stream();
      self->probe();
    });
  }

  void drain() {
    if (phase_ != Phase::Streaming || chunk_in_flight_) return;
    bool closed = false;
    {
      std::lock_guard lock(sse_->mutex);
      chunk_.swap(sse_->pending);
      sse_->pending.clear();
      closed = sse_->closed;
    }
    if (!chunk_.empty()) {
      chunk_in_flight_ = true;
      auto chunk =
          std::make_shared<decltype(http::make_chunk(asio::buffer(chunk_)))>(http::make_chunk(asio::buffer(chunk_)));
      asio::async_write(stream_, *chunk, [self = this->shared_from_this(), chunk](beast::error_code ec, std::size_t) {
        self->chunk_in_flight_ = false;
        self->chunk_.clear();
        if (ec) return self->finish_stream();
        self->drain();
      });
    } else if (closed) {
      chunk_in_flight_ = true;
      auto last = std::make_shared<decltype(http::make_chunk_last())>(http::make_chunk_last());
      asio::async_write(stream_, *last, [self = this->shared_from_this(), last](beast::error_code, std::size_t) {
        self->finish_stream();
      });
    }
  }

  void finish_stream() {
    if (phase_ == Phase::Closed) return;
    if (sse_) sse_->end();
    close();
  }

  void close() {
    phase_ = Phase::Closed;
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
  }

  Stream stream_;
  std::shared_ptr<Shared> shared_;
  tcp::endpoint peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> request_;
  Phase phase_ = Phase::Reading;
  bool head_ = false;
  bool keep_alive_ = false;
  bool stopping_ = false;
  bool linger_ = false;
  std::shared_ptr<detail::EventStreamState> sse_;
  std::unique_ptr<http::response<http::empty_body>> stream_head_;
  std::unique_ptr<http::response_serializer<http::empty_body>> serializer_;
  std::string chunk_;
  bool chunk_in_flight_ = false;
  char probe_[512];
};

}  // namespace

// ---- the server ----

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  bool stopped = false;

  void accept() {
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        base::log::warn("HTTP server accept failed", {{"error", ec.message()}});
        return accept();
      }
      // Replies and notifications go out as several small writes: with
      // Nagle's algorithm each one after the first would wait for the
      // peer's delayed acknowledgement of the one before (about 40 ms).
      beast::error_code nodelay_ec;
      socket.set_option(tcp::no_delay(true), nodelay_ec);
      beast::error_code peer_ec;
      auto peer = socket.remote_endpoint(peer_ec);
      if (!peer_ec) {
        if (shared->ssl) {
          using Tls = beast::ssl_stream<beast::tcp_stream>;
          std::make_shared<HttpSession<Tls>>(Tls(beast::tcp_stream(std::move(socket)), *shared->ssl), shared, peer)
              ->run();
        } else {
          std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), shared, peer)->run();
        }
      }
      accept();
    });
  }

  void stop() {
    if (stopped) return;
    stopped = true;
    {
      std::promise<void> closed;
      auto done = closed.get_future();
      asio::post(acceptor.get_executor(), [this, &closed] {
        beast::error_code ignored;
        acceptor.close(ignored);
        closed.set_value();
      });
      done.wait_for(kStopGrace);
    }
    std::vector<std::shared_ptr<SessionBase>> live;
    {
      std::lock_guard lock(shared->mutex);
      for (auto& [raw, weak] : shared->sessions)
        if (auto session = weak.lock()) live.push_back(std::move(session));
    }
    for (auto& session : live) session->post_stop();
    live.clear();
    auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    while (shared->live() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
      std::unique_lock lock(shared->gate->mutex);
      shared->gate->open = false;
    }
    io.stop();
    for (auto& thread : threads)
      if (thread.joinable()) thread.join();
    // Their sockets must close while the io_context still exists.
    std::unordered_map<SessionBase*, std::shared_ptr<SessionBase>> waiting;
    {
      std::lock_guard lock(shared->mutex);
      waiting.swap(shared->waiting);
      for (auto& [raw, weak] : shared->sessions)
        if (auto session = weak.lock()) live.push_back(std::move(session));
    }
    for (auto& session : live) session->abandon();
    live.clear();
    waiting.clear();
  }
};

base::Result<HttpServer> HttpServer::start(HttpServerOptions options) {
  auto impl = std::make_unique<Impl>();
  auto& shared = *impl->shared;
  shared.options = std::move(options);
  for (const auto& route : shared.options.routes) {
    RequestHandler composed = route.handler;
    for (auto it = route.filters.rbegin(); it != route.filters.rend(); ++it)
      composed = [filter = *it, inner = std::move(composed)](ServerRequest& request, Responder responder) {
        filter(request, std::move(responder), inner);
      };
    shared.routes.emplace_back(&route, std::move(composed));
  }

  if (shared.options.tls) {
    try {
      auto& ctx = shared.ssl.emplace(asio::ssl::context::tls_server);
      ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      ctx.use_certificate_chain(asio::buffer(shared.options.tls->certificate_pem));
      ctx.use_private_key(asio::buffer(shared.options.tls->private_key_pem), asio::ssl::context::pem);
      if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
        return base::fail("the TLS private key does not match the certificate");
    } catch (const boost::system::system_error& e) {
      return base::fail(fmt::format("the TLS certificate or key does not load: {}", e.code().message()));
    }
  }

  beast::error_code ec;
  auto address = asio::ip::make_address(shared.options.address, ec);
  if (ec) return base::fail(fmt::format("invalid listen address '{}'", shared.options.address));
  tcp::endpoint endpoint(address, shared.options.port);
  auto& acceptor = impl->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); !ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return base::fail(
        fmt::format("cannot listen on {}:{}: {}", shared.options.address, shared.options.port, ec.message()));
  impl->port = acceptor.local_endpoint().port();

  impl->accept();
  auto* raw = impl.get();
  for (unsigned i = 0; i < std::max(1U, shared.options.threads); ++i)
    impl->threads.emplace_back([raw] {
      for (;;) {
        try {
          raw->io.run();
          return;
        } catch (const std::exception& e) {
          base::log::error("HTTP server task failed", {{"error", e.what()}});
        }
      }
    });
  return HttpServer(std::move(impl));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&& other) noexcept {
  if (this != &other) {
    stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::port() const { return impl_ ? impl_->port : 0; }

void HttpServer::stop() {
  if (impl_) impl_->stop();
}

}  // namespace nuvex::net
