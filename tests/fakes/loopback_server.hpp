#pragma once

#include <httplib.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "base/cancellation.hpp"

namespace nuvex::fakes {

// An HTTP server on 127.0.0.1 at a free port, serving on threads of its own
// for the life of the object. Routes are registered before it starts, as
// httplib requires. A handler that holds a response open must wait on
// `stopping` (or a token it cancels), which is cancelled first at shutdown:
// the server joins its handlers before it returns.
class LoopbackServer {
 public:
  using Routes = std::function<void(httplib::Server& server, const base::CancellationToken& stopping)>;

  explicit LoopbackServer(const Routes& routes) : LoopbackServer(std::make_unique<httplib::Server>(), "http", routes) {}

  // `server` may be a TLS server; `scheme` is what origin() names.
  LoopbackServer(std::unique_ptr<httplib::Server> server, std::string scheme, const Routes& routes)
      : server_(std::move(server)), scheme_(std::move(scheme)) {
    // Idle keep-alive connections hold a server thread; this bounds how long
    // one can delay shutdown when its client is still alive.
    server_->set_keep_alive_timeout(1);
    routes(*server_, stopping_);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] {
      server_->listen_after_bind();
      listen_returned_ = true;
    });
    // stop() does nothing until the accept loop runs, so wait for it.
    while (!server_->is_running() && !listen_returned_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~LoopbackServer() {
    stopping_.cancel();
    server_->stop();
    thread_.join();
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return fmt::format("{}://127.0.0.1:{}", scheme_, port_); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  base::CancellationToken stopping_;
  int port_ = 0;
  std::atomic<bool> listen_returned_ = false;
  std::thread thread_;
};

// Blocks until `gate` or `stopping` is cancelled.
inline void wait_either(const base::CancellationToken& gate, const base::CancellationToken& stopping) {
  auto reg = stopping.on_cancel([gate] { gate.cancel(); });
  gate.wait();
}

}  // namespace nuvex::fakes
