#pragma once

// The checks in front of the ACP endpoint of `nuvex serve`: the secret key,
// the origin policy (shared with the endpoint's CORS layer) and CORS itself,
// each a `net::RequestFilter`.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.hpp"

namespace nuvex::acp::transport {

// The only origin the ACP-over-HTTP endpoint itself accepts: accepted
// requests reach it with their Origin replaced by this.
inline constexpr std::string_view kInternalOrigin = "http://nuvex.local";
inline constexpr std::string_view kSecretHeader = "X-Secret-Key";

struct AcpOriginPolicy {
  std::shared_ptr<const std::vector<std::string>> allowed_origins;
  bool allow_loopback = false;

  // Exactly one of the listed values, byte for byte; else, with the
  // loopback rule on, an http(s) origin on localhost, 127.x.x.x or [::1].
  bool origin_allowed(std::string_view origin) const;
};

// A GET whose Connection lists "upgrade" and whose Upgrade is "websocket".
bool is_websocket_upgrade(const net::ServerRequest& request);

// A numeric address (IPv6 without brackets) in 127.0.0.0/8, or ::1. An
// IPv4-mapped IPv6 address is not loopback here.
bool is_loopback_ip(std::string_view address);

// Equal length and bytes, without stopping at the first difference.
bool constant_time_equal(std::string_view a, std::string_view b);

// 401 with an empty body unless the "X-Secret-Key" header or the first
// "token" query value is the secret.
net::RequestFilter check_acp_token(std::string secret);

// 403 with an empty body for a request whose Origin the policy refuses;
// an accepted Origin is replaced by the internal origin. Requests without
// Origin pass unchanged.
net::RequestFilter enforce_origin(AcpOriginPolicy policy);

struct CorsOptions {
  // Null: any origin ("*").
  std::shared_ptr<const AcpOriginPolicy> policy;
  std::string allow_methods;
  std::string allow_headers;
  std::string expose_headers;  // may be empty
};

// Answers preflights (OPTIONS with Access-Control-Request-Method) itself and
// marks other answers to allowed origins.
net::RequestFilter cors(CorsOptions options);

// The target with the values of its "token" and "secret" query parameters
// replaced by "***", for logs.
std::string redact_url_secrets(std::string_view target);

// Logs each request (method and redacted target) at debug level.
net::RequestFilter log_request();

}  // namespace nuvex::acp::transport
