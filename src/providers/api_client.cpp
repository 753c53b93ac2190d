#include "providers/api_client.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/utf8.hpp"
#include "net/loopback_host.hpp"
#include "net/url.hpp"
#include "provider_types/diagnostics.hpp"
#include "providers/http_status.hpp"

namespace nuvex::providers {

using base::Result;

namespace diag = provider_types::diagnostics::native;

namespace {

constexpr std::string_view kBridgePrefix = "http://127.0.0.1:";

using net::Url;

std::optional<Origin> origin_of(const std::string& url) {
  auto u = Url::parse(url);
  if (!u) return std::nullopt;
  const auto scheme = u->scheme();
  auto host = u->host();
  auto port = u->port_or_default();
  if (!host || !port || (scheme != "http" && scheme != "https")) return std::nullopt;
  return Origin{base::ascii_lower(scheme), base::ascii_lower(*host), std::atoi(port->c_str())};
}

bool is_token(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

Result<void> validate_header(std::string_view name, std::string_view value) {
  if (!is_token(name)) return base::fail(fmt::format("invalid HTTP header name: {}", name));
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 32 && u != '\t') || u == 127) return base::fail(fmt::format("invalid HTTP header value for {}", name));
  }
  return {};
}

std::string form_encode(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (keep) out += c;
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", u);
  }
  return out;
}

Result<std::string> read_text(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text) return base::fail(fmt::format("{} ({})", base::file_error_code(text.error()).message(), path.string()));
  return text;
}

std::string openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

Result<void> check_identity(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!cert) return base::fail(openssl_error("no certificate found"));
  X509_free(cert);
  std::unique_ptr<BIO, BioFree> key_bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (!key) return base::fail(openssl_error("no private key found"));
  EVP_PKEY_free(key);
  ERR_clear_error();
  return {};
}

Result<void> check_roots(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) X509_free(cert);
  // The loop ends at the end of the data (no-start-line) or at a bad block.
  const unsigned long code = ERR_peek_last_error();
  if (code != 0 && ERR_GET_REASON(code) != PEM_R_NO_START_LINE) return base::fail(openssl_error("bad certificate"));
  ERR_clear_error();
  return {};
}

Result<void> apply_tls(const TlsConfig& tls, net::HttpClientOptions& options) {
  if (tls.client_identity) {
    auto cert = read_text(tls.client_identity->cert_path);
    if (!cert) return std::unexpected(std::move(cert).error().context("Failed to read client certificate"));
    auto key = read_text(tls.client_identity->key_path);
    if (!key) return std::unexpected(std::move(key).error().context("Failed to read client private key"));
    std::string identity = *cert + "\n" + *key;
    if (auto ok = check_identity(identity); !ok)
      return std::unexpected(std::move(ok).error().context("Failed to create identity from cert and key"));
    options.identity_pem = std::move(identity);
  }
  if (tls.ca_cert_path) {
    auto bundle = read_text(*tls.ca_cert_path);
    if (!bundle) return std::unexpected(std::move(bundle).error().context("Failed to read CA certificate"));
    if (auto ok = check_roots(*bundle); !ok)
      return std::unexpected(std::move(ok).error().context("Failed to parse CA certificate bundle"));
    options.extra_roots_pem = std::move(*bundle);
  }
  return {};
}

}  // namespace

namespace detail {

std::optional<std::string> loopback_redirect_rule(const std::string& target, const std::vector<std::string>& chain) {
  if (chain.size() > 10) return "too many redirects";
  if (auto u = Url::parse(target)) {
    const auto scheme = u->scheme();
    if (scheme == "https") return std::nullopt;
    const auto host = u->host();
    if (scheme == "http" && host && net::is_loopback_host(*host)) return std::nullopt;
  }
  return "redirect violates the loopback transport policy";
}

std::optional<std::string> same_origin_redirect_rule(const Origin& origin, const std::string& target,
                                                     const std::vector<std::string>& chain) {
  if (chain.size() > 9) return "too many redirects";
  if (origin_of(target) == origin) return std::nullopt;
  return "redirect crosses the authenticated request origin";
}

}  // namespace detail

