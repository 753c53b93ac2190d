#include "acp/transport/mcp_app_proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "acp/transport/filters.hpp"
#include "acp/transport/mcp_app_page.hpp"
#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/record_codec.hpp"
#include "base/uuid.hpp"
#include "net/form_query.hpp"

namespace nuvex::acp::transport::mcp_app_proxy {

namespace codec = base::codec;

namespace {

constexpr std::string_view kPlaceholder = "{{OUTER_CSP}}";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

std::string_view trim_white(std::string_view text) {
  const auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!text.empty() && white(text.front())) text.remove_prefix(1);
  while (!text.empty() && white(text.back())) text.remove_suffix(1);
  return text;
}

bool is_ipv4(const std::string& text) {
  in_addr v4{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

bool is_ipv6(const std::string& text) {
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// Decimal 0 to 65535, one leading "+" allowed.
bool is_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size();
}

bool is_dotted_name(std::string_view host) {
  if (host.find('.') == std::string_view::npos) return false;
  while (true) {
    const auto dot = host.find('.');
    const auto label = host.substr(0, dot);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    const bool clean = std::ranges::all_of(label, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!clean) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

std::string join_extension(const std::vector<std::string>& sources) {
  std::string out;
  for (const auto& source : sources) out.append(" ").append(source);
  return out;
}

// A decoded query; a name given twice counts with its first value.
struct Query {
  std::vector<std::pair<std::string, std::string>> pairs;

  const std::string* get(std::string_view name) const {
    for (const auto& [key, value] : pairs)
      if (key == name) return &value;
    return nullptr;
  }
};

net::ServerResponse missing_query_field(std::string_view name) {
  return net::ServerResponse::text(400, "Invalid query: missing field `" + std::string(name) + "`");
}

bool json_content_type(const net::ServerRequest& request) {
  const auto header = request.header("Content-Type");
  if (!header) return false;
  auto essence = base::ascii_lower(trim_white(header->substr(0, header->find(';'))));
  if (essence == "application/json") return true;
  return essence.starts_with("application/") && essence.ends_with("+json");
}

// Bytes a header value cannot carry.
bool header_safe(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

struct StoreGuestBody {
  std::string html;
  std::string secret;
  std::optional<std::string> csp;
};

inline constexpr auto kStoreGuestBodyFields = codec::record<StoreGuestBody>(
    "StoreGuestBody", codec::required("html", &StoreGuestBody::html),
    codec::required("secret", &StoreGuestBody::secret), codec::optional("csp", &StoreGuestBody::csp));

const std::string& outer_page_template() {
  static const std::string text(page_files().front().text);
  return text;
}

}  // namespace

std::optional<std::string> normalize_csp_source(std::string_view piece) {
  piece = trim_white(piece);
  if (piece.empty()) return std::nullopt;
  if (piece.find_first_of("\t\n\f\r \"',;") != std::string_view::npos) return std::nullopt;
  if (const auto sep = piece.find("://"); sep != std::string_view::npos) {
    const auto scheme = base::ascii_lower(piece.substr(0, sep));
    if (scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https") return std::nullopt;
    auto host = piece.substr(sep + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (!is_valid_csp_host_source(host)) return std::nullopt;
    return scheme + "://" + base::ascii_lower(host);
  }
  if (!is_valid_csp_host_source(piece)) return std::nullopt;
  return base::ascii_lower(piece);
}

bool is_valid_csp_host_source(std::string_view text) {
  if (text.empty() || text == "*" || text.find('@') != std::string_view::npos) return false;
  std::string_view host = text;
  std::optional<std::string_view> port;
  if (const auto close = text.find(']'); text.starts_with('[') && close != std::string_view::npos) {
    host = text.substr(1, close - 1);
    if (host.empty()) return false;
    // After "]" only ":port" counts; anything else is not looked at.
    if (close + 1 < text.size() && text[close + 1] == ':') port = text.substr(close + 2);
  } else if (std::ranges::count(text, ':') == 1) {
    const auto colon = text.find(':');
    if (colon == 0) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port && !is_port(*port)) return false;
  if (host.starts_with("*.")) host.remove_prefix(2);
  const std::string owned(host);
  if (base::equal_ignoring_ascii_case(host, "localhost") || is_ipv4(owned) || is_ipv6(owned)) return true;
  return is_dotted_name(host);
}

std::string build_outer_csp(const CspSources& sources, std::string_view guest_origin) {
  const auto c = join_extension(sources.connect);
  const auto r = join_extension(sources.resource);
  const auto b = join_extension(sources.base_uri);
  const auto s = join_extension(sources.script);
  const std::string directives[] = {
      "default-src 'none'",
      "script-src 'self' 'unsafe-inline'" + r + s,
      "script-src-elem 'self' 'unsafe-inline'" + r + s,
      "style-src 'self' 'unsafe-inline'" + r,
      "style-src-elem 'self' 'unsafe-inline'" + r,
      "connect-src 'self'" + c,
      "img-src 'self' data: blob:" + r,
      "font-src 'self'" + r,
      "media-src 'self' data: blob:" + r,
      "frame-src 'self' " + std::string(guest_origin) + join_extension(sources.frame),
      "object-src 'none'",
      "form-action 'none'",
      "base-uri 'self'" + b,
  };
  std::string policy;
  for (const auto& directive : directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive;
  }
  return policy;
}

std::string render_outer_page(std::string_view policy) {
  // The policy stands in a double-quoted attribute: a character reference
  // in a source must not turn into a ";" or a quote once the browser reads
  // the attribute.
  std::string escaped;
  for (char ch : policy) {
    switch (ch) {
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&quot;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += ch;
    }
  }
  std::string page = outer_page_template();
  if (const auto at = page.find(kPlaceholder); at != std::string::npos) page.replace(at, kPlaceholder.size(), escaped);
  return page;
}

bool is_loopback_peer(std::string_view address) { return is_loopback_ip(address); }

struct McpAppProxy::Store {
  struct Entry {
    std::string html;
    std::string csp;
    std::chrono::steady_clock::time_point created;
    std::uint64_t order = 0;
  };

  explicit Store(Clock clock) : clock(std::move(clock)) {}

  Clock clock;
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
  std::uint64_t next_order = 0;

  // Under `mutex`.
  void drop_expired(std::chrono::steady_clock::time_point now) {
    std::erase_if(entries, [now](const auto& item) { return now - item.second.created >= kGuestLifetime; });
  }

  void put(std::string nonce, std::string html, std::string csp) {
    std::lock_guard lock(mutex);
    const auto now = clock();
    drop_expired(now);
    if (entries.size() >= kMaxGuestEntries) {
      // The clock may stand still between stores; the order breaks ties.
      const auto oldest = std::ranges::min_element(entries, [](const auto& a, const auto& b) {
        return std::pair(a.second.created, a.second.order) < std::pair(b.second.created, b.second.order);
      });
      entries.erase(oldest);
    }
    entries[std::move(nonce)] = Entry{std::move(html), std::move(csp), now, next_order++};
  }

  std::optional<std::pair<std::string, std::string>> get(const std::string& nonce) {
    std::lock_guard lock(mutex);
    drop_expired(clock());
    const auto it = entries.find(nonce);
    if (it == entries.end()) return std::nullopt;
    return std::pair(it->second.html, it->second.csp);
  }
};

namespace {

net::ServerResponse serve_from(McpAppProxy::Store& store, const net::ServerRequest& request) {
  const Query query{net::parse_form_query(request.query)};
  const auto* nonce = query.get("nonce");
  if (!nonce) return missing_query_field("nonce");
  auto found = store.get(*nonce);
  if (!found) return net::ServerResponse::text(404, "Guest content not found");
  auto& [html, csp] = *found;
  if (!header_safe(csp)) return net::ServerResponse::text(400, "Invalid CSP");
  auto response = net::ServerResponse::text(200, std::move(html), std::string(kHtmlType));
  response.headers.emplace_back("referrer-policy", "strict-origin");
  if (!csp.empty()) response.headers.emplace_back("content-security-policy", std::move(csp));
  return response;
}

}  // namespace

McpAppProxy::McpAppProxy(std::string secret, std::string guest_origin, std::shared_ptr<Store> store)
    : secret_(std::move(secret)), guest_origin_(std::move(guest_origin)), store_(std::move(store)) {}

McpAppProxy::~McpAppProxy() = default;

base::Result<std::shared_ptr<McpAppProxy>> McpAppProxy::start(std::string secret, ProxyOptions options) {
  Clock clock = options.clock ? std::move(options.clock) : Clock([] { return std::chrono::steady_clock::now(); });
  auto store = std::make_shared<Store>(std::move(clock));

  net::ServerRoute guest;
  guest.method = "GET";
  guest.path = std::string(kGuestPath);
  // The guest server's route holds the store alone, never the proxy that
  // owns the server.
  guest.handler = [store](net::ServerRequest& request, net::Responder responder) {
    responder.respond(serve_from(*store, request));
  };
  net::HttpServerOptions server_options;
  server_options.address = options.guest_address;
  server_options.port = 0;
  server_options.routes.push_back(std::move(guest));
  server_options.threads = 1;
  auto server = net::HttpServer::start(std::move(server_options));
  if (!server) return std::unexpected(std::move(server).error().context("failed to bind MCP app guest server"));
  if (server->port() == 0) return base::fail("failed to read MCP app guest server address");

  const bool v6 = options.guest_address.find(':') != std::string::npos;
  std::string origin = "http://" + (v6 ? "[" + options.guest_address + "]" : options.guest_address) + ":" +
                       std::to_string(server->port());
  auto proxy = std::make_shared<McpAppProxy>(std::move(secret), std::move(origin), std::move(store));
  proxy->guest_server_.emplace(std::move(*server));
  return proxy;
}

net::ServerResponse McpAppProxy::proxy_page(const net::ServerRequest& request) const {
  const Query query{net::parse_form_query(request.query)};
  const auto* secret = query.get("secret");
  if (!secret) return missing_query_field("secret");
  if (!constant_time_equal(*secret, secret_)) return net::ServerResponse::text(401, "Unauthorized");
  if (!is_loopback_peer(request.peer_address))
    return net::ServerResponse::text(400, "MCP app proxy is only available to loopback clients");

  const auto list = [&](std::string_view name) {
    std::vector<std::string> sources;
    const auto* value = query.get(name);
    if (!value) return sources;
    std::string_view rest = *value;
    while (true) {
      const auto comma = rest.find(',');
      if (auto source = normalize_csp_source(rest.substr(0, comma))) sources.push_back(std::move(*source));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return sources;
  };
  const CspSources sources{
      .connect = list("connect_domains"),
      .resource = list("resource_domains"),
      .frame = list("frame_domains"),
      .base_uri = list("base_uri_domains"),
      .script = list("script_domains"),
  };
  auto response = net::ServerResponse::text(200, render_outer_page(build_outer_csp(sources, guest_origin_)),
                                            std::string(kHtmlType));
  response.headers.emplace_back("referrer-policy", "no-referrer");
  return response;
}

net::ServerResponse McpAppProxy::store_guest_html(const net::ServerRequest& request) {
  if (!json_content_type(request))
    return net::ServerResponse::text(415, "Expected a JSON body (Content-Type: application/json)");
  auto parsed = base::parse_json(request.body);
  if (!parsed) return net::ServerResponse::text(400, "Invalid JSON body: " + parsed.error().message());
  auto body = codec::read(kStoreGuestBodyFields, *parsed);
  if (!body) return net::ServerResponse::text(422, "Invalid JSON body: " + body.error().message());
  if (!constant_time_equal(body->secret, secret_)) return net::ServerResponse::text(401, "Unauthorized");
  if (!is_loopback_peer(request.peer_address))
    return net::ServerResponse::text(400, "MCP app guest storage is only available to loopback clients");

  auto nonce = base::uuid_v4();
  base::Json reply = {{"nonce", nonce}, {"guestUrl", guest_origin_ + std::string(kGuestPath) + "?nonce=" + nonce}};
  store_->put(std::move(nonce), std::move(body->html), std::move(body->csp).value_or(""));
  return net::ServerResponse::text(200, base::to_compact(reply), "application/json");
}

net::ServerResponse McpAppProxy::serve_guest_html(const net::ServerRequest& request) {
  return serve_from(*store_, request);
}

base::Result<std::vector<net::ServerRoute>> routes(std::string secret, ProxyOptions options) {
  std::shared_ptr<McpAppProxy> proxy = NUVEX_TRY(McpAppProxy::start(std::move(secret), std::move(options)));
  // Every method reaches the route, so that a CORS layer put around it
  // answers preflights; the handler serves only its own method.
  const auto route = [&](std::string_view path, std::string_view method,
                         net::ServerResponse (*serve)(McpAppProxy&, const net::ServerRequest&)) {
    net::ServerRoute out;
    out.method = "*";
    out.path = std::string(path);
    out.handler = [proxy, method = std::string(method), serve](net::ServerRequest& request, net::Responder responder) {
      const bool served = request.method == method || (method == "GET" && request.method == "HEAD");
      responder.respond(served ? serve(*proxy, request) : net::ServerResponse::empty(405));
    };
    return out;
  };
  std::vector<net::ServerRoute> out;
  out.push_back(route(kProxyPath, "GET", [](McpAppProxy& p, const net::ServerRequest& r) { return p.proxy_page(r); }));
  out.push_back(
      route(kGuestPath, "POST", [](McpAppProxy& p, const net::ServerRequest& r) { return p.store_guest_html(r); }));
  return out;
}

}  // namespace nuvex::acp::transport::mcp_app_proxy
