// The Azure AI Foundry provider against a loopback project or serverless
// endpoint: publishers and routes, the paged deployment listing and the
// limits on where its links may lead, the minute-long cache, the headers of
// each route, usage labelled by the deployment's model, and creation.

#include "providers/azure_foundry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/anthropic_sse.hpp"
#include "fakes/fake_az.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "providers/cli_child.hpp"

namespace nuvex::providers {
namespace {

using azure_foundry::DeploymentMetadata;
using azure_foundry::FoundryRoute;
using azure_foundry::ModelPublisher;
using base::Json;
using conversation::Message;
using fakes::FakeProviderServer;
using fakes::FakeReply;
using provider_types::ModelConfig;
using testing::ScopedEnv;

constexpr const char* kProject = "/api/projects/p1";

Json deployment(std::string_view name, std::string_view model, std::string_view publisher) {
  return {{"name", name}, {"modelName", model}, {"modelPublisher", publisher}, {"sku", {{"name", "GlobalStandard"}}}};
}

struct Drained {
  std::string text;
  std::string usage_model;
};
Drained drain(provider_types::ProviderResult<provider_types::MessageStream> stream) {
  if (!stream) return {"error: " + stream.error().display(), ""};
  Drained out;
  while (auto item = stream->next()) {
    if (!*item) return {"error: " + item->error().display(), ""};
    if ((*item)->first) out.text += (*item)->first->as_concat_text();
    if ((*item)->second) out.usage_model = (*item)->second->model;
  }
  return out;
}

TEST(AzureFoundryRouting, PublishersVersionsAndRoutes) {
  using azure_foundry::publisher_from_azure;
  using azure_foundry::publisher_from_model_name;
  EXPECT_EQ(publisher_from_azure("OpenAI"), ModelPublisher::OpenAi);
  EXPECT_EQ(publisher_from_azure("anthropic"), ModelPublisher::Anthropic);
  EXPECT_EQ(publisher_from_azure("Meta"), ModelPublisher::Other);
  EXPECT_EQ(publisher_from_azure(""), ModelPublisher::Other);
  EXPECT_EQ(publisher_from_model_name("Claude-Opus-4-6"), ModelPublisher::Anthropic);
  EXPECT_EQ(publisher_from_model_name("GPT-5"), ModelPublisher::OpenAi);
  EXPECT_EQ(publisher_from_model_name("o3"), ModelPublisher::OpenAi);
  EXPECT_EQ(publisher_from_model_name("gpt-4o"), ModelPublisher::Other);

  using azure_foundry::with_api_version;
  EXPECT_EQ(with_api_version("deployments", "v1"), "deployments?api-version=v1");
  EXPECT_EQ(with_api_version("d?top=2", "v1"), "d?top=2&api-version=v1");
  EXPECT_EQ(with_api_version("d?api-version=2024", "v1"), "d?api-version=2024");
  EXPECT_EQ(with_api_version("d", ""), "d?api-version=");
  EXPECT_EQ(with_api_version("d", std::nullopt), "d");

  struct Case {
    const char* request;
    std::optional<DeploymentMetadata> deployment;
    bool has_responses;
    FoundryRoute route;
    const char* underlying;
  };
  const std::vector<Case> cases = {
      {"my-gpt", DeploymentMetadata{"gpt-5", ModelPublisher::OpenAi}, true, FoundryRoute::Responses, "gpt-5"},
      {"my-gpt4o", DeploymentMetadata{"gpt-4o", ModelPublisher::OpenAi}, true, FoundryRoute::ChatCompletions,
       "gpt-4o"},
      {"team-claude", DeploymentMetadata{"claude-opus-4-6", ModelPublisher::Anthropic}, true,
       FoundryRoute::AnthropicMessages, "claude-opus-4-6"},
      {"claude-sonnet-4-6", std::nullopt, true, FoundryRoute::AnthropicMessages, "claude-sonnet-4-6"},
      {"D", std::nullopt, true, FoundryRoute::ChatCompletions, "D"},
      {"claude-sonnet-4-6", std::nullopt, false, FoundryRoute::ChatCompletions, "claude-sonnet-4-6"},
  };
  for (const auto& c : cases) {
    auto choice = azure_foundry::choose_route(c.request, c.deployment, c.has_responses);
    EXPECT_EQ(choice.route, c.route) << c.request;
    EXPECT_EQ(choice.request_model, c.request);
    EXPECT_EQ(choice.underlying_model, c.underlying) << c.request;
  }
}

TEST(AzureFoundryRouting, DeploymentPagesAndModelInfo) {
  const Json page = {{"value", Json::array({deployment("b", "gpt-5", "OpenAI"), {{"name", "a"}},
                                            {{"modelName", "no-name"}}, {{"name", "c"}, {"modelName", "claude-x"}}})},
                     {"nextLink", "https://e/next"}};
  auto parsed = azure_foundry::parse_deployment_page(page);
  ASSERT_EQ(parsed.entries.size(), 3u);
  EXPECT_EQ(parsed.entries[0].second, (DeploymentMetadata{"gpt-5", ModelPublisher::OpenAi}));
  EXPECT_EQ(parsed.entries[1].second, (DeploymentMetadata{"a", ModelPublisher::Other}));
  EXPECT_EQ(parsed.entries[2].second, (DeploymentMetadata{"claude-x", ModelPublisher::Anthropic}));
  EXPECT_EQ(parsed.next_link, "https://e/next");
  EXPECT_TRUE(azure_foundry::parse_deployment_page(Json{{"value", 3}}).entries.empty());

  auto info = azure_foundry::model_info_for_deployment("my-dep", "o3");
  EXPECT_EQ(info.name, "my-dep");
  EXPECT_EQ(info.resolved_model, "o3");
  EXPECT_TRUE(info.reasoning);
  EXPECT_FALSE(azure_foundry::model_info_for_deployment("x", "Phi-4").reasoning);
}

class FoundryTest : public fakes::SettingsRootTest {
 protected:
  FoundryTest()
      : SettingsRootTest({"AZURE_FOUNDRY_ENDPOINT", "AZURE_FOUNDRY_API_KEY", "AZURE_FOUNDRY_AD_TOKEN",
                          "AZURE_FOUNDRY_MODEL", "AZURE_FOUNDRY_API_VERSION"}) {
    cli::install_secret_names_source([] { return std::vector<std::string>{}; });
  }

