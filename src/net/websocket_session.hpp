// One WebSocket connection, for either stream type; see
// websocket_session_plain.cpp and websocket_session_tls.cpp.
#pragma once

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <exception>

#include "base/log.hpp"
#include "net/http_server_parts.hpp"

namespace nuvex::net::detail {

namespace websocket = beast::websocket;

template <class Stream>
class WsSession : public SessionBase, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, std::shared_ptr<Shared> shared)
      : ws_(std::move(stream)),
        shared_(std::move(shared)),
        state_(std::make_shared<WebSocketState>()),
        stall_(ws_.get_executor()) {}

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

  // A message goes out in pieces, each a frame of its own, so that a client
  // reading slowly shows progress within the stall bound.
  void write_next() {
    if (ended_) return;
    if (out_.empty()) {
      if (closing_ && !close_sent_) return send_close();
      stall_.cancel();
      return;
    }
    writing_ = true;
    const std::string& message = out_.front();
    const std::size_t piece = std::min(kWritePieceBytes, message.size() - written_);
    const bool last = written_ + piece == message.size();
    if (written_ == 0) ws_.text(true);
    watch_for_stall();
    ws_.async_write_some(last, asio::buffer(message.data() + written_, piece),
                         [self = this->shared_from_this(), piece, last](beast::error_code ec, std::size_t) {
                           self->writing_ = false;
                           if (ec) return self->end();
                           ++self->pieces_written_;
                           self->written_ += piece;
                           {
                             std::lock_guard lock(self->state_->mutex);
                             self->state_->outbox_bytes -= piece;
                             self->state_->room.notify_all();
                           }
                           if (last) {
                             self->out_.pop_front();
                             self->written_ = 0;
                           }
                           self->write_next();
                         });
  }

  // Lets the client go when the write now starting does not end in time.
  void watch_for_stall() {
    stall_.expires_after(kStalledClientTimeout);
    stall_.async_wait([self = this->shared_from_this(), at = pieces_written_](beast::error_code ec) {
      if (ec || self->ended_ || self->pieces_written_ != at) return;
      base::log::warn("A WebSocket client does not read its messages; it is disconnected");
      self->end();
    });
  }

  void begin_close(websocket::close_code code) {
    if (closing_ || ended_) return;
    closing_ = true;
    close_code_ = code;
    {
      std::lock_guard lock(state_->mutex);
      state_->closing = true;
      state_->room.notify_all();
    }
    if (!writing_) write_next();
  }

  void send_close() {
    close_sent_ = true;
    watch_for_stall();
    ws_.async_close(close_code_, [self = this->shared_from_this()](beast::error_code ec) {
      self->stall_.cancel();
      if (ec) self->end();
      // Otherwise the pending read ends once the peer answers the close.
    });
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    state_->mark_closed();
    stall_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  websocket::stream<Stream> ws_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<WebSocketState> state_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_;
  std::deque<std::string> out_;
  // Of the front message.
  std::size_t written_ = 0;
  asio::steady_timer stall_;
  std::uint64_t pieces_written_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  bool ended_ = false;
  websocket::close_code close_code_ = websocket::close_code::normal;
};

template <class Stream>
void accept_websocket_on(Stream&& stream, std::shared_ptr<Shared> shared, http::request<http::string_body> request,
                         Headers extra, WebSocketOpened on_open) {
  auto session = std::make_shared<WsSession<Stream>>(std::move(stream), std::move(shared));
  session->start(std::move(request), std::move(extra), std::move(on_open));
}

}  // namespace nuvex::net::detail
