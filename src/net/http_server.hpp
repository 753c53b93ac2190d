#pragma once

// An HTTP/1.1 server with optional TLS, server-sent event bodies and
// WebSocket upgrades, serving on threads of its own; its handlers' side is in
// http_server_types.hpp.

#include <cstdint>
#include <memory>

#include "base/error.hpp"
#include "net/http_server_types.hpp"

namespace nuvex::net {

// A path no route serves gets 404, a served path asked with a method none of
// its routes takes 405, both with an empty body. Stopping (explicitly or by
// destruction) stops accepting, ends event streams, closes WebSockets with
// "going away", lets answers in progress go out for up to two seconds and
// joins the threads.
class HttpServer {
 public:
  // Errors: the address does not parse, it cannot be bound, the certificate
  // or key does not load.
  static base::Result<HttpServer> start(HttpServerOptions options);

  HttpServer(HttpServer&&) noexcept;
  HttpServer& operator=(HttpServer&&) noexcept;
  ~HttpServer();

  std::uint16_t port() const;
  void stop();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvex::net
