#pragma once

// What the streamable-HTTP transport asks of HTTP: one POST per message, the
// GET of the server's event stream and the DELETE that ends a session. The
// plain client sends them as they are; wrappers (identity headers, a bearer
// token) sit in front of it behind the same interface.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "net/http_client.hpp"

namespace nuvex::mcp::streamable_http {

// Every method may be called from any thread; several at once.
class HttpSide {
 public:
  virtual ~HttpSide() = default;
  // `message` is `body` parsed. Returns once the reply's head is in.
  virtual base::Result<net::StreamingResponse> post(const std::string& uri, const base::Json& message, std::string body,
                                                    net::Headers headers, const base::CancellationToken& token) = 0;
  virtual base::Result<net::StreamingResponse> get(const std::string& uri, net::Headers headers,
                                                   const base::CancellationToken& token) = 0;
  // Bounded by `timeout` as a whole.
  virtual base::Result<net::HttpResponse> remove(const std::string& uri, net::Headers headers,
                                                 std::chrono::milliseconds timeout) = 0;
};

// Connections get this long to come up; a reply has no overall limit (an
// event stream may stay open for as long as the session).
inline constexpr std::chrono::seconds kConnectTimeout{30};

struct PlainClientOptions {
  // Sent first on every request; the request's own headers come after.
  net::Headers default_headers{};
  // Reach the server through this Unix-domain socket.
  std::optional<std::string> unix_socket{};
  // Empty: no proxy. Unset: the environment's proxy settings.
  std::optional<std::string> proxy{};
};

// Over `net::HttpClient`, following no redirect: a 3xx reaches the
// transport as it came. Never fails to build.
std::shared_ptr<HttpSide> plain_client(PlainClientOptions options);

}  // namespace nuvex::mcp::streamable_http
