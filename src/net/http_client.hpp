#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/task_local.hpp"
#include "net/http_error.hpp"
#include "net/multipart.hpp"

namespace nuvex::net {

// Header fields in wire order; names keep the case they were sent or received in.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Every member has an initializer so that designated initializers may name
// only the ones they set.
struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  // Sent instead of `body` as multipart/form-data, with the Content-Type and
  // boundary the transport chooses.
  std::shared_ptr<const MultipartForm> multipart{};
  // Bounds the whole exchange, redirects and body included.
  std::optional<std::chrono::milliseconds> timeout{};
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // In place of the client's read time-out (HttpClientOptions::read_timeout)
  // for this request: one exchange of a client may need a tighter silence
  // bound than the rest.
  std::optional<std::chrono::seconds> read_timeout{};
  bool follow_redirects = true;
  int max_redirects = 10;
  // Dropped (names compared without regard to ASCII case), besides the
  // client's own credential names, when a redirect leaves the origin: callers
  // know which of their headers carry secrets under names no rule can guess.
  std::vector<std::string> origin_bound_headers{};
  // 301, 302 and 303 repeat the request as it was instead of becoming a GET,
  // for APIs where a silently dropped body would be a wrong request.
  bool keep_method_on_redirect = false;
  // The most body bytes `HttpClient::send` holds; a longer body (a declared
  // length or what arrives) fails the request with an HttpError of kind
  // Body, so that a server cannot fill memory with an endless reply. Unset:
  // kDefaultMaxBodyBytes. `send_streaming` leaves the bound to the reader.
  std::optional<std::size_t> max_body_bytes{};
};

// Far above what the JSON APIs read whole through `send` answer; callers that
// read larger bodies whole set their own bound.
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{16} << 20;

struct HttpResponse {
  int status = 0;
  Headers headers{};
  std::string body{};
  std::string url{};  // after redirects

  // The first field of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A response whose head has arrived and whose body is still on the wire.
struct StreamingResponse {
  int status = 0;
  Headers headers{};
  std::string url{};  // after redirects
  // Chunks of the body as they arrive. A failed transfer yields one error and
  // ends; so does cancelling the request's token ("request cancelled").
  // Cancelling the token given to `next` only interrupts that call. The
  // transfer advances only while `next` waits, so a slow reader slows the
  // sender instead of buffering the body. Dropping the stream aborts the
  // transfer.
  base::Stream<base::Result<std::string>> body{nullptr};
  // Extra value for whoever reads the body: the instant by which the sender
  // wanted it read. The client itself ignores it.
  base::Deadline body_deadline{};

  std::optional<std::string_view> header(std::string_view name) const;