  std::shared_ptr<provider_types::Provider> foundry(std::string endpoint) {
    ScopedEnv setting("AZURE_FOUNDRY_ENDPOINT", endpoint.c_str());
    auto made = azure_foundry::from_settings(std::nullopt, {}, [now = now] { return *now; });
    EXPECT_TRUE(made) << made.error().full_message();
    return made ? *made : nullptr;
  }
  std::string project() const { return server.origin() + kProject; }
  std::string listing() const { return std::string(kProject) + "/deployments"; }
  Drained run(const provider_types::Provider& p, const std::string& model) {
    return drain(p.stream(ModelConfig(model), "sys", {Message::user().with_text("hi")}, {}, {}));
  }

  fakes::FakeAz az;
  ScopedEnv path{"PATH", az.path_with().c_str()};
  ScopedEnv skip_backoff{"NUVEX_PROVIDER_SKIP_BACKOFF", "true"};
  std::shared_ptr<base::Clock::time_point> now = std::make_shared<base::Clock::time_point>(base::Clock::now());
  FakeProviderServer server;
};

TEST_F(FoundryTest, AProjectListsItsPagesAndRoutesEachDeployment) {
  ScopedEnv key("AZURE_FOUNDRY_API_KEY", "fk");
  server.route("GET", listing(),
               {FakeReply::json(200, {{"value", Json::array({deployment("team-gpt", "gpt-5", "OpenAI")})},
                                      {"nextLink", server.url(listing() + "?page=2")}}),
                FakeReply::json(200, {{"value", Json::array({deployment("team-claude", "claude-opus-4-6", "Anthropic"),
                                                             deployment("team-gpt", "gpt-5", "OpenAI")})}})});
  server.route("POST", std::string(kProject) + "/openai/v1/responses",
               {FakeReply::sse(fakes::kResponsesStart + fakes::responses_delta("Hello") + fakes::kResponsesEnd)});
  server.route("POST", "/anthropic/v1/messages", {FakeReply::sse(fakes::anthropic_text_reply("Hello"))});
  auto p = foundry(project() + "/");

  auto gpt = run(*p, "team-gpt");
  EXPECT_EQ(gpt.text, "Hello");
  EXPECT_EQ(gpt.usage_model, "gpt-5");
  auto pages = server.seen("GET", listing());
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].target, listing() + "?api-version=v1");
  EXPECT_EQ(pages[1].target, listing() + "?page=2&api-version=v1");
  EXPECT_EQ(pages[0].header("api-key"), "fk");
  auto responses = server.seen("POST", std::string(kProject) + "/openai/v1/responses");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].json["model"], "team-gpt");
  EXPECT_EQ(responses[0].json["stream"], true);
  EXPECT_EQ(responses[0].header("api-key"), "fk");
  EXPECT_EQ(responses[0].header("x-api-key"), "<absent>");

  auto claude = run(*p, "team-claude");
  EXPECT_EQ(claude.text, "Hello");
  EXPECT_EQ(claude.usage_model, "claude-opus-4-6");
  auto messages = server.seen("POST", "/anthropic/v1/messages");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].json["model"], "team-claude");
  EXPECT_EQ(messages[0].header("x-api-key"), "fk");
  EXPECT_EQ(messages[0].header("api-key"), "<absent>");
  EXPECT_EQ(messages[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(server.count("GET", listing()), 2u) << "the second request is served from the cache";

  EXPECT_EQ(*p->fetch_supported_models({}), (std::vector<std::string>{"team-claude", "team-gpt"}));
  auto refreshed = p->refresh_credentials({});
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().display(), "Authentication error: credential refresh not supported");
}

