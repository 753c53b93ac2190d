#include "net/http_server.hpp"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "net/http_server_parts.hpp"

namespace nuvex::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace detail {

void split_target(std::string_view target, std::string& path, std::string& query) {
  auto q = target.find('?');
  path = std::string(target.substr(0, q));
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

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

std::string EventStream::event_text(std::string_view data) {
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
  return framed;
}

bool EventStream::send_event(std::string_view data, const base::CancellationToken& token) const {
  return write(event_text(data), token);
}

bool EventStream::write(std::string bytes, const base::CancellationToken& token) const {
  {
    std::unique_lock lock(state_->mutex);
    auto& s = *state_;
    auto waited = base::cancellable_wait(lock, s.room, token, {}, [&] {
      return s.closed || s.unsent == 0 || s.unsent + bytes.size() <= detail::kMaxUnsentBytes;
    });
    if (!waited || s.closed) return false;
    s.unsent += bytes.size();
    s.pending.push_back(std::move(bytes));
  }
  state_->poke();
  return true;
}

bool EventStream::write_at_once(std::string bytes) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    state_->unsent += bytes.size();
    state_->pending.push_back(std::move(bytes));
  }
  state_->poke();
  return true;
}

void EventStream::close() const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    state_->room.notify_all();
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

bool WebSocket::send_text(std::string message, const base::CancellationToken& token) const {
  std::unique_lock lock(state_->mutex);
  auto& s = *state_;
  auto waited = base::cancellable_wait(lock, s.room, token, {}, [&] {
    return s.closing || !s.send || s.outbox_bytes == 0 || s.outbox_bytes + message.size() <= detail::kMaxUnsentBytes;
  });
  if (!waited || s.closing || !s.send) return false;
  s.outbox_bytes += message.size();
  s.send(std::move(message));
  return true;
}

std::optional<std::string> WebSocket::receive() const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return !state_->inbox.empty() || state_->closed; });
  if (state_->inbox.empty()) return std::nullopt;
  std::string message = std::move(state_->inbox.front());
  state_->inbox.pop_front();
  state_->inbox_bytes -= message.size();
  if (state_->paused && state_->inbox_bytes < detail::kMaxInboxBytes && state_->resume) {
    state_->paused = false;
    state_->resume();
  }
  return message;
}

void WebSocket::close() const {
  std::lock_guard lock(state_->mutex);
  if (state_->closing) return;
  state_->closing = true;
  state_->room.notify_all();
  if (state_->close) state_->close();
}

bool WebSocket::is_open() const {
  std::lock_guard lock(state_->mutex);
  return !state_->closing;
}

// ---- the server ----

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::shared_ptr<detail::Shared> shared = std::make_shared<detail::Shared>();
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  bool stopped = false;

  void accept() {
    acceptor.async_accept(asio::make_strand(io), [this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        base::log::warn("HTTP server accept failed", {{"error", ec.message()}});
        return accept();
      }
      // Replies and notifications go out as several small writes: with
      // Nagle's algorithm each one after the first would wait for the
      // peer's delayed acknowledgement of the one before (about 40 ms).
      boost::system::error_code nodelay_ec;
      socket.set_option(tcp::no_delay(true), nodelay_ec);
      boost::system::error_code peer_ec;
      auto peer = socket.remote_endpoint(peer_ec);
      if (!peer_ec) {
        if (shared->ssl) {
          detail::run_https_session(std::move(socket), shared, peer);
        } else {
          detail::run_http_session(std::move(socket), shared, peer);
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
        boost::system::error_code ignored;
        acceptor.close(ignored);
        closed.set_value();
      });
      done.wait_for(detail::kStopGrace);
    }
    std::vector<std::shared_ptr<detail::SessionBase>> live;
    {
      std::lock_guard lock(shared->mutex);
      for (auto& [raw, weak] : shared->sessions)
        if (auto session = weak.lock()) live.push_back(std::move(session));
    }
    for (auto& session : live) session->post_stop();
    live.clear();
    auto deadline = std::chrono::steady_clock::now() + detail::kStopGrace;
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
    std::unordered_map<detail::SessionBase*, std::shared_ptr<detail::SessionBase>> waiting;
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

  boost::system::error_code ec;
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