Result<void> AuthProvider::refresh_credentials(const base::CancellationToken&) {
  return base::fail("credential refresh not supported");
}

Result<void> ApiClient::refresh_credentials(const base::CancellationToken& token) const {
  if (const auto* custom = std::get_if<AuthMethod::Custom>(&auth_.value); custom && custom->provider) {
    return custom->provider->refresh_credentials(token);
  }
  return base::fail("credential refresh not supported");
}

namespace {

Result<net::HttpClientOptions> base_options(const std::optional<TlsConfig>& tls, std::chrono::nanoseconds timeout) {
  net::HttpClientOptions options;
  options.read_timeout = std::chrono::ceil<std::chrono::seconds>(timeout);
  if (tls) NUVEX_TRY(apply_tls(*tls, options));
  return options;
}

}  // namespace

Result<net::HttpClient> ApiClient::http_client(const std::optional<TlsConfig>& tls) {
  return net::HttpClient(NUVEX_TRY(base_options(tls, kDefaultApiTimeout)));
}

Result<ApiClient> ApiClient::with_timeout_and_tls(std::string base_url, AuthMethod auth,
                                                  std::chrono::nanoseconds timeout, std::optional<TlsConfig> tls) {
  ApiClient c;
  c.base_url_ = std::move(base_url);
  c.auth_ = std::move(auth);
  c.timeout_ = timeout;
  c.tls_config_ = std::move(tls);
  return std::move(c).rebuilt();
}

Result<ApiClient> ApiClient::new_with_tls(std::string base_url, AuthMethod auth, std::optional<TlsConfig> tls) {
  return with_timeout_and_tls(std::move(base_url), std::move(auth), kDefaultApiTimeout, std::move(tls));
}

Result<ApiClient> ApiClient::rebuilt() && {
  auto options = NUVEX_TRY(base_options(tls_config_, timeout_));
  std::visit(
      [&]<class P>(const P& p) {
        if constexpr (std::is_same_v<P, TransportPolicy::HttpsOnly>) {
          options.https_only = true;
        } else if constexpr (std::is_same_v<P, TransportPolicy::LoopbackHttpOnly>) {
          options.proxy = "";
          options.redirect_rule = &detail::loopback_redirect_rule;
        } else if constexpr (std::is_same_v<P, TransportPolicy::SameOriginRedirects>) {
          options.redirect_rule = [origin = p.origin](const std::string& target,
                                                      const std::vector<std::string>& chain) {
            return detail::same_origin_redirect_rule(origin, target, chain);
          };
        }
      },
      transport_policy_.value);
  client_ = std::make_shared<const net::HttpClient>(std::move(options));
  return std::move(*this);
}

Result<ApiClient> ApiClient::with_header(std::string_view name, std::string_view value) && {
  NUVEX_TRY(validate_header(name, value));
  std::erase_if(headers_, [&](const auto& h) { return base::equal_ignoring_ascii_case(h.first, name); });
  headers_.emplace(std::string(name), std::string(value));
  return std::move(*this).rebuilt();
}

Result<ApiClient> ApiClient::with_headers(HeaderMap headers) && {
  for (const auto& [name, value] : headers) NUVEX_TRY(validate_header(name, value));
  headers_ = std::move(headers);
  return std::move(*this).rebuilt();
}

ApiClient ApiClient::with_query(std::vector<std::pair<std::string, std::string>> query) && {
  query_ = std::move(query);
  last_url_ = std::make_shared<LastUrl>();
  return std::move(*this);
}

ApiClient ApiClient::with_auth(AuthMethod auth) && {
  auth_ = std::move(auth);
  return std::move(*this);
}

ApiClient ApiClient::with_request_builder(RequestFunction fn) && {
  request_builder_ = std::make_shared<const RequestFunction>(std::move(fn));
  return std::move(*this);
}

Result<ApiClient> ApiClient::with_https_only() && {
  transport_policy_.value = TransportPolicy::HttpsOnly{};
  return std::move(*this).rebuilt();
}

Result<ApiClient> ApiClient::with_loopback_http_only() && {
  transport_policy_.value = TransportPolicy::LoopbackHttpOnly{};
  return std::move(*this).rebuilt();
}

