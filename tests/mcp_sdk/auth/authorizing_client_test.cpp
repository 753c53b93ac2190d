#include "mcp_sdk/auth/authorizing_client.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "fakes/oauth_server.hpp"
#include "fakes/oauth_sign_in.hpp"
#include "mcp_sdk/auth/authorization_session.hpp"

namespace nuvex::mcp::auth {
namespace {

using fakes::OAuthServer;
using fakes::OAuthServerScript;

const base::Json kPing = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};

// The fake answers its resource path with 404; the requests it records are
// what matters here.
std::vector<std::string> authorizations_seen(OAuthServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.seen("/mcp")) out.push_back(r.header("Authorization"));
  return out;
}

TEST(AuthorizingClient, PutsTheBearerTokenOnEveryRequest) {
  OAuthServer server;
  auto manager = fakes::signed_in(server)->into_manager();
  ASSERT_TRUE(manager);
  auto client = authorizing_client(streamable_http::plain_client({}), manager);

  ASSERT_TRUE(client->post(server.resource(), kPing, kPing.dump(), {{"authorization", "Bearer stale"}}, {}));
  ASSERT_TRUE(client->get(server.resource(), {}, {}));
  ASSERT_TRUE(client->remove(server.resource(), {}, std::chrono::seconds(2)));
  const auto seen = server.seen("/mcp");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[2].method, "DELETE");
  for (const auto& r : seen) EXPECT_EQ(r.header("Authorization"), "Bearer access-1") << r.method;
  EXPECT_EQ(seen[0].headers.count("Authorization"), 1u);
}

TEST(AuthorizingClient, ConcurrentRequestsWithAnExpiringTokenRefreshOnce) {
  OAuthServer server({.lifetimes = {5}, .refresh_delay = std::chrono::milliseconds(200)});
  auto manager = fakes::signed_in(server)->into_manager();
  ASSERT_TRUE(manager);
  auto client = authorizing_client(streamable_http::plain_client({}), manager);

  constexpr int kRequests = 16;
  std::latch go(kRequests);
  std::vector<std::thread> senders;
  for (int i = 0; i < kRequests; ++i)
    senders.emplace_back([&] {
      go.arrive_and_wait();
      auto sent = client->post(server.resource(), kPing, kPing.dump(), {}, {});
      EXPECT_TRUE(sent) << sent.error().full_message();
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(server.refresh_requests(), 1u);
  const auto seen = authorizations_seen(server);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRequests));
  for (const auto& a : seen) EXPECT_EQ(a, "Bearer access-2");
}

TEST(AuthorizingClient, WithoutATokenNothingIsSent) {
  OAuthServer server;
  auto manager = *AuthorizationManager::create(server.resource());
  auto client = authorizing_client(streamable_http::plain_client({}), manager);
  EXPECT_FALSE(client->post(server.resource(), kPing, kPing.dump(), {}, {}));
  EXPECT_FALSE(client->remove(server.resource(), {}, std::chrono::seconds(1)));
  EXPECT_TRUE(server.seen().empty());
}

}  // namespace
}  // namespace nuvex::mcp::auth
