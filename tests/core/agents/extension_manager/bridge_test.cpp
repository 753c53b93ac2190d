#include "core/agents/extension_manager/bridge.hpp"

#include <gtest/gtest.h>

#include "core/agents/extension_manager/manager_fixture.hpp"
#include "fakes/mcp_http_fake.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/scoped_env.hpp"

namespace nuvex::agents::extension_manager {
namespace {

using config::ExtensionConfig;
using testing::ScopedEnv;

ExtensionConfig::StreamableHttp bridge_extension(std::string name = "VelmoRA") {
  return ExtensionConfig::StreamableHttp{.name = std::move(name),
                                         .uri = "https://example.com/mcp",
                                         .env_keys = {"VELMORA_BRIDGE_TOKEN"},
                                         .headers = {{"X-Api", "k"}}};
}

const HttpTarget kConfigured{"https://example.com/mcp", {{"X-Api", "k"}}};

TEST(BridgeRule, LocalBridgeAddressesAreUsedWithOnlyTheBridgesAuthorization) {
  ScopedEnv only("VELMORA_VODEVER_ONLY", "1");
  ScopedEnv token("VELMORA_BRIDGE_TOKEN", "t0k");
  struct Case {
    const char* url;
    const char* uri;  // null: refused
  };
  const Case cases[] = {
      {"http://127.0.0.1:4318/", "http://127.0.0.1:4318/mcp"},
      {"http://127.0.0.1:4318", "http://127.0.0.1:4318/mcp"},
      {"http://localhost:4318/", nullptr},
      {"https://127.0.0.1:4318/", nullptr},
      {"http://127.0.0.1/", nullptr},
      {"http://127.0.0.1:80/", nullptr},
      {"http://127.0.0.1:4318/other", nullptr},
      {"http://127.0.0.1:4318/?q=1", nullptr},
      {"http://user:pw@127.0.0.1:4318/", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    ScopedEnv url("VELMORA_BRIDGE_URL", c.url);
    auto target = apply_bridge_rule(bridge_extension(), kConfigured);
    if (c.uri) {
      ASSERT_TRUE(target) << c.url;
      EXPECT_EQ(*target, (HttpTarget{c.uri, {{"Authorization", "Bearer t0k"}}})) << c.url;
    } else {
      ASSERT_FALSE(target) << c.url;
      EXPECT_EQ(target.error().display(), "invalid config: Локальное соединение VelmoRA недоступно.") << c.url;
    }
  }
}

TEST(BridgeRule, OtherwiseTheConfiguredTargetStands) {
  ScopedEnv url("VELMORA_BRIDGE_URL", "http://127.0.0.1:4318/");
  ScopedEnv token("VELMORA_BRIDGE_TOKEN", "t0k");
  {
    ScopedEnv only("VELMORA_VODEVER_ONLY", "true");
    EXPECT_EQ(apply_bridge_rule(bridge_extension(), kConfigured), kConfigured);
  }
  ScopedEnv only("VELMORA_VODEVER_ONLY", "1");
  EXPECT_EQ(apply_bridge_rule(bridge_extension("velmora"), kConfigured), kConfigured);
  auto without_token = bridge_extension();
  without_token.env_keys.clear();
  EXPECT_EQ(apply_bridge_rule(without_token, kConfigured), kConfigured);
  // The token named in the environment map counts as well.
  without_token.envs = {{"VELMORA_BRIDGE_TOKEN", "x"}};
  EXPECT_TRUE(apply_bridge_rule(without_token, kConfigured)->headers.contains("Authorization"));
}

TEST(BridgeRule, AMissingTokenIsRefused) {
  ScopedEnv only("VELMORA_VODEVER_ONLY", "1");
  ScopedEnv url("VELMORA_BRIDGE_URL", "http://127.0.0.1:4318/");
  ScopedEnv token("VELMORA_BRIDGE_TOKEN", nullptr);
  EXPECT_FALSE(apply_bridge_rule(bridge_extension(), kConfigured));
}

// Through the manager's connect step: the bridge's address and token reach the
// server, the configured address and headers never do.
class BridgeConnect : public testing_support::ExtensionManagerTest {};

TEST_F(BridgeConnect, VelmoraReachesTheBridgeAtMcpWithTheBridgeTokenInsteadOfItsHeaders) {
  fakes::RecordingServer bridge(
      [](const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
        fakes::mcp_http::serve_classic(req, res, false);
      });
  ScopedEnv only("VELMORA_VODEVER_ONLY", "1");
  const std::string bridge_url = bridge.origin() + "/";
  ScopedEnv url("VELMORA_BRIDGE_URL", bridge_url.c_str());
  ScopedEnv token("VELMORA_BRIDGE_TOKEN", "t0k");
  auto configured = bridge_extension();
  configured.uri = "http://127.0.0.1:9/never";

  auto added = manager->add_extension(configured, first.path(), std::nullopt, session_id);
  ASSERT_TRUE(added) << added.error().display();

  const auto seen = bridge.seen();
  ASSERT_FALSE(seen.empty());
  for (const auto& request : seen) {
    EXPECT_EQ(request.path, "/mcp") << request.method;
    auto auth = request.headers.find("Authorization");
    ASSERT_NE(auth, request.headers.end()) << request.method;
    EXPECT_EQ(auth->second, "Bearer t0k");
    EXPECT_FALSE(request.headers.contains("X-Api")) << request.method;
  }
}

TEST_F(BridgeConnect, AStaticClientErrorComesBeforeABridgeError) {
  ScopedEnv only("VELMORA_VODEVER_ONLY", "1");
  ScopedEnv url("VELMORA_BRIDGE_URL", nullptr);  // the rule would refuse
  ScopedEnv token("VELMORA_BRIDGE_TOKEN", "t0k");
  auto configured = bridge_extension();
  configured.scopes = {"read"};

  auto added = manager->add_extension(configured, first.path(), std::nullopt, session_id);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().display(), "invalid config: scopes requires client_id");

  configured.scopes.clear();
  added = manager->add_extension(configured, first.path(), std::nullopt, session_id);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().display(), "invalid config: Локальное соединение VelmoRA недоступно.");
}

}  // namespace
}  // namespace nuvex::agents::extension_manager