TEST_F(FoundryTest, TheListingStaysOnTheEndpoint) {
  ScopedEnv key("AZURE_FOUNDRY_API_KEY", "fk");
  FakeProviderServer elsewhere;
  struct Case {
    const char* what;
    std::function<std::string(int)> link;  // page n's next link
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another port", [&](int) { return elsewhere.url("/steal"); }, "listing left the endpoint"},
      {"another scheme", [&](int) { return "https://127.0.0.1/steal"; }, "listing left the endpoint"},
      {"a repeated link", [&](int) { return server.url(listing() + "?page=same"); }, "listing repeated a page link"},
      {"endless pages", [&](int n) { return server.url(listing() + "?page=" + std::to_string(n)); },
       "listing exceeded 100 pages"},
  };
  for (const auto& c : cases) {
    std::vector<FakeReply> pages;
    for (int n = 1; n <= 102; ++n) {
      // Appended, which GCC 12 does not mistake for an overflow.
      std::string name = "d";
      name += std::to_string(n);
      pages.push_back(FakeReply::json(200, {{"value", Json::array({deployment(name, "gpt-5", "OpenAI")})},
                                            {"nextLink", c.link(n)}}));
    }
    server.route("GET", listing(), pages);
    auto p = foundry(project());
    auto listed = p->fetch_supported_models({});
    ASSERT_FALSE(listed) << c.what;
    EXPECT_EQ(listed.error().display(), "Request failed: Azure Foundry deployment " + c.error) << c.what;
    EXPECT_EQ(elsewhere.count("GET", "/"), 0u) << c.what;
  }
  EXPECT_LE(server.count("GET", listing()), 4u + 100u);
}

TEST_F(FoundryTest, AFailedListingIsRememberedForAMinuteButRetriedByRequests) {
  ScopedEnv key("AZURE_FOUNDRY_API_KEY", "fk");
  server.route("GET", listing(), {FakeReply::json(500, {{"error", "down"}})});
  server.route("POST", std::string(kProject) + "/openai/v1/chat/completions",
               {FakeReply::sse(fakes::chat_event("ok") + fakes::kChatEnd)});
  auto p = foundry(project());
  // A deployment the listing cannot name goes by chat completions under its
  // own name.
  EXPECT_EQ(run(*p, "team-gpt").text, "ok");
  const auto after_request = server.count("GET", listing());
  EXPECT_GE(after_request, 1u);
  EXPECT_EQ(p->fetch_model_info("team-gpt", {}).resolved_model, "team-gpt");
  EXPECT_EQ(server.count("GET", listing()), after_request) << "model info keeps the failure for a minute";
  EXPECT_EQ(run(*p, "team-gpt").text, "ok");
  EXPECT_GT(server.count("GET", listing()), after_request) << "a request tries again";

  server.route("GET", listing(), {FakeReply::json(200, {{"value", Json::array({deployment("team-gpt", "o3", "OpenAI")})}})});
  EXPECT_EQ(p->fetch_model_info("team-gpt", {}).resolved_model, "team-gpt") << "still within the minute";
  *now += std::chrono::seconds(60);
  EXPECT_EQ(p->fetch_model_info("team-gpt", {}).resolved_model, "o3");
  const auto fresh = server.count("GET", listing());
  *now += std::chrono::seconds(59);
  EXPECT_EQ(p->fetch_model_info("team-gpt", {}).resolved_model, "o3");
  EXPECT_EQ(server.count("GET", listing()), fresh);
}

