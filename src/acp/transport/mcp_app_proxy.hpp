#pragma once

// The MCP-app proxy of `nuvex serve`. A client that shows an MCP app (an HTML
// interface carried by a tool result) frames the outer page
// (GET "/mcp-app-proxy"), which parks the app's HTML in a store
// (POST "/mcp-app-guest") and frames it from a second loopback server, the
// guest server, whose own port gives the app an origin apart from the outer
// page's. The outer page's content security policy admits only the domains
// the app declared; every declared domain is validated before it may enter
// the policy.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/http_server.hpp"

namespace nuvex::acp::transport::mcp_app_proxy {

inline constexpr std::string_view kProxyPath = "/mcp-app-proxy";
inline constexpr std::string_view kGuestPath = "/mcp-app-guest";
inline constexpr std::chrono::seconds kGuestLifetime{300};
inline constexpr std::size_t kMaxGuestEntries = 64;

// One piece of a comma-separated domain list as a source the policy may
// hold (lower case; a scheme-qualified piece loses its path, query and
// fragment), or none when the piece is refused.
std::optional<std::string> normalize_csp_source(std::string_view piece);

// A host, optionally "*."-prefixed, with an optional port: "localhost", an
// IP address (IPv6 in brackets when a port follows) or a dotted name of
// letter, digit and hyphen labels.
bool is_valid_csp_host_source(std::string_view text);

struct CspSources {
  std::vector<std::string> connect;
  std::vector<std::string> resource;
  std::vector<std::string> frame;
  std::vector<std::string> base_uri;
  std::vector<std::string> script;
};

// The outer page's policy: nothing by default, the page's own origin and
// inline code, the guest origin as a frame source, and each list's sources
// in the directives it governs.
std::string build_outer_csp(const CspSources& sources, std::string_view guest_origin);

// The outer page as served: `policy` in place of its placeholder, escaped
// for the attribute it stands in.
std::string render_outer_page(std::string_view policy);

// A numeric peer address in 127.0.0.0/8 or the IPv6 loopback ::1 (an
// IPv4-mapped loopback address is not one).
bool is_loopback_peer(std::string_view address);

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct ProxyOptions {
  // Where the guest server listens; the port is always the system's choice.
  std::string guest_address = "127.0.0.1";
  // Unset: the steady clock.
  Clock clock{};
};

// The store and the guest server behind the two main routes. Each handler
// answers at once and holds the store's lock only for its in-memory work.
class McpAppProxy {
 public:
  // Starts the guest server; it stops when the last holder lets go.
  static base::Result<std::shared_ptr<McpAppProxy>> start(std::string secret, ProxyOptions options = {});

  // "http://" and the guest server's address.
  const std::string& guest_origin() const { return guest_origin_; }

  net::ServerResponse proxy_page(const net::ServerRequest& request) const;
  net::ServerResponse store_guest_html(const net::ServerRequest& request);
  net::ServerResponse serve_guest_html(const net::ServerRequest& request);

  struct Store;
  McpAppProxy(std::string secret, std::string guest_origin, std::shared_ptr<Store> store);
  ~McpAppProxy();
  McpAppProxy(const McpAppProxy&) = delete;
  McpAppProxy& operator=(const McpAppProxy&) = delete;

 private:
  std::string secret_;
  std::string guest_origin_;
  std::shared_ptr<Store> store_;
  std::optional<net::HttpServer> guest_server_;
};

// GET "/mcp-app-proxy" and POST "/mcp-app-guest" for the ACP HTTP server,
// each holding the proxy (and so the guest server) for as long as the
// server holds its routes. A guest server that cannot listen is the error.
base::Result<std::vector<net::ServerRoute>> routes(std::string secret, ProxyOptions options = {});

}  // namespace nuvex::acp::transport::mcp_app_proxy
