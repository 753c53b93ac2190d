#include "net/websocket_client.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/oneshot.hpp"
#include "net/url.hpp"

namespace nuvex::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using base::Result;

namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::unexpected<base::Error> beast_error(std::string_view what, const beast::error_code& ec) {
  return base::fail(fmt::format("{}: {}", what, ec.message()));
}

std::unexpected<base::Error> read_failure(const beast::error_code& ec) {
  // Beast's own bound (see kSilenceLimit) cut a silence or a closing
  // handshake short.
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted)
    return base::fail("WebSocket read failed: the peer stopped answering");
  return beast_error("WebSocket read failed", ec);
}

// One outgoing frame: a text message, or the close frame when `text` is none.
struct Outgoing {
  std::optional<std::string> text;
  base::OneshotSender<Result<void>> done;
};

}  // namespace

Result<WebSocketRequest> WebSocketRequest::create(std::string_view url, const Headers& headers) {
  auto parsed = Url::parse(url, {.any_scheme = true});
  if (!parsed) return std::unexpected(std::move(parsed).error().context("invalid WebSocket URL"));
  WebSocketRequest r;
  const std::string scheme = parsed->scheme();
  if (scheme != "ws" && scheme != "wss") return base::fail(fmt::format("URL scheme is not ws or wss: {}", scheme));
  auto host = parsed->host();
  if (!host || host->empty()) return base::fail("WebSocket URL has no host");
  r.url_ = std::string(url);
  r.tls_ = scheme == "wss";
  r.host_ = *host;
  if (r.host_.size() > 2 && r.host_.front() == '[' && r.host_.back() == ']')
    r.host_ = r.host_.substr(1, r.host_.size() - 2);
  r.port_ = parsed->port().value_or(r.tls_ ? "443" : "80");
  r.target_ = parsed->path();
  if (auto q = parsed->query()) r.target_ += "?" + *q;
  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name)) return base::fail("invalid HTTP header name");
    if (!valid_header_value(value)) return base::fail("invalid HTTP header value");
    std::erase_if(r.headers_, [&](const auto& h) { return beast::iequals(h.first, name); });
    r.headers_.emplace_back(name, value);
  }
  return r;
}

// The connection's own side, one per stream type; everything here runs on
// the client's thread.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void start_connect(std::function<void(Result<void>)> done) = 0;
  virtual void abort() = 0;
  virtual void enqueue(Outgoing out) = 0;
  virtual void start_reading() = 0;
  // After the reader stopped for want of room in the queue.
  virtual void resume_reading() = 0;
};

// What the reader holds for receivers before it stops reading, so that a
// peer sending faster than it is read waits in TCP's window instead of
// filling memory. One message past the byte bound is still taken (its size
// is bounded by `max_message_bytes`).
constexpr std::size_t kQueuedMessages = 64;
constexpr std::size_t kQueuedBytes = std::size_t{4} << 20;
// Half of it without a byte from the peer sends a ping; the whole of it
// ends the connection.
constexpr std::chrono::seconds kSilenceLimit{10};

struct WebSocketClient::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  // One more than the messages held: room for the end after them.
  base::Channel<WebSocketReceived> incoming = base::channel<WebSocketReceived>(kQueuedMessages + 1);
  std::unique_ptr<Connection> connection;
  std::thread thread;

  std::mutex mu;
  // The read error or end, once a receiver has reached it.
  std::optional<WebSocketReceived> last;

  // What `incoming` holds, and whether the reader stopped for want of room.
  std::mutex flow_mu;
  std::size_t queued_messages = 0;
  std::size_t queued_bytes = 0;
  bool reader_paused = false;

  bool has_room() const { return queued_messages < kQueuedMessages && queued_bytes < kQueuedBytes; }

  // On the client's thread, before a message goes into `incoming`: whether
  // the reader may go on. If not, the receiver that makes room restarts it.
  bool taken(std::size_t bytes) {
    std::lock_guard lk(flow_mu);
    ++queued_messages;
    queued_bytes += bytes;
    reader_paused = !has_room();
    return !reader_paused;
  }

  ~Impl() {
    asio::post(io, [this] {
      if (connection) connection->abort();
    });
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
    connection.reset();
  }

  WebSocketReceived settle(WebSocketReceived item) {
    if (!item || !*item) {
      std::lock_guard lk(mu);
      if (!last) last = item;
    } else {
      released((*item)->data.size());
    }
    return item;
  }

  // A receiver took a message out of `incoming`.
  void released(std::size_t bytes) {
    {
      std::lock_guard lk(flow_mu);
      --queued_messages;
      queued_bytes -= bytes;
      if (!reader_paused || !has_room()) return;
      reader_paused = false;
    }
    asio::post(io, [this] {
      if (connection) connection->resume_reading();
    });
  }
};

namespace {

template <class Stream>
class ConnectionOf final : public Connection {
 public:
  ConnectionOf(WebSocketClient::Impl& impl, const WebSocketRequest& request, const WebSocketClientOptions& options,
               Stream stream)
      : impl_(impl),
        request_(request),
        options_(options),
        ws_(std::move(stream)),
        resolver_(impl.io),
        timer_(impl.io),
        incoming_(impl.incoming.sender) {}