Result<ApiClient> ApiClient::with_same_origin_redirects() && {
  if (auto u = Url::parse(base_url_); !u) return base::fail(fmt::format("Invalid base URL: {}", u.error().message()));
  auto origin = origin_of(base_url_);
  // A base URL of another scheme has a unique origin: no redirect matches it.
  transport_policy_.value = TransportPolicy::SameOriginRedirects{origin.value_or(Origin{"", "", -1})};
  return std::move(*this).rebuilt();
}

ApiRequestBuilder ApiClient::request(std::string_view path) const { return ApiRequestBuilder(*this, path); }

Result<std::string> ApiClient::build_url(std::string_view path) const {
  if (last_url_) {
    std::lock_guard lock(last_url_->mutex);
    if (last_url_->url && last_url_->path == path) return *last_url_->url;
  }
  auto url = join_url(path);
  if (url && last_url_) {
    std::lock_guard lock(last_url_->mutex);
    last_url_->path = std::string(path);
    last_url_->url = *url;
  }
  return url;
}

Result<std::string> ApiClient::join_url(std::string_view path) const {
  auto base = Url::parse(base_url_);
  if (!base) return base::fail(fmt::format("Invalid base URL: {}", base.error().message()));
  // A base path that does not end in "/" would lose its last segment to the
  // joined path.
  if (const auto base_path = base->path(); !base_path.empty() && !base_path.ends_with('/'))
    (void)base->set_path(base_path + "/");
  auto u = base->join(path);
  if (!u) return base::fail(fmt::format("Failed to construct URL: {}", u.error().message()));
  for (const auto& [name, value] : query_) (void)u->append_query(form_encode(name) + "=" + form_encode(value));
  auto url = u->text();
  if (!url) return base::fail("Failed to construct URL: malformed URL");
  return std::move(*url);
}

std::optional<std::string> ApiClient::default_header(std::string_view name) const {
  if (!is_token(name)) return std::nullopt;
  for (const auto& [n, v] : headers_) {
    if (!base::equal_ignoring_ascii_case(n, name)) continue;
    const bool visible = std::ranges::all_of(v, [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u == '\t' || (u >= 32 && u < 127);
    });
    return visible ? std::optional(v) : std::nullopt;
  }
  return std::nullopt;
}

Result<ApiRequestBuilder> ApiRequestBuilder::header(std::string_view name, std::string_view value) && {
  NUVEX_TRY(validate_header(name, value));
  std::erase_if(headers_, [&](const auto& h) { return base::equal_ignoring_ascii_case(h.first, name); });
  headers_.emplace(std::string(name), std::string(value));
  return std::move(*this);
}

Result<ApiRequestBuilder> ApiRequestBuilder::model_headers(const provider_types::ModelConfig& model) && {
  ApiRequestBuilder b = std::move(*this);
  if (!model.request_headers) return b;
  for (const auto& [name, value] : *model.request_headers) b = NUVEX_TRY(std::move(b).header(name, value));
  return b;
}

Result<net::StreamingResponse> ApiRequestBuilder::response_post(const base::Json& body,
                                                                const base::CancellationToken& token) && {
  return std::move(*this).response_post_text(base::to_compact(body), token);
}

Result<net::StreamingResponse> ApiRequestBuilder::response_post_text(const std::string& body,
                                                                     const base::CancellationToken& token) && {
  auto response = std::move(*this).send("POST", &body, token);
  if (response && diag::CONTEXT.get()) {
    diag::note_retry_after(extract_retry_after(response->headers, std::nullopt).transform([](auto d) {
      return std::chrono::ceil<std::chrono::milliseconds>(d);
    }));
  }
  return response;
}

Result<net::StreamingResponse> ApiRequestBuilder::response_get(const base::CancellationToken& token) && {
  return std::move(*this).send("GET", nullptr, token);
}

Result<net::StreamingResponse> ApiRequestBuilder::multipart_post(std::shared_ptr<const net::MultipartForm> form,
                                                                 const base::CancellationToken& token) && {
  return std::move(*this).send("POST", nullptr, token, std::move(form));
}

