#include "acp/transport/filters.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "net/form_query.hpp"
#include "net/url.hpp"

namespace nuvex::acp::transport {

namespace {

bool visible_ascii_or_tab(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool loopback_host(std::string_view host) {
  if (base::equal_ignoring_ascii_case(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const auto inner = host.substr(1, host.size() - 2);
    return inner.find(':') != std::string_view::npos && is_loopback_ip(inner);
  }
  return host.find(':') == std::string_view::npos && is_loopback_ip(host);
}

bool is_preflight(const net::ServerRequest& request) {
  return request.method == "OPTIONS" && request.header("Access-Control-Request-Method").has_value();
}

}  // namespace

bool AcpOriginPolicy::origin_allowed(std::string_view origin) const {
  if (allowed_origins && std::ranges::find(*allowed_origins, origin) != allowed_origins->end()) return true;
  if (!allow_loopback || !visible_ascii_or_tab(origin)) return false;
  auto url = net::Url::parse(origin);
  if (!url) return false;
  const auto scheme = url->scheme();
  if (scheme != "http" && scheme != "https") return false;
  const auto host = url->host();
  return host && loopback_host(*host);
}

bool is_websocket_upgrade(const net::ServerRequest& request) {
  if (request.method != "GET") return false;
  const auto connection = request.header("Connection");
  if (!connection || !visible_ascii_or_tab(*connection)) return false;
  bool lists_upgrade = false;
  std::string_view rest = *connection;
  while (!lists_upgrade) {
    const auto comma = rest.find(',');
    lists_upgrade = base::equal_ignoring_ascii_case(trim(rest.substr(0, comma)), "upgrade");
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!lists_upgrade) return false;
  const auto upgrade = request.header("Upgrade");
  return upgrade && visible_ascii_or_tab(*upgrade) && base::equal_ignoring_ascii_case(*upgrade, "websocket");
}

bool is_loopback_ip(std::string_view address) {
  const std::string text(address);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return false;
  return (ntohl(v4.s_addr) >> 24) == 127;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

net::RequestFilter check_acp_token(std::string secret) {
  return [secret = std::move(secret)](net::ServerRequest& request, net::Responder responder,
                                      const net::RequestHandler& next) {
    std::optional<std::string> header;
    if (auto value = request.header(kSecretHeader); value && visible_ascii_or_tab(*value)) header = std::string(*value);
    std::optional<std::string> token;
    for (auto& [name, value] : net::parse_form_query(request.query)) {
      if (name == "token") {
        token = std::move(value);
        break;
      }
    }
    // Both candidates are always compared, so the answer's timing does not
    // tell which one was tried.
    const bool header_ok = header && constant_time_equal(*header, secret);
    const bool token_ok = token && constant_time_equal(*token, secret);
    if (header_ok || token_ok) return next(request, std::move(responder));
    responder.respond(net::ServerResponse::empty(401));
  };
}

net::RequestFilter enforce_origin(AcpOriginPolicy policy) {
  return [policy = std::move(policy)](net::ServerRequest& request, net::Responder responder,
                                      const net::RequestHandler& next) {
    if (const auto origin = request.header("Origin")) {
      if (!policy.origin_allowed(*origin)) {
        responder.respond(net::ServerResponse::empty(403));
        return;
      }
      request.set_header("Origin", std::string(kInternalOrigin));
    }
    next(request, std::move(responder));
  };
}

net::RequestFilter cors(CorsOptions options) {
  return [options = std::move(options)](net::ServerRequest& request, net::Responder responder,
                                        const net::RequestHandler& next) {
    const auto origin = request.header("Origin");
    std::optional<std::string> allow_origin;
    if (!options.policy) {
      allow_origin = "*";
    } else if (origin && options.policy->origin_allowed(*origin)) {
      allow_origin = std::string(*origin);
    }
    const bool vary = options.policy != nullptr;
    if (is_preflight(request)) {
      auto response = net::ServerResponse::empty(200);
      if (allow_origin) {
        response.headers.emplace_back("Access-Control-Allow-Origin", *allow_origin);
        response.headers.emplace_back("Access-Control-Allow-Methods", options.allow_methods);
        response.headers.emplace_back("Access-Control-Allow-Headers", options.allow_headers);
      }
      if (vary)
        response.headers.emplace_back("Vary", "origin, access-control-request-method, access-control-request-headers");
      responder.respond(std::move(response));
      return;
    }
    auto marked = responder.with_edit([allow_origin, vary,
                                       expose = options.expose_headers](net::ServerResponse& response) {
      if (allow_origin) {
        response.headers.emplace_back("Access-Control-Allow-Origin", *allow_origin);
        if (!expose.empty()) response.headers.emplace_back("Access-Control-Expose-Headers", expose);
      }
      if (vary)
        response.headers.emplace_back("Vary", "origin, access-control-request-method, access-control-request-headers");
    });
    next(request, std::move(marked));
  };
}

std::string redact_url_secrets(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, question + 1));
  std::string_view query = target.substr(question + 1);
  std::string_view fragment;
  if (const auto hash = query.find('#'); hash != std::string_view::npos) {
    fragment = query.substr(hash);
    query = query.substr(0, hash);
  }
  bool first = true;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const auto eq = piece.find('=');
    const std::string name = net::form_decode(piece.substr(0, eq));
    if (eq != std::string_view::npos && (name == "token" || name == "secret")) {
      out.append(piece.substr(0, eq)).append("=***");
    } else {
      out.append(piece);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  out.append(fragment);
  return out;
}

net::RequestFilter log_request() {
  return [](net::ServerRequest& request, net::Responder responder, const net::RequestHandler& next) {
    base::log::debug("HTTP request", {{"method", request.method}, {"url", redact_url_secrets(request.target)}});
    next(request, std::move(responder));
  };
}

}  // namespace nuvex::acp::transport