  void start_connect(std::function<void(Result<void>)> done) override {
    connect_done_ = std::move(done);
    timer_.expires_after(options_.connect_timeout);
    timer_.async_wait([this](beast::error_code ec) {
      if (ec || connected_) return;
      timed_out_ = true;
      resolver_.cancel();
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
    resolver_.async_resolve(request_.host(), request_.port(),
                            [this](beast::error_code ec, tcp::resolver::results_type results) {
                              if (ec) return finish_connect(beast_error("resolving the host failed", ec));
                              on_resolved(results);
                            });
  }

  void abort() override {
    aborted_ = true;
    timer_.cancel();
    resolver_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void enqueue(Outgoing out) override {
    if (ended_ && out.text) {
      out.done.send(base::fail("WebSocket connection is closed"));
      return;
    }
    outbox_.push_back(std::move(out));
    if (!writing_) write_next();
  }

  void start_reading() override { read_next(); }
  void resume_reading() override {
    if (!ended_) read_next();
  }

 private:
  void on_resolved(const tcp::resolver::results_type& results) {
    beast::get_lowest_layer(ws_).async_connect(results, [this](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return finish_connect(beast_error("connecting failed", ec));
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
      if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
        SSL* ssl = ws_.next_layer().native_handle();
        if (is_ip_literal(request_.host())) {
          X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), request_.host().c_str());
        } else {
          SSL_set_tlsext_host_name(ssl, request_.host().c_str());
          SSL_set1_host(ssl, request_.host().c_str());
        }
        ws_.next_layer().async_handshake(asio::ssl::stream_base::client, [this](beast::error_code tls_ec) {
          if (tls_ec) return finish_connect(beast_error("TLS handshake failed", tls_ec));
          handshake();
        });
      } else {
        handshake();
      }
    });
  }

  void handshake() {
    ws_.set_option(websocket::stream_base::decorator([headers = request_.headers()](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws_.read_message_max(options_.max_message_bytes);
    const bool default_port = request_.port() == (request_.tls() ? "443" : "80");
    std::string host = request_.host().find(':') != std::string::npos ? "[" + request_.host() + "]" : request_.host();
    if (!default_port) host += ":" + request_.port();
    ws_.async_handshake(host, request_.target(), [this](beast::error_code ec) {
      if (ec) return finish_connect(beast_error("WebSocket handshake failed", ec));
      connected_ = true;
      // A quiet peer is pinged; one that answers nothing, not even that,
      // is gone. The same bound ends the closing handshake that follows a
      // protocol error or an oversized frame, which the peer may never
      // answer.
      websocket::stream_base::timeout t{};
      t.handshake_timeout = std::chrono::seconds(10);
      t.idle_timeout = kSilenceLimit;
      t.keep_alive_pings = true;
      ws_.set_option(t);
      finish_connect({});
    });
  }

  void finish_connect(Result<void> result) {
    timer_.cancel();
    if (!result && timed_out_) result = std::unexpected(base::elapsed_error());
    if (!result && aborted_) result = base::fail("WebSocket connection cancelled");
    if (auto done = std::exchange(connect_done_, nullptr)) done(std::move(result));
  }

  void read_next() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        ended_ = true;
        if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
          (void)incoming_.try_send(WebSocketReceived(std::nullopt));
        } else if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
          (void)incoming_.try_send(WebSocketReceived(
              base::fail(fmt::format("WebSocket message is larger than {} bytes", options_.max_message_bytes))));
        } else if (!aborted_) {
          (void)incoming_.try_send(WebSocketReceived(read_failure(ec)));
        }
        fail_outbox();
        return;
      }
      WebSocketMessage message{.binary = ws_.got_binary(), .data = beast::buffers_to_string(buffer_.data())};
      buffer_.consume(buffer_.size());
      const bool go_on = impl_.taken(message.data.size());
      (void)incoming_.try_send(WebSocketReceived(std::move(message)));
      if (go_on) read_next();
    });
  }

  void write_next() {
    if (outbox_.empty()) return;
    writing_ = true;
    Outgoing& front = outbox_.front();
    if (!front.text) {
      if (ended_ || closing_) return complete_write({});
      closing_ = true;
      ws_.async_close(websocket::close_code::normal, [this](beast::error_code ec) {
        // The peer may have closed first; the stream is closed either way.
        if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted && !ended_)
          return complete_write(beast_error("WebSocket close failed", ec));
        complete_write({});
      });
      return;
    }
    if (ended_ || closing_) return complete_write(base::fail("WebSocket connection is closed"));
    ws_.text(true);
    ws_.async_write(asio::buffer(*front.text), [this](beast::error_code ec, std::size_t) {
      if (ec) return complete_write(beast_error("WebSocket write failed", ec));
      complete_write({});
    });
  }

  void complete_write(Result<void> result) {
    Outgoing done = std::move(outbox_.front());
    outbox_.pop_front();
    writing_ = false;
    done.done.send(std::move(result));
    write_next();
  }

  // Called once the stream has ended; a close still queued is complete.
  void fail_outbox() {
    if (writing_) return;  // the write in flight completes on its own and goes on from there
    while (!outbox_.empty()) {
      Outgoing done = std::move(outbox_.front());
      outbox_.pop_front();
      done.done.send(done.text ? Result<void>(base::fail("WebSocket connection is closed")) : Result<void>{});
    }
  }

  WebSocketClient::Impl& impl_;
  WebSocketRequest request_;
  WebSocketClientOptions options_;
  websocket::stream<Stream> ws_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  base::Sender<WebSocketReceived> incoming_;
  std::function<void(Result<void>)> connect_done_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> outbox_;
  bool connected_ = false;
  bool timed_out_ = false;
  bool aborted_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
};