Result<net::StreamingResponse> ApiRequestBuilder::send(std::string method, const std::string* body,
                                                       const base::CancellationToken& token,
                                                       std::shared_ptr<const net::MultipartForm> form) && {
  const ApiClient& c = *client_;
  net::HttpRequest req{.method = std::move(method), .url = NUVEX_TRY(c.build_url(path_))};
  auto has = [&](std::string_view name) {
    return std::ranges::any_of(req.headers,
                               [&](const auto& h) { return base::equal_ignoring_ascii_case(h.first, name); });
  };
  for (const auto& [n, v] : headers_) req.headers.emplace_back(n, v);
  for (const auto& [n, v] : c.headers_)
    if (!has(n)) req.headers.emplace_back(n, v);

  const auto remaining = diag::remaining();
  auto overall = c.timeout_;
  if (remaining && *remaining < overall) overall = *remaining;
  if (!streaming_) {
    // A zero time-out means "no limit" to the transport, so a spent budget
    // must fail here, as the time-out it is.
    if (overall <= decltype(overall)::zero()) {
      net::HttpError spent;
      spent.timeout = true;
      spent.url = req.url;
      spent.message = fmt::format("operation timed out before sending to {}", sanitize_url(req.url));
      std::string message = spent.message;
      return std::unexpected(base::Error::of(std::move(spent), std::move(message)));
    }
    req.timeout = std::chrono::ceil<std::chrono::milliseconds>(overall);
  }
  req.connect_timeout = kApiConnectTimeout;

  if (auto meta = diag::metadata(); meta && c.base_url_.starts_with(kBridgePrefix)) {
    req.headers.emplace_back("X-Velmora-Operation-Id", meta->operation_id);
    req.headers.emplace_back("X-Velmora-Attempt", std::to_string(meta->attempt));
    req.headers.emplace_back("X-Velmora-Operation", meta->operation.empty() ? "chat" : std::string(meta->operation));
  }

  if (c.request_builder_) req = NUVEX_TRY((*c.request_builder_)(std::move(req)));

  std::optional<std::pair<std::string, std::string>> auth = std::visit(
      [&]<class A>(const A& a) -> std::optional<std::pair<std::string, std::string>> {
        if constexpr (std::is_same_v<A, AuthMethod::BearerToken>)
          return std::pair{"Authorization", "Bearer " + a.token};
        else if constexpr (std::is_same_v<A, AuthMethod::ApiKey>) return std::pair{a.header_name, a.key};
        else return std::nullopt;
      },
      c.auth_.value);
  if (const auto* custom = std::get_if<AuthMethod::Custom>(&c.auth_.value))
    auth = NUVEX_TRY(custom->provider->get_auth_header(token));
  if (auth) req.headers.emplace_back(auth->first, auth->second);

  if (body) {
    req.body = *body;
    if (!has("content-type")) req.headers.emplace_back("Content-Type", "application/json");
  }
  if (form) {
    // The transport writes the form's Content-Type with its boundary.
    std::erase_if(req.headers, [](const auto& h) { return base::equal_ignoring_ascii_case(h.first, "content-type"); });
    req.multipart = std::move(form);
  }

  // Every header this client or its caller chose may carry a secret under a
  // name the transport cannot recognise (custom headers of a definition, keys
  // in headers of any name), so none of them follows a redirect to another
  // origin. The method is kept: an API call replayed as a GET without its
  // body would be a different request.
  for (const auto& [n, v] : req.headers)
    if (!base::equal_ignoring_ascii_case(n, "content-type")) req.origin_bound_headers.push_back(n);
  req.keep_method_on_redirect = true;

  return send_bounded(*c.client_, req, overall, token);
}

Result<net::StreamingResponse> ApiRequestBuilder::send_bounded(const net::HttpClient& http,
                                                               const net::HttpRequest& request,
                                                               std::chrono::nanoseconds overall,
                                                               const base::CancellationToken& token) const {
  if (!streaming_) return http.send_streaming(request, token);
  auto response = http_status::send_bounded(http, request, overall, token);
  if (!response) return std::unexpected(response.error().into_error());
  return std::move(*response);
}

}  // namespace nuvex::providers
