#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for short local exchanges, such as a
// browser coming back from a sign-in page. It serves GET routes on a thread
// of its own until its owner stops it or drops it. A route either answers at
// once or hands the request to whoever can answer it later (a sign-in that
// must first exchange the code it was given).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace nuvex::net {

struct LoopbackRequest {
  std::string path;  // as received, without the query
  // The query's pairs in order, form-decoded ("+" is a space, "%XX" a byte;
  // a malformed escape stays as it is). Keys may repeat.
  std::vector<std::pair<std::string, std::string>> query{};
};

struct LoopbackResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body{};
};

// Runs on the server's thread, one request at a time, so it must not block:
// shutting the server down waits for the request in hand.
using LoopbackHandler = std::function<LoopbackResponse(const LoopbackRequest&)>;

// The answer to one request that its route left open. Copies share it; any
// thread may complete it, and the first answer is the one sent: later ones,
// and any after the server has answered the request itself (below), are
// ignored. Completing never blocks, also not after the server is gone.
class LoopbackResponder {
 public:
  // Whether this call answered the request.
  bool respond(LoopbackResponse response) const;

 private:
  friend struct LoopbackResponderAccess;
  struct Handle;
  explicit LoopbackResponder(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<Handle> handle_;
};

// A route that answers later. The handler runs on the server's thread and
// must not block either: it passes the responder on to the thread that will
// answer. The request gets `unanswered` when the server shuts down first (a
// shutdown never waits for the responder's holder) or when the last copy of
// the responder is dropped without answering.
struct LoopbackDeferredRoute {
  std::function<void(const LoopbackRequest&, LoopbackResponder)> handler;
  LoopbackResponse unanswered{.status = 503, .content_type = "text/plain; charset=utf-8", .body = {}};
};

using LoopbackRoute = std::variant<LoopbackHandler, LoopbackDeferredRoute>;
// Exact paths to their GET routes. Other paths get 404, other methods on a
// known path 405, both with an empty body.
using LoopbackRoutes = std::map<std::string, LoopbackRoute, std::less<>>;

// A listening socket on 127.0.0.1, bound and not yet served, so that its port
// can be handed out before the server starts.
class LoopbackListener {
 public:
  // Port 0 lets the system choose. The error is the system's ("Address
  // already in use"), its std::error_code the typed payload.
  static base::Result<LoopbackListener> bind(std::uint16_t port);

  LoopbackListener(LoopbackListener&&) noexcept;
  LoopbackListener& operator=(LoopbackListener&&) noexcept;
  ~LoopbackListener();

  std::uint16_t port() const { return port_; }

 private:
  friend class LoopbackServer;
  struct Impl;
  LoopbackListener(std::unique_ptr<Impl> impl, std::uint16_t port);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// A running server; the object is its shutdown handle. Shutting down stops
// accepting at once, closes idle connections, answers requests left open by
// deferred routes with their `unanswered` response (an answer already given
// but not yet written still goes out), lets a request in hand finish and
// joins the thread, so the port accepts nothing once it returns. The
// routes (and whatever their handlers hold) are destroyed on the server's
// thread when it ends, also when it ends by itself after an error.
class LoopbackServer {
 public:
  // `on_error` runs on the server's thread when serving fails (never for a
  // requested shutdown); the server then ends by itself.
  static LoopbackServer start(LoopbackListener listener, LoopbackRoutes routes,
                              std::function<void(const base::Error&)> on_error = {});

  LoopbackServer(LoopbackServer&&) noexcept;
  LoopbackServer& operator=(LoopbackServer&&) noexcept;
  ~LoopbackServer();  // shuts down

  std::uint16_t port() const { return port_; }

  // Idempotent. Called from one of the server's own handlers it only asks the
  // server to stop, as that thread cannot wait for itself.
  void shutdown();

 private:
  struct Impl;
  LoopbackServer(std::shared_ptr<Impl> impl, std::uint16_t port);

  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace nuvex::net
