#include "mcp_sdk/streamable_http/http.hpp"

namespace nuvex::mcp::streamable_http {

namespace {

class PlainClient final : public HttpSide {
 public:
  explicit PlainClient(PlainClientOptions options)
      : defaults_(std::move(options.default_headers)),
        client_(
            net::HttpClientOptions{.proxy = std::move(options.proxy), .unix_socket = std::move(options.unix_socket)}) {}

  base::Result<net::StreamingResponse> post(const std::string& uri, const base::Json&, std::string body,
                                            net::Headers headers, const base::CancellationToken& token) override {
    return client_.send_streaming(request("POST", uri, std::move(headers), std::move(body)), token);
  }

  base::Result<net::StreamingResponse> get(const std::string& uri, net::Headers headers,
                                           const base::CancellationToken& token) override {
    return client_.send_streaming(request("GET", uri, std::move(headers), {}), token);
  }

  base::Result<net::HttpResponse> remove(const std::string& uri, net::Headers headers,
                                         std::chrono::milliseconds timeout) override {
    auto r = request("DELETE", uri, std::move(headers), {});
    r.timeout = timeout;
    return client_.send(r);
  }

 private:
  net::HttpRequest request(std::string method, const std::string& uri, net::Headers headers, std::string body) const {
    net::HttpRequest r{.method = std::move(method), .url = uri, .body = std::move(body)};
    r.headers.reserve(defaults_.size() + headers.size());
    r.headers = defaults_;
    for (auto& h : headers) r.headers.push_back(std::move(h));
    r.connect_timeout = kConnectTimeout;
    r.follow_redirects = false;
    return r;
  }

  const net::Headers defaults_;
  const net::HttpClient client_;
};

}  // namespace

std::shared_ptr<HttpSide> plain_client(PlainClientOptions options) {
  return std::make_shared<PlainClient>(std::move(options));
}

}  // namespace nuvex::mcp::streamable_http
