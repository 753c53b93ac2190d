#include "acp/transport/filters.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace nuvex::acp::transport {
namespace {

AcpOriginPolicy policy(std::vector<std::string> listed, bool loopback) {
  return {std::make_shared<const std::vector<std::string>>(std::move(listed)), loopback};
}

TEST(OriginPolicy, ListedValuesMatchExactlyAndTheLoopbackRuleTakesOnlyHttpLoopbackHosts) {
  const auto with_loopback = policy({"null", "file://"}, true);
  const auto listed_only = policy({"https://App.test"}, false);
  struct Case {
    const AcpOriginPolicy* policy;
    std::string origin;
    bool allowed;
  };
  const Case cases[] = {
      {&with_loopback, "null", true},
      {&with_loopback, "file://", true},
      {&with_loopback, "http://localhost:5173", true},
      {&with_loopback, "http://LocalHost", true},
      {&with_loopback, "https://127.0.0.2", true},
      {&with_loopback, "http://[::1]:8080", true},
      {&with_loopback, "http://192.168.1.10", false},
      {&with_loopback, "http://example.com", false},
      {&with_loopback, "ws://localhost", false},
      {&with_loopback, "http://localhost.evil.test", false},
      {&with_loopback, "http://127.0.0.1.evil.test", false},
      {&with_loopback, "http://local\x01host", false},
      {&with_loopback, "not a url", false},
      {&listed_only, "https://App.test", true},
      {&listed_only, "https://app.test", false},
      {&listed_only, "http://localhost:5173", false},
      {&listed_only, "null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.policy->origin_allowed(c.origin), c.allowed) << c.origin;
}

TEST(WebSocketUpgrade, NeedsGetAnUpgradeItemInConnectionAndExactlyWebsocket) {
  struct Case {
    std::string method, connection, upgrade;
    bool upgrade_expected;
  };
  const Case cases[] = {
      {"GET", "Upgrade", "websocket", true},     {"GET", "keep-alive, Upgrade", "WebSocket", true},
      {"GET", "keep-alive", "websocket", false}, {"GET", "Upgrade", "websocket, h2c", false},
      {"GET", "Upgrade", " websocket", false},   {"POST", "Upgrade", "websocket", false},
      {"GET", "", "websocket", false},
  };
  for (const auto& c : cases) {
    net::ServerRequest request;
    request.method = c.method;
    if (!c.connection.empty()) request.headers.emplace_back("Connection", c.connection);
    request.headers.emplace_back("Upgrade", c.upgrade);
    EXPECT_EQ(is_websocket_upgrade(request), c.upgrade_expected)
        << c.method << " " << c.connection << " / " << c.upgrade;
  }
}

TEST(RedactUrlSecrets, HidesTokenAndSecretValuesAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"/acp", "/acp"},
      {"/acp?token=abc", "/acp?token=***"},
      {"/proxy?a=1&secret=s3cr%2Bt&b=&token", "/proxy?a=1&secret=***&b=&token"},
      {"/acp?tok%65n=abc&x=token", "/acp?tok%65n=***&x=token"},
      {"/acp?token=a&token=b#frag", "/acp?token=***&token=***#frag"},
  };
  for (const auto& [target, logged] : cases) EXPECT_EQ(redact_url_secrets(target), logged);
}

}  // namespace
}  // namespace nuvex::acp::transport