  // The body as lines without their "\n" or "\r\n"; a last line without a
  // terminator comes at the end. An error passes through and ends the stream.
  base::Stream<base::Result<std::string>> lines() &&;
};

struct HttpClientOptions {
  // Unset: the usual proxy variables of the environment (http_proxy,
  // https_proxy, all_proxy, no_proxy); empty: no proxy at all. Loopback hosts
  // are never proxied either way.
  std::optional<std::string> proxy{};
  std::string user_agent{};  // empty: no User-Agent header
  // PEM text of roots trusted in addition to the system's store, which stays
  // in use.
  std::optional<std::string> extra_roots_pem{};
  // PEM text of a client certificate chain followed by its private key.
  std::optional<std::string> identity_pem{};
  // Refuses every URL, redirect targets included, whose scheme is not https
  // before connecting.
  bool https_only = false;
  // Never offers HTTP/2 (neither by ALPN nor by upgrade), for servers or
  // proxies that mishandle it.
  bool http1_only = false;
  // The longest wait for the next bytes from the server; unset: no limit.
  std::optional<std::chrono::seconds> read_timeout{};
  // The bound of the whole exchange for requests without a `timeout` of
  // their own; unset: none. A server that trickles a byte now and then
  // passes every read time-out, so a client that nobody watches needs this.
  std::optional<std::chrono::milliseconds> request_timeout{};
  // Asked before each redirect is followed, with the target and the URLs
  // already requested in the chain (the first at the head). A refusal's text
  // ends the request as a redirect error.
  std::function<std::optional<std::string>(const std::string& target, const std::vector<std::string>& chain)>
      redirect_rule{};
  // Asked with the numeric address (IPv4 dotted, IPv6 without brackets) of
  // every connection before it is made: each hop of a redirect chain and each
  // address a host name resolves to, a proxy's included. A refusal's text is
  // the request's error (a connect error) unless another address of the host
  // is admitted and answers. Connections already open were admitted when
  // they were made.
  std::function<std::optional<std::string>(const std::string& address)> connect_rule{};
  // Every connection goes to this Unix-domain socket instead of the URL's
  // host and port (the URL still names the Host header and the path); no
  // proxy is used then.
  std::optional<std::string> unix_socket{};
};

namespace detail {
struct HttpClientState;
}

// An HTTP/1.1 and HTTP/2 client. Copies share one set of connections, DNS and
// TLS session caches; every method may be called from any thread. A request
// runs on the calling thread, so no thread of the client waits on a slow
// reader.
//
// A transport failure is an HttpError (kind, timeout, connect) in the error.
// A non-2xx status is not a failure here (see error_for_status). Cancelling
// the token fails the request at once with a plain "request cancelled" error;
// the caller knows its own token.
//
// Redirects (301, 302, 303, 307, 308 with a Location) are followed here, not
// by the transport, so that credentials never cross origins: when a redirect
// leaves the origin (scheme, host, port; or either URL cannot be parsed),
// Authorization, Proxy-Authorization, Cookie, every header whose name
// contains "key", "token", "secret" or "auth", and the request's
// `origin_bound_headers` are dropped, all names compared without regard to
// ASCII case. 303 (except after a HEAD), and 301/302 after a POST, continue
// as a GET without the body and its Content-Type, Content-Length,
// Content-Encoding and Transfer-Encoding headers, unless the request keeps
// its method.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  base::Result<HttpResponse> send(const HttpRequest& request, const base::CancellationToken& token = {}) const;

  // Returns once the final response's status line and headers have arrived.
  base::Result<StreamingResponse> send_streaming(const HttpRequest& request,
                                                 const base::CancellationToken& token = {}) const;

 private:
  std::shared_ptr<detail::HttpClientState> state_;
};

namespace detail {
struct SeenHost {
  std::string host;
  // Of the requests to `host` that ended: how many found nothing listening,
  // and whether any ended otherwise (answered, or failed some other way).
  int refused = 0;
  bool reached = false;
};
// The watch of this thread, if one is alive.
extern const base::TaskLocal<SeenHost*> kHostWatch;
}  // namespace detail

// While one is alive on a thread, every request that thread sends through an
// HttpClient notes its host here, each redirect hop in turn: a caller that
// bounds work it cannot see into, such as a model provider's call, can then
// say which host kept it waiting. Work handed to other threads is not seen.
// Watches nest; the innermost one sees the requests.
class HostWatch {
 public:
  HostWatch() = default;
  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;

  // "host:port" of the last request sent meanwhile; empty when none was.
  const std::string& last() const { return seen_.host; }
  // Whether every connection to that host was refused (nothing listened
  // there): at least one of its requests was, and none ended otherwise.
  bool refused_every() const { return seen_.refused > 0 && !seen_.reached; }

 private:
  detail::SeenHost seen_;
  base::TaskLocal<detail::SeenHost*>::Scope scope_{detail::kHostWatch, &seen_};
};

// The error of a response body to `url` that sent nothing for `silent_for`:
// an HttpError of kind Body, a time-out, with `silent_for` set.
base::Error silent_body_error(const std::string& url, std::chrono::seconds silent_for);

// Fails with HttpError kind Status (status and url set) for a 4xx or 5xx.
base::Result<void> error_for_status(const HttpResponse& response);
base::Result<void> error_for_status(const StreamingResponse& response);

}  // namespace nuvex::net
