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
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

namespace nuvex::net {
namespace {
struct Pending;
}  // namespace

struct LoopbackResponderAccess {
  static LoopbackResponder make(std::shared_ptr<Pending> pending);
};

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

// A request a deferred route left open. Whoever answers first (a responder
// on any thread, or the server as it stops) flips `answered`; the answer is
// then written on the server's thread.
struct Pending {
  std::mutex mutex;
  bool answered = false;  // guarded by mutex
  // Set before the route sees the request, read-only afterwards.
  std::weak_ptr<Bound> bound;
  LoopbackResponse unanswered;
  // Server thread only: keeps the connection alive while nothing is being
  // read or written on it.
  std::shared_ptr<Session> session;

  bool claim() {
    std::lock_guard lock(mutex);
    return !std::exchange(answered, true);
  }
};

// The server's state; touched only on the server's thread once it runs.
struct Core {
  std::shared_ptr<Bound> bound;
  LoopbackRoutes routes;
  std::function<void(const base::Error&)> on_error;
  bool stopping = false;
  std::optional<base::Error> failure;
  std::list<std::weak_ptr<Session>> sessions;
  std::list<std::shared_ptr<Pending>> pending;

  void accept_next();
  void stop(bool close_busy);
  // The answer, or none when a deferred route holds the request.
  std::optional<http::response<http::string_body>> respond(const http::request<http::string_body>& request,
                                                           const std::shared_ptr<Session>& session);
};

http::response<http::string_body> to_http(LoopbackResponse out) {
  http::response<http::string_body> response;
  response.result(static_cast<unsigned>(out.status));
  response.set(http::field::content_type, out.content_type);
  response.body() = std::move(out.body);
  return response;
}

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
    version_ = request.version();
    keep_alive_ = request.keep_alive();
    if (auto response = core_.respond(request, shared_from_this())) write(std::move(*response));
  }

 public:
  void write(http::response<http::string_body> response) {
    response_ = std::move(response);
    response_.version(version_);
    response_.keep_alive(keep_alive_ && !core_.stopping);
    response_.prepare_payload();
    stream_.expires_after(kIdleTimeout);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](error_code write_ec, std::size_t) { self->on_write(write_ec); });
  }

 private:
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
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool idle_ = false;
};

// Runs on the server's thread: it is posted there, or called there by the
// server itself.
void deliver(const std::shared_ptr<Pending>& pending, LoopbackResponse response) {
  if (auto session = std::move(pending->session)) session->write(to_http(std::move(response)));
}

bool complete(const std::shared_ptr<Pending>& pending, LoopbackResponse response) {
  if (!pending->claim()) return false;
  // The server answers every open request before it ends, so a claim that
  // succeeds always finds it still there.
  const auto bound = pending->bound.lock();
  if (!bound) return false;
  asio::post(bound->ioc,
             [pending, response = std::move(response)]() mutable { deliver(pending, std::move(response)); });
  return true;
}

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
  for (auto& open : pending)
    if (open->claim()) deliver(open, open->unanswered);
  pending.clear();
  for (auto& weak : sessions)
    if (auto s = weak.lock()) s->close_if(close_busy);
}

std::optional<http::response<http::string_body>> Core::respond(const http::request<http::string_body>& request,
                                                               const std::shared_ptr<Session>& session) {
  const std::string_view target(request.target().data(), request.target().size());
  const auto q = target.find('?');
  http::response<http::string_body> response;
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
  if (const auto* handler = std::get_if<LoopbackHandler>(&route->second)) return to_http((*handler)(in));
  const auto& deferred = std::get<LoopbackDeferredRoute>(route->second);
  auto open = std::make_shared<Pending>();
  open->bound = bound;
  open->unanswered = deferred.unanswered;
  open->session = session;
  pending.remove_if([](const std::shared_ptr<Pending>& p) { return !p->session; });
  pending.push_back(open);
  deferred.handler(in, LoopbackResponderAccess::make(std::move(open)));
  return std::nullopt;
}

}  // namespace

struct LoopbackResponder::Handle {
  std::shared_ptr<Pending> pending;
  explicit Handle(std::shared_ptr<Pending> p) : pending(std::move(p)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // The last copy dropped unanswered: the browser is not left hanging.
  ~Handle() { complete(pending, pending->unanswered); }
};

LoopbackResponder LoopbackResponderAccess::make(std::shared_ptr<Pending> pending) {
  return LoopbackResponder(std::make_shared<LoopbackResponder::Handle>(std::move(pending)));
}

bool LoopbackResponder::respond(LoopbackResponse response) const {
  return complete(handle_->pending, std::move(response));
}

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
  if (ec)
    return std::unexpected(base::Error::of(std::error_code(ec.value(), std::system_category()), ec.message()));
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
