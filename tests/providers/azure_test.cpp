// Azure credentials and the Azure OpenAI provider: the key, a given token or
// the command line's token (a fake `az` first on PATH), its cache and bound,
// and the deployment URL, query and headers against a loopback resource.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_az.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "providers/azure_auth.hpp"
#include "providers/azure_openai.hpp"
#include "providers/cli_child.hpp"

namespace nuvex::providers {
namespace {

using base::Json;
using conversation::Message;
using fakes::FakeProviderServer;
using fakes::FakeReply;
using provider_types::ModelConfig;
using testing::ScopedEnv;

const FakeReply kChat = FakeReply::sse(fakes::chat_event("Hel") + fakes::chat_event("lo") + fakes::kChatEnd);

std::string drain(provider_types::ProviderResult<provider_types::MessageStream> stream) {
  if (!stream) return "error: " + stream.error().display();
  std::string text;
  while (auto item = stream->next()) {
    if (!*item) return "error: " + item->error().display();
    if ((*item)->first) text += (*item)->first->as_concat_text();
  }
  return text;
}

class AzureTest : public fakes::SettingsRootTest {
 protected:
  AzureTest()
      : SettingsRootTest({"AZURE_OPENAI_ENDPOINT", "AZURE_OPENAI_DEPLOYMENT_NAME", "AZURE_OPENAI_API_VERSION",
                          "AZURE_OPENAI_API_KEY", "AZURE_OPENAI_AD_TOKEN"}) {
    cli::install_secret_names_source([] { return std::vector<std::string>{"AZURE_OPENAI_API_KEY", "NUVEX_SECRET_X"}; });
  }

  AzureAuth cli_auth(AzureCliOptions options = {}) {
    return AzureAuth::create(std::nullopt, std::nullopt, "https://cognitiveservices.azure.com", options);
  }
  std::string header_of(AzureAuth auth) {
    AzureAuthProvider provider(std::move(auth));
    auto header = provider.get_auth_header({});
    if (!header) return "error: " + header.error().message();
    return header->first + ": " + header->second;
  }

  static azure_openai::Settings settings(std::string endpoint, std::string deployment,
                                         std::optional<std::string> key = std::nullopt,
                                         std::optional<std::string> token = std::nullopt) {
    azure_openai::Settings out;
    out.endpoint = std::move(endpoint);
    out.deployment = std::move(deployment);
    out.api_key = std::move(key);
    out.ad_token = std::move(token);
    return out;
  }
  std::shared_ptr<provider_types::Provider> azure(azure_openai::Settings settings, AzureCliOptions cli = {}) {
    auto made = azure_openai::create(std::move(settings), std::nullopt, nullptr, cli);
    EXPECT_TRUE(made) << made.error().full_message();
    return made ? *made : nullptr;
  }
  std::string run(const provider_types::Provider& p) {
    return drain(p.stream(ModelConfig("gpt-4o"), "sys", {Message::user().with_text("hi")}, {}, {}));
  }

