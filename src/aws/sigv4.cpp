#include "aws/sigv4.hpp"

#include <fmt/format.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace nuvex::aws {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Never signed: proxies and the transport may change or drop them.
constexpr std::string_view kUnsignable[] = {
    "authorization", "cache-control", "connection", "expect",  "from",    "keep-alive",        "max-forwards",
    "pragma",        "referer",       "te",         "trailer", "transfer-encoding", "upgrade", "user-agent",
    "x-amzn-trace-id"};

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string uri_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

struct UrlParts {
  std::string_view authority;
  std::string_view path;
  std::string_view query;
};

base::Result<UrlParts> split_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return base::fail(fmt::format("cannot sign a URL without a scheme: {}", url));
  std::string_view rest = url.substr(scheme_end + 3);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto path_start = rest.find_first_of("/?");
  UrlParts parts;
  parts.authority = rest.substr(0, path_start);
  if (const auto at = parts.authority.rfind('@'); at != std::string_view::npos)
    parts.authority = parts.authority.substr(at + 1);
  if (parts.authority.empty()) return base::fail(fmt::format("cannot sign a URL without a host: {}", url));
  if (path_start == std::string_view::npos) return parts;
  rest = rest.substr(path_start);
  const auto q = rest.find('?');
  parts.path = rest.substr(0, q);
  if (q != std::string_view::npos) parts.query = rest.substr(q + 1);
  return parts;
}

// Values trimmed, inner runs of spaces made one.
std::string canonical_header_value(std::string_view value) {
  value = base::trim_white_space(value);
  std::string out;
  out.reserve(value.size());
  bool space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

bool has_header(const net::Headers& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& h) { return base::equal_ignoring_ascii_case(h.first, name); });
}

void set_header(net::Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return base::equal_ignoring_ascii_case(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string hex(const base::Sha256Digest& d) { return base::to_hex(d); }

std::string_view as_view(const base::Sha256Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace

base::Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  base::Sha256Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

base::Sha256Digest signing_key(std::string_view secret_access_key, std::string_view date, std::string_view region,
                               std::string_view service) {
  std::string k = "AWS4";
  k += secret_access_key;
  const auto k_date = hmac_sha256(k, date);
  const auto k_region = hmac_sha256(as_view(k_date), region);
  const auto k_service = hmac_sha256(as_view(k_region), service);
  return hmac_sha256(as_view(k_service), "aws4_request");
}

std::string uri_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string canonical_uri(std::string_view path) {
  if (path.empty()) return "/";
  std::string out;
  out.reserve(path.size() + 16);
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    out += uri_encode(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    const auto amp = query.find('&', start);
    const std::string_view field = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!field.empty()) {
      const auto eq = field.find('=');
      pairs.emplace_back(uri_encode(uri_decode(field.substr(0, eq))),
                         eq == std::string_view::npos ? std::string() : uri_encode(uri_decode(field.substr(eq + 1))));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  std::ranges::sort(pairs);
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += name;
    out.push_back('=');
    out += value;
  }
  return out;
}

base::Result<CanonicalRequest> canonical_request(const net::HttpRequest& request, std::string_view payload_hash) {
  const auto parts = NUVEX_TRY(split_url(request.url));
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) {
    std::string lower = base::ascii_lower(name);
    if (std::ranges::find(kUnsignable, std::string_view(lower)) != std::end(kUnsignable)) continue;
    auto v = canonical_header_value(value);
    auto same = std::ranges::find_if(headers, [&](const auto& h) { return h.first == lower; });
    if (same != headers.end()) {
      same->second += ',';
      same->second += v;
    } else {
      headers.emplace_back(std::move(lower), std::move(v));
    }
  }
  std::ranges::sort(headers, {}, &std::pair<std::string, std::string>::first);

  CanonicalRequest out;
  out.text.reserve(256 + request.url.size());
  out.text += request.method;
  out.text += '\n';
  out.text += canonical_uri(parts.path);
  out.text += '\n';
  out.text += canonical_query(parts.query);
  out.text += '\n';
  for (const auto& [name, value] : headers) {
    out.text += name;
    out.text += ':';
    out.text += value;
    out.text += '\n';
    if (!out.signed_headers.empty()) out.signed_headers += ';';
    out.signed_headers += name;
  }
  out.text += '\n';
  out.text += out.signed_headers;
  out.text += '\n';
  out.text += payload_hash;
  return out;
}

std::string amz_date(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

base::Result<void> sign_request(net::HttpRequest& request, const Credentials& credentials,
                                const SigningParams& params) {
  const auto parts = NUVEX_TRY(split_url(request.url));
  const std::string date_time = amz_date(params.time);
  const std::string_view date = std::string_view(date_time).substr(0, 8);
  const std::string payload_hash = base::sha256_hex(request.body);

  std::erase_if(request.headers, [](const auto& h) { return base::equal_ignoring_ascii_case(h.first, "authorization"); });
  if (!has_header(request.headers, "host")) request.headers.emplace_back("Host", std::string(parts.authority));
  set_header(request.headers, "X-Amz-Date", date_time);
  if (credentials.session_token) set_header(request.headers, "X-Amz-Security-Token", *credentials.session_token);
  if (params.content_sha256_header) set_header(request.headers, "X-Amz-Content-Sha256", payload_hash);

  const auto canonical = NUVEX_TRY(canonical_request(request, payload_hash));
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, params.region, params.service);
  std::string to_sign;
  to_sign.reserve(160);
  to_sign += kAlgorithm;
  to_sign += '\n';
  to_sign += date_time;
  to_sign += '\n';
  to_sign += scope;
  to_sign += '\n';
  to_sign += base::sha256_hex(canonical.text);
  const auto key = signing_key(credentials.secret_access_key, date, params.region, params.service);
  const std::string signature = hex(hmac_sha256(as_view(key), to_sign));
  request.headers.emplace_back("Authorization", fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}",
                                                            kAlgorithm, credentials.access_key_id, scope,
                                                            canonical.signed_headers, signature));
  return {};
}

void apply_bearer(net::HttpRequest& request, std::string_view token) {
  set_header(request.headers, "Authorization", fmt::format("Bearer {}", token));
}

}  // namespace nuvex::aws
