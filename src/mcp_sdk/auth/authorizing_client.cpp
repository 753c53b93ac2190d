#include "mcp_sdk/auth/authorizing_client.hpp"

#include <algorithm>
#include <utility>

#include "base/ascii.hpp"
#include "base/deadline.hpp"

namespace nuvex::mcp::auth {

namespace {

class AuthorizingClient final : public streamable_http::HttpSide {
 public:
  AuthorizingClient(std::shared_ptr<streamable_http::HttpSide> inner, std::shared_ptr<AuthorizationManager> manager)
      : inner_(std::move(inner)), manager_(std::move(manager)) {}

  base::Result<net::StreamingResponse> post(const std::string& uri, const base::Json& message, std::string body,
                                            net::Headers headers, const base::CancellationToken& token) override {
    if (auto added = authorize(headers, token); !added) return std::unexpected(std::move(added).error());
    return inner_->post(uri, message, std::move(body), std::move(headers), token);
  }

  base::Result<net::StreamingResponse> get(const std::string& uri, net::Headers headers,
                                           const base::CancellationToken& token) override {
    if (auto added = authorize(headers, token); !added) return std::unexpected(std::move(added).error());
    return inner_->get(uri, std::move(headers), token);
  }

  base::Result<net::HttpResponse> remove(const std::string& uri, net::Headers headers,
                                         std::chrono::milliseconds timeout) override {
    const auto deadline = base::Clock::now() + timeout;
    const auto bounded = base::CancellationToken().child_with_deadline(deadline);
    if (auto added = authorize(headers, bounded); !added) return std::unexpected(std::move(added).error());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
    return inner_->remove(uri, std::move(headers), std::max(left, std::chrono::milliseconds(1)));
  }

 private:
  base::Result<void> authorize(net::Headers& headers, const base::CancellationToken& token) {
    auto access = manager_->access_token(token);
    if (!access) return std::unexpected(std::move(access).error());
    std::erase_if(headers, [](const auto& h) { return base::equal_ignoring_ascii_case(h.first, "Authorization"); });
    headers.emplace_back("Authorization", "Bearer " + *access);
    return {};
  }

  std::shared_ptr<streamable_http::HttpSide> inner_;
  std::shared_ptr<AuthorizationManager> manager_;
};

}  // namespace

std::shared_ptr<streamable_http::HttpSide> authorizing_client(std::shared_ptr<streamable_http::HttpSide> inner,
                                                              std::shared_ptr<AuthorizationManager> manager) {
  return std::make_shared<AuthorizingClient>(std::move(inner), std::move(manager));
}

}  // namespace nuvex::mcp::auth