  fakes::FakeAz az;
  ScopedEnv path{"PATH", az.path_with().c_str()};
  ScopedEnv skip_backoff{"NUVEX_PROVIDER_SKIP_BACKOFF", "true"};
  ScopedEnv secret{"NUVEX_SECRET_X", "do-not-pass"};
  FakeProviderServer server;
};

TEST_F(AzureTest, KeyTokenAndCommandLineHeaders) {
  EXPECT_EQ(header_of(AzureAuth::create("k1", std::nullopt)), "api-key: k1");
  EXPECT_EQ(header_of(AzureAuth::create("k1", "tok")), "Authorization: Bearer tok");
  EXPECT_EQ(header_of(cli_auth()), "Authorization: Bearer az-token-1");
  EXPECT_EQ(az.last_args(), "account get-access-token --resource https://cognitiveservices.azure.com");
  // The tool sees none of the secrets this process holds.
  EXPECT_EQ(az.last_env().find("do-not-pass"), std::string::npos);
  EXPECT_NE(az.last_env().find("PATH="), std::string::npos);
  AzureAuthProvider refusing(AzureAuth::create("k", std::nullopt));
  auto refreshed = refusing.refresh_credentials({});
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message(), "credential refresh not supported");
}

TEST_F(AzureTest, CommandLineTokensAreCachedUntilThirtySecondsBeforeExpiry) {
  auto auth = cli_auth();
  ASSERT_TRUE(auth.get_token());
  ASSERT_TRUE(auth.get_token());
  EXPECT_EQ(az.runs(), 1);
  auth.invalidate_token();
  ASSERT_TRUE(auth.get_token());
  EXPECT_EQ(az.runs(), 2);

  az.token("short", std::chrono::seconds(29));
  auto near_expiry = cli_auth();
  EXPECT_EQ(near_expiry.get_token()->token_value, "short");
  EXPECT_EQ(near_expiry.get_token()->token_value, "short");
  EXPECT_EQ(az.runs(), 4) << "a token within 30 s of expiry serves only the request that fetched it";

  struct Lifetime {
    std::uint64_t expires_on;
    std::int64_t now;
    std::int64_t lifetime;
  };
  for (const auto& c : std::vector<Lifetime>{{1000, 900, 70}, {1000, 970, 0}, {1000, 2000, 0}, {0, 5, 0}}) {
    EXPECT_EQ(azure_auth::usable_lifetime(c.expires_on, c.now), c.lifetime) << c.expires_on << " at " << c.now;
  }
}

TEST_F(AzureTest, ConcurrentFirstRequestsShareOneRun) {
  az.sleep(1);
  auto auth = cli_auth();
  std::vector<std::thread> threads;
  std::vector<std::string> got(10);
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] { got[i] = auth.get_token().value_or(AzureToken{}).token_value; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(az.runs(), 1);
  for (const auto& token : got) EXPECT_EQ(token, "az-token-1");
}

TEST_F(AzureTest, CommandLineFailures) {
  struct Case {
    const char* what;
    std::function<void(const fakes::FakeAz&)> arrange;
    std::string expected_start;
  };
  const std::string prefix = "Failed to get authentication token: Token exchange failed: ";
  const std::vector<Case> cases = {
      {"not logged in", [](const fakes::FakeAz& tool) { tool.fail("ERROR: Please run 'az login' to setup account.\n"); },
       prefix + "ERROR: Please run 'az login' to setup account.\n"},
      {"no expires_on", [](const fakes::FakeAz& tool) { tool.output(R"({"accessToken":"a","tokenType":"Bearer"})"); },
       prefix + "Invalid token response: missing or non-integer field \"expires_on\""},
      {"not JSON", [](const fakes::FakeAz& tool) { tool.output("Bearer a"); }, prefix + "Invalid token response: "},
      {"a hanging tool is killed", [](const fakes::FakeAz& tool) { tool.sleep(30); },
       prefix + "Failed to execute Azure CLI: timed out after 1s"},
  };
  for (const auto& c : cases) {
    fakes::FakeAz tool;
    ScopedEnv tool_path("PATH", tool.path_with().c_str());
    c.arrange(tool);
    const std::string header = header_of(cli_auth({.timeout = std::chrono::seconds(1)}));
    EXPECT_TRUE(header.starts_with("error: " + c.expected_start)) << c.what << ": " << header;
  }
  ScopedEnv no_tool("PATH", "/nonexistent");
  const std::string missing = header_of(cli_auth());
  EXPECT_TRUE(missing.starts_with("error: " + prefix + "Failed to execute Azure CLI: ")) << missing;
}

TEST(AzureOpenAiVersion, ChosenFromTheSettingOrTheEndpoint) {
  struct Case {
    const char* endpoint;
    std::optional<std::string> configured;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"https://r.openai.azure.com/", std::nullopt, "2024-10-21"},
      {"https://r.openai.azure.com/openai/v1/", std::nullopt, std::nullopt},
      {"https://r.example.com/v1/x", std::nullopt, std::nullopt},
      {"https://r.openai.azure.com/openai/v1", "2025-01-01", "2025-01-01"},
      {"https://r.openai.azure.com", " ", " "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(azure_openai::choose_api_version(c.endpoint, c.configured), c.expected) << c.endpoint;
  }
}

TEST_F(AzureTest, DeploymentRequestsCarryTheVersionAndOneHeader) {
  server.route("POST", "/openai/deployments/", {kChat});
  auto keyed = azure(settings(server.origin() + "/", "d1", "k1"));
  EXPECT_EQ(run(*keyed), "Hello");
  auto seen = server.seen("POST", "/openai/deployments/");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/openai/deployments/d1/chat/completions?api-version=2024-10-21");
  EXPECT_EQ(seen[0].header("api-key"), "k1");
  EXPECT_EQ(seen[0].header("Authorization"), "<absent>");

  // A name with "/", "?" or "#" stays one segment of this resource's path.
  auto odd = azure(settings(server.origin(), "a/../b?x#y", std::nullopt, "tok"));
  EXPECT_EQ(run(*odd), "Hello");
  seen = server.seen("POST", "/openai/deployments/");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/openai/deployments/a%2F..%2Fb%3Fx%23y/chat/completions?api-version=2024-10-21");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[1].header("api-key"), "<absent>");
}

TEST_F(AzureTest, WithoutKeyOrTokenTheToolRunsOnceForATurnsRequests) {
  server.route("POST", "/openai/deployments/", {kChat});
  auto p = azure(settings(server.origin(), "d1"));
  EXPECT_EQ(run(*p), "Hello");
  EXPECT_EQ(run(*p), "Hello");
  EXPECT_EQ(az.runs(), 1);
  for (const auto& seen : server.seen("POST", "/openai/deployments/")) {
    EXPECT_EQ(seen.header("Authorization"), "Bearer az-token-1");
  }
  // A refused token is not refreshed: the retry loop returns the 401.
  server.route("POST", "/openai/deployments/", {FakeReply::json(401, {{"error", {{"message", "expired"}}}})});
  EXPECT_TRUE(run(*p).starts_with("error: Authentication error")) << run(*p);
}

TEST_F(AzureTest, CreationNeedsEndpointAndDeploymentAndHttpsOffLoopback) {
  ScopedEnv endpoint("AZURE_OPENAI_ENDPOINT", "https://r.openai.azure.com");
  auto no_deployment = AzureProvider::from_env({}, std::nullopt);
  ASSERT_FALSE(no_deployment);
  EXPECT_NE(no_deployment.error().message().find("AZURE_OPENAI_DEPLOYMENT_NAME"), std::string::npos);
  ScopedEnv deployment("AZURE_OPENAI_DEPLOYMENT_NAME", "d1");
  ScopedEnv empty_key("AZURE_OPENAI_API_KEY", "");
  EXPECT_TRUE(AzureProvider::from_env({}, std::nullopt));
  ScopedEnv plain("AZURE_OPENAI_ENDPOINT", "http://r.openai.azure.com");
  auto refused = AzureProvider::from_env({}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "AZURE_OPENAI_ENDPOINT must use HTTPS unless it targets loopback");
  EXPECT_EQ(az.runs(), 0) << "creation contacts nothing";
}

}  // namespace
}  // namespace nuvex::providers
