// One HTTP connection, for either stream type; see http_session_plain.cpp
// and http_session_tls.cpp.
#pragma once

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <type_traits>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "net/http_server_parts.hpp"

namespace nuvex::net::detail {

namespace websocket = beast::websocket;

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

template <class Stream>
class HttpSession : public SessionBase, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, std::shared_ptr<Shared> shared, tcp::endpoint peer)
      : stream_(std::move(stream)),
        shared_(std::move(shared)),
        peer_(std::move(peer)),
        stall_(stream_.get_executor()) {}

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
        sse_->room.notify_all();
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

    auto state = std::make_shared<ResponderState>();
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
      accept_websocket(std::move(stream_), shared_, std::move(request_), std::move(response.headers),
                       std::move(response.websocket));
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
                                 self->sse_->room.notify_all();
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

  // Writes what waits in chunks of a bounded size, so that a client reading
  // slowly shows progress within the stall bound.
  void drain() {
    if (phase_ != Phase::Streaming || chunk_in_flight_) return;
    bool closed = false;
    if (written_ == chunk_.size()) {
      chunk_.clear();
      written_ = 0;
      std::lock_guard lock(sse_->mutex);
      while (!sse_->pending.empty() && chunk_.size() < kWritePieceBytes) {
        if (chunk_.empty()) {
          chunk_ = std::move(sse_->pending.front());
        } else {
          chunk_ += sse_->pending.front();
        }
        sse_->pending.pop_front();
      }
      closed = sse_->closed;
    }
    if (written_ < chunk_.size()) {
      chunk_in_flight_ = true;
      const std::size_t piece = std::min(kWritePieceBytes, chunk_.size() - written_);
      auto chunk = std::make_shared<decltype(http::make_chunk(asio::buffer(chunk_)))>(
          http::make_chunk(asio::buffer(chunk_.data() + written_, piece)));
      watch_for_stall();
      asio::async_write(stream_, *chunk,
                        [self = this->shared_from_this(), chunk, piece](beast::error_code ec, std::size_t) {
                          self->chunk_in_flight_ = false;
                          if (ec) return self->finish_stream();
                          ++self->pieces_written_;
                          self->written_ += piece;
                          {
                            std::lock_guard lock(self->sse_->mutex);
                            self->sse_->unsent -= piece;
                            self->sse_->room.notify_all();
                          }
                          self->drain();
                        });
    } else if (closed) {
      chunk_in_flight_ = true;
      auto last = std::make_shared<decltype(http::make_chunk_last())>(http::make_chunk_last());
      watch_for_stall();
      asio::async_write(stream_, *last, [self = this->shared_from_this(), last](beast::error_code, std::size_t) {
        self->finish_stream();
      });
    } else {
      stall_.cancel();
    }
  }

  // Lets the client go when the write now starting does not end in time.
  void watch_for_stall() {
    stall_.expires_after(kStalledClientTimeout);
    stall_.async_wait([self = this->shared_from_this(), at = pieces_written_](beast::error_code ec) {
      if (ec || self->phase_ != Phase::Streaming || self->pieces_written_ != at) return;
      base::log::warn("An event stream's client does not read it; it is disconnected");
      self->finish_stream();
    });
  }

  void finish_stream() {
    if (phase_ == Phase::Closed) return;
    stall_.cancel();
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
  std::shared_ptr<EventStreamState> sse_;
  std::unique_ptr<http::response<http::empty_body>> stream_head_;
  std::unique_ptr<http::response_serializer<http::empty_body>> serializer_;
  std::string chunk_;
  // Of `chunk_`.
  std::size_t written_ = 0;
  asio::steady_timer stall_;
  std::uint64_t pieces_written_ = 0;
  bool chunk_in_flight_ = false;
  char probe_[512];
};

}  // namespace nuvex::net::detail