TEST_F(FoundryTest, AServerlessEndpointServesItsOneModelByChat) {
  ScopedEnv key("AZURE_FOUNDRY_API_KEY", "mk");
  {
    ScopedEnv setting("AZURE_FOUNDRY_ENDPOINT", server.origin().c_str());
    auto refused = azure_foundry::from_settings(std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "AZURE_FOUNDRY_MODEL is required for MaaS endpoints");
  }
  ScopedEnv model("AZURE_FOUNDRY_MODEL", " claude-sonnet-4-6 ");
  server.route("POST", "/v1/chat/completions", {FakeReply::sse(fakes::chat_event("ok") + fakes::kChatEnd)});
  auto p = foundry(server.origin() + "/");
  EXPECT_EQ(run(*p, "anything").text, "ok");
  auto seen = server.seen("POST", "/v1/chat/completions");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].json["model"], "claude-sonnet-4-6");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer mk");
  EXPECT_EQ(seen[0].header("api-key"), "<absent>");
  EXPECT_EQ(*p->fetch_supported_models({}), std::vector<std::string>{"claude-sonnet-4-6"});
  EXPECT_EQ(server.count("GET", "/"), 0u) << "a serverless endpoint is never listed";
}

TEST_F(FoundryTest, TokenCredentialsShareOneCommandLineTokenAndRefreshIt) {
  server.route("GET", listing(), {FakeReply::json(200, {{"value", Json::array({deployment("team-claude", "claude-opus-4-6", "Anthropic")})}})});
  server.route("POST", "/anthropic/v1/messages",
               {FakeReply::json(401, fakes::anthropic_error("authentication_error", "expired")),
                FakeReply::sse(fakes::anthropic_text_reply("Hello"))});
  auto p = foundry(project());
  EXPECT_EQ(run(*p, "team-claude").text, "Hello");
  EXPECT_EQ(az.last_args(), "account get-access-token --resource https://ai.azure.com");
  EXPECT_EQ(az.runs(), 2) << "one token for listing and request, a new one after the 401";
  for (const auto& seen : server.seen("POST", "/anthropic/v1/messages")) {
    EXPECT_EQ(seen.header("Authorization"), "Bearer az-token-1");
    EXPECT_EQ(seen.header("x-api-key"), "<absent>");
  }
  EXPECT_TRUE(p->refresh_credentials({}));
}

TEST_F(FoundryTest, AResourceEndpointStandsOnItsKnownModelsWithoutAListing) {
  ScopedEnv key("AZURE_FOUNDRY_API_KEY", "rk");
  auto p = foundry("https://team.services.ai.azure.com/");
  auto models = p->fetch_supported_models({});
  ASSERT_TRUE(models);
  EXPECT_EQ(models->size(), 14u);
  EXPECT_EQ(models->front(), "Phi-4");
  EXPECT_EQ(p->fetch_model_info("my-deployment", {}).resolved_model, "my-deployment");
  EXPECT_TRUE(p->skip_canonical_filtering());
}

TEST_F(FoundryTest, PlainHttpOnlyToLoopback) {
  ScopedEnv setting("AZURE_FOUNDRY_ENDPOINT", "http://team.services.ai.azure.com/api/projects/p");
  auto refused = azure_foundry::from_settings(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "AZURE_FOUNDRY_ENDPOINT must use HTTPS unless it targets loopback");
}

}  // namespace
}  // namespace nuvex::providers