Result<void> wait_done(base::OneshotReceiver<Result<void>>& rx, const base::CancellationToken& token,
                       base::Deadline deadline) {
  auto got = rx.recv(token, deadline);
  if (got) return std::move(*got);
  switch (got.error()) {
    case base::WaitError::TimedOut: return std::unexpected(base::elapsed_error());
    case base::WaitError::Cancelled: return base::fail("WebSocket operation cancelled");
    case base::WaitError::Closed: break;
  }
  return base::fail("WebSocket connection is closed");
}

}  // namespace

Result<std::unique_ptr<WebSocketClient>> WebSocketClient::connect(const WebSocketRequest& request,
                                                                  const WebSocketClientOptions& options,
                                                                  const base::CancellationToken& token) {
  auto impl = std::make_unique<Impl>();
  if (request.tls()) {
    beast::error_code ec;
    impl->ssl.set_default_verify_paths(ec);
    if (ec) return beast_error("loading the system's trusted certificates failed", ec);
    impl->ssl.set_verify_mode(asio::ssl::verify_peer);
    impl->connection = std::make_unique<ConnectionOf<beast::ssl_stream<beast::tcp_stream>>>(
        *impl, request, options, beast::ssl_stream<beast::tcp_stream>(impl->io, impl->ssl));
  } else {
    impl->connection =
        std::make_unique<ConnectionOf<beast::tcp_stream>>(*impl, request, options, beast::tcp_stream(impl->io));
  }
  auto [done_tx, done_rx] = base::oneshot<Result<void>>();
  Connection* connection = impl->connection.get();
  asio::post(impl->io, [connection, tx = std::make_shared<base::OneshotSender<Result<void>>>(std::move(done_tx))] {
    connection->start_connect([tx](Result<void> r) { tx->send(std::move(r)); });
  });
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  auto connected = [&] {
    const auto registration =
        token.on_cancel([io = &impl->io, connection] { asio::post(*io, [connection] { connection->abort(); }); });
    return wait_done(done_rx, {}, {});
  }();
  if (!connected) return std::unexpected(std::move(connected).error());
  asio::post(impl->io, [connection] { connection->start_reading(); });
  return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketClient::~WebSocketClient() = default;

Result<void> WebSocketClient::send_text(std::string text, base::Deadline deadline) {
  auto [tx, rx] = base::oneshot<Result<void>>();
  Connection* connection = impl_->connection.get();
  asio::post(impl_->io, [connection, out = std::make_shared<Outgoing>(Outgoing{std::move(text), std::move(tx)})] {
    connection->enqueue(std::move(*out));
  });
  return wait_done(rx, {}, deadline);
}

Result<void> WebSocketClient::close(base::Deadline deadline) {
  auto [tx, rx] = base::oneshot<Result<void>>();
  Connection* connection = impl_->connection.get();
  asio::post(impl_->io, [connection, out = std::make_shared<Outgoing>(Outgoing{std::nullopt, std::move(tx)})] {
    connection->enqueue(std::move(*out));
  });
  return wait_done(rx, {}, deadline);
}

WebSocketReceived WebSocketClient::receive(const base::CancellationToken& token, base::Deadline deadline) {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->last) return *impl_->last;
  }
  auto got = impl_->incoming.receiver.recv(token, deadline);
  if (!got) {
    if (got.error() == base::WaitError::TimedOut) return std::unexpected(base::elapsed_error());
    if (got.error() == base::WaitError::Cancelled) return base::fail("WebSocket receive cancelled");
    return WebSocketReceived(std::nullopt);
  }
  return impl_->settle(std::move(*got));
}

std::optional<WebSocketReceived> WebSocketClient::try_receive() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->last) return *impl_->last;
  }
  auto got = impl_->incoming.receiver.try_recv();
  if (!got) {
    if (got.error() == base::TryError::Empty) return std::nullopt;
    return WebSocketReceived(std::nullopt);
  }
  return impl_->settle(std::move(*got));
}

void WebSocketClient::attach(std::shared_ptr<base::ChannelSignal> signal) {
  impl_->incoming.receiver.attach(std::move(signal));
}

}  // namespace nuvex::net
