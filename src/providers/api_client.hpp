#pragma once

// The HTTP client every HTTP model provider stands on: base URL,
// authentication, default headers and query, TLS material and the transport
// policy, built once per provider.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "net/http_client.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/tls_config.hpp"

namespace nuvex::providers {

using provider_types::TlsConfig;

// Supplies the authentication header of each request for credentials that
// change (OAuth tokens, command output, cloud credentials). Called from
// concurrent requests.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  virtual base::Result<std::pair<std::string, std::string>> get_auth_header(const base::CancellationToken& token) = 0;
  virtual base::Result<void> refresh_credentials(const base::CancellationToken& token);
};

struct AuthMethod {
  struct NoAuth {};
  struct BearerToken {
    std::string token;
  };
  struct ApiKey {
    std::string header_name;
    std::string key;
  };
  struct Custom {
    std::shared_ptr<AuthProvider> provider;
  };
  std::variant<NoAuth, BearerToken, ApiKey, Custom> value{};
};

struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
  bool operator==(const Origin&) const = default;
};

struct TransportPolicy {
  struct Unrestricted {};
  struct HttpsOnly {};
  struct LoopbackHttpOnly {};
  struct SameOriginRedirects {
    Origin origin;
  };
  std::variant<Unrestricted, HttpsOnly, LoopbackHttpOnly, SameOriginRedirects> value{};
};

using HeaderMap = std::map<std::string, std::string>;
// Runs on every request after the operation headers and before
// authentication; may change the request or refuse it.
using RequestFunction = std::function<base::Result<net::HttpRequest>(net::HttpRequest)>;

inline constexpr std::chrono::seconds kDefaultApiTimeout{600};
inline constexpr std::chrono::seconds kApiConnectTimeout{30};

class ApiRequestBuilder;

class ApiClient {
 public:
  static base::Result<ApiClient> with_timeout_and_tls(std::string base_url, AuthMethod auth,
                                                      std::chrono::nanoseconds timeout, std::optional<TlsConfig> tls);
  static base::Result<ApiClient> new_with_tls(std::string base_url, AuthMethod auth, std::optional<TlsConfig> tls);
  // A plain client with the same fixed settings and TLS material.
  static base::Result<net::HttpClient> http_client(const std::optional<TlsConfig>& tls);

  ApiClient(ApiClient&&) = default;
  ApiClient& operator=(ApiClient&&) = default;
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  base::Result<ApiClient> with_header(std::string_view name, std::string_view value) &&;
  base::Result<ApiClient> with_headers(HeaderMap headers) &&;
  ApiClient with_query(std::vector<std::pair<std::string, std::string>> query) &&;
  ApiClient with_auth(AuthMethod auth) &&;
  ApiClient with_request_builder(RequestFunction fn) &&;
  base::Result<ApiClient> with_https_only() &&;
  base::Result<ApiClient> with_loopback_http_only() &&;
  base::Result<ApiClient> with_same_origin_redirects() &&;

  ApiRequestBuilder request(std::string_view path) const;
  base::Result<std::string> build_url(std::string_view path) const;
  std::optional<std::string> default_header(std::string_view name) const;
  // The installed AuthProvider's refresh; any other authentication fails
  // with "credential refresh not supported".
  base::Result<void> refresh_credentials(const base::CancellationToken& token) const;

  const std::string& base_url() const { return base_url_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }
  const TransportPolicy& transport_policy() const { return transport_policy_; }

 private:
  friend class ApiRequestBuilder;
  ApiClient() = default;
  base::Result<ApiClient> rebuilt() &&;
  base::Result<std::string> join_url(std::string_view path) const;

  std::string base_url_;
  AuthMethod auth_;
  HeaderMap headers_;
  std::vector<std::pair<std::string, std::string>> query_;
  std::optional<TlsConfig> tls_config_;
  TransportPolicy transport_policy_;
  std::chrono::nanoseconds timeout_{kDefaultApiTimeout};
  std::shared_ptr<const net::HttpClient> client_;
  std::shared_ptr<const RequestFunction> request_builder_;
  // The last URL `build_url` made: a client asks for the same path on every
  // request, and base URL and query change only by making a new client.
  struct LastUrl {
    std::mutex mutex;
    std::string path;
    std::optional<std::string> url;
  };
  std::shared_ptr<LastUrl> last_url_ = std::make_shared<LastUrl>();
};

// One request of an ApiClient between its start and its sending; the reply
// comes back whatever its status.
class ApiRequestBuilder {
 public:
  ApiRequestBuilder(const ApiClient& client, std::string_view path) : client_(&client), path_(path) {}

  base::Result<ApiRequestBuilder> header(std::string_view name, std::string_view value) &&;
  base::Result<ApiRequestBuilder> model_headers(const provider_types::ModelConfig& model) &&;
  ApiRequestBuilder streaming(bool on) && {
    streaming_ = on;
    return std::move(*this);
  }

  base::Result<net::StreamingResponse> response_post(const base::Json& body, const base::CancellationToken& token = {}) &&;
  // `response_post` of a body already serialised (its compact JSON text).
  base::Result<net::StreamingResponse> response_post_text(const std::string& body,
                                                          const base::CancellationToken& token = {}) &&;
  base::Result<net::StreamingResponse> response_get(const base::CancellationToken& token = {}) &&;
  // The form as multipart/form-data, with the same headers, authentication
  // and time-out as `response_post`.
  base::Result<net::StreamingResponse> multipart_post(std::shared_ptr<const net::MultipartForm> form,
                                                      const base::CancellationToken& token = {}) &&;

 private:
  base::Result<net::StreamingResponse> send(std::string method, const std::string* body,
                                            const base::CancellationToken& token,
                                            std::shared_ptr<const net::MultipartForm> form = nullptr) &&;
  // `overall` is the client's time-out, or the operation's remaining budget
  // when that is shorter.
  base::Result<net::StreamingResponse> send_bounded(const net::HttpClient& http, const net::HttpRequest& request,
                                                    std::chrono::nanoseconds overall,
                                                    const base::CancellationToken& token) const;

  const ApiClient* client_;
  std::string_view path_;
  HeaderMap headers_;
  bool streaming_ = false;
};

namespace detail {
// Redirect rules of the transport policies, exposed for tests.
std::optional<std::string> loopback_redirect_rule(const std::string& target, const std::vector<std::string>& chain);
std::optional<std::string> same_origin_redirect_rule(const Origin& origin, const std::string& target,
                                                     const std::vector<std::string>& chain);
}  // namespace detail

}  // namespace nuvex::providers
