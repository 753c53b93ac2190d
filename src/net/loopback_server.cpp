#include "net/loopback_server.hpp"
#include "net/form_query.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cerrno>
#include <chrono>
#include <exception>
#include <future>
#include <list>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

namespace nuvex::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// An idle keep-alive connection is dropped after this long.
constexpr auto kIdleTimeout = std::chrono::seconds(30);
// How long a shutdown waits for a request in hand before it abandons it.
constexpr auto kShutdownGrace = std::chrono::seconds(2);
// GET requests carry no body worth reading.
constexpr std::uint64_t kBodyLimit = 64 * 1024;

// Children started elsewhere in the process (a browser, say) must not inherit
// the sockets: a listener kept open by a child would go on accepting.
void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Peers that gave up between connecting and being accepted are no reason to
// stop serving.
bool transient_accept_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted || ec == asio::error::try_again;
}

struct Bound {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
};

class Session;

// The server's state; touched only on the server's thread once it runs.
struct Core {
  std::unique_ptr<Bound> bound;
  LoopbackRoutes routes;
  std::function<void(const base::Error&)> on_error;
  bool stopping = false;
  std::optional<base::Error> failure;
  std::list<std::weak_ptr<Session>> sessions;

  void accept_next();
  void stop(bool close_busy);
  http::response<http::string_body> respond(const http::request<http::string_body>& request);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Core& core) : stream_(std::move(socket)), core_(core) {}

  void read_next() {
    if (core_.stopping) return close();
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    idle_ = true;
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
  }

  void close_if(bool busy_too) {
    if (idle_ || busy_too) close();
  }

 private:
  void on_read(const error_code& ec) {
    idle_ = false;
    // End of stream, a timeout, a malformed request or a shutdown: all end
    // the connection.
    if (ec) return close();
    const auto& request = parser_->get();
    response_ = core_.respond(request);
    response_.keep_alive(request.keep_alive() && !core_.stopping);
    response_.prepare_payload();
    stream_.expires_after(kIdleTimeout);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](error_code write_ec, std::size_t) { self->on_write(write_ec); });
  }

  void on_write(const error_code& ec) {
    if (ec || !response_.keep_alive()) return close();
    read_next();
  }

  void close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Core& core_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  bool idle_ = false;
};

void Core::accept_next() {
  bound->acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
      if (transient_accept_error(ec)) return accept_next();
      failure = base::Error(ec.message());
      return stop(true);
    }
    set_cloexec(socket.native_handle());
    auto session = std::make_shared<Session>(std::move(socket), *this);
    sessions.remove_if([](const std::weak_ptr<Session>& s) { return s.expired(); });
    sessions.push_back(session);
    session->read_next();
    accept_next();
  });
}

void Core::stop(bool close_busy) {
  stopping = true;
  error_code ignored;
  bound->acceptor.close(ignored);
  for (auto& weak : sessions)
    if (auto s = weak.lock()) s->close_if(close_busy);
}

http::response<http::string_body> Core::respond(const http::request<http::string_body>& request) {
  const std::string_view target(request.target().data(), request.target().size());
  const auto q = target.find('?');
  http::response<http::string_body> response;
  response.version(request.version());
  LoopbackRequest in{std::string(target.substr(0, q)), {}};
  const auto route = routes.find(in.path);
  if (route == routes.end()) {
    response.result(http::status::not_found);
    return response;
  }
  if (request.method() != http::verb::get) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET");
    return response;
  }
  if (q != std::string_view::npos) in.query = parse_form_query(target.substr(q + 1));
  LoopbackResponse out = route->second(in);
  response.result(static_cast<unsigned>(out.status));
  response.set(http::field::content_type, out.content_type);
  response.body() = std::move(out.body);
  return response;
}

}  // namespace

struct LoopbackListener::Impl {
  std::unique_ptr<Bound> bound;
};

LoopbackListener::LoopbackListener(std::unique_ptr<Impl> impl, std::uint16_t port)
    : impl_(std::move(impl)), port_(port) {}
LoopbackListener::LoopbackListener(LoopbackListener&&) noexcept = default;
LoopbackListener& LoopbackListener::operator=(LoopbackListener&&) noexcept = default;
LoopbackListener::~LoopbackListener() = default;

base::Result<LoopbackListener> LoopbackListener::bind(std::uint16_t port) {
  auto bound = std::make_unique<Bound>();
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  // Created close-on-exec from the start: setting the flag afterwards would
  // leave a moment in which a child started on another thread inherits it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(std::system_category().message(errno));
  error_code ec;
  bound->acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::fail(ec.message());
  }
  bound->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) bound->acceptor.bind(endpoint, ec);
  if (!ec) bound->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = bound->acceptor.local_endpoint(ec);
  if (ec) return base::fail(ec.message());
  return LoopbackListener(std::make_unique<Impl>(Impl{std::move(bound)}), local.port());
}

struct LoopbackServer::Impl {
  Core core;
  std::thread thread;
  std::future<void> done;
};

LoopbackServer::LoopbackServer(std::shared_ptr<Impl> impl, std::uint16_t port) : impl_(std::move(impl)), port_(port) {}
LoopbackServer::LoopbackServer(LoopbackServer&&) noexcept = default;
LoopbackServer& LoopbackServer::operator=(LoopbackServer&& other) noexcept {
  if (this != &other) {
    shutdown();
    impl_ = std::move(other.impl_);
    port_ = other.port_;
  }
  return *this;
}
LoopbackServer::~LoopbackServer() { shutdown(); }

LoopbackServer LoopbackServer::start(LoopbackListener listener, LoopbackRoutes routes,
                                     std::function<void(const base::Error&)> on_error) {
  auto impl = std::make_shared<Impl>();
  impl->core.bound = std::move(listener.impl_->bound);
  impl->core.routes = std::move(routes);
  impl->core.on_error = std::move(on_error);
  std::promise<void> done;
  impl->done = done.get_future();
  // The thread keeps the state alive, so a server asked to stop from its own
  // handler can be detached and finish on its own.
  impl->thread = std::thread([impl, done = std::move(done)]() mutable {
    Core& core = impl->core;
    try {
      core.accept_next();
      core.bound->ioc.run();
    } catch (const std::exception& e) {
      if (!core.failure) core.failure = base::Error(e.what());
      core.stop(true);
    }
    if (core.failure && core.on_error) core.on_error(*core.failure);
    core.routes.clear();
    done.set_value();
  });
  return LoopbackServer(std::move(impl), listener.port());
}

void LoopbackServer::shutdown() {
  if (!impl_) return;
  const std::shared_ptr<Impl> impl = std::move(impl_);
  asio::post(impl->core.bound->ioc, [&core = impl->core] {
    if (!core.stopping) core.stop(false);
  });
  if (std::this_thread::get_id() == impl->thread.get_id()) {
    impl->thread.detach();
    return;
  }
  if (impl->done.wait_for(kShutdownGrace) == std::future_status::timeout) impl->core.bound->ioc.stop();
  impl->thread.join();
}

}  // namespace nuvex::net
