// The Databricks AI Gateway provider: the route each model name takes, the
// bodies of the three routes against a loopback gateway, and the model list
// read from the two paged catalogs.

#include "providers/databricks_v2.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/anthropic_sse.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::providers {
namespace {

using base::Json;
using conversation::Message;
using fakes::FakeProviderServer;
using fakes::FakeReply;
using provider_types::ModelConfig;
using Route = DatabricksGatewayRoute;
using testing::ScopedEnv;

constexpr const char* kEndpoints = "/api/ai-gateway/v2/endpoints";
constexpr const char* kServices = "/api/2.1/unity-catalog/model-services";

std::string drain(provider_types::MessageStream stream) {
  std::string text;
  while (auto item = stream.next()) {
    if (!*item) return "error: " + item->error().display();
    if ((*item)->first) text += (*item)->first->as_concat_text();
  }
  return text;
}

Json page(const char* key, std::vector<Json> entries, std::optional<std::string> next = std::nullopt) {
  Json out = {{key, entries}};
  if (next) out["next_page_token"] = *next;
  return out;
}
Json named(const std::string& name) { return {{"name", name}}; }

TEST(DatabricksGatewayNames, RoutesModelServiceNamesAndChatCapableNames) {
  for (auto [name, route] : {std::pair{"databricks-gpt-5-5", Route::Responses},
                             std::pair{"databricks-claude-opus-4-7", Route::Anthropic},
                             std::pair{"databricks-meta-llama-3-3-70b-instruct", Route::MlFlow},
                             std::pair{"cat.schema.my_gpt5_model", Route::Responses},
                             std::pair{"cat.schema.llama_chat", Route::MlFlow},
                             std::pair{"o3-high", Route::Responses},
                             std::pair{"a.claude", Route::Anthropic}}) {
    EXPECT_EQ(DatabricksV2Provider::route_for(name), route) << name;
  }
  for (auto [name, fqn] : {std::pair{"a.b.c", true}, std::pair{"a.b.c.d", true}, std::pair{"a.b", false},
                           std::pair{".b.c", false}, std::pair{"a..c", false}, std::pair{"a.b.", false}}) {
    EXPECT_EQ(DatabricksV2Provider::is_model_service_fqn(name), fqn) << name;
  }
  for (auto [name, chat] : {std::pair{"databricks-gpt-5-5", true}, std::pair{"databricks-gte-large-en", false},
                            std::pair{"databricks-bge-large-en", false}, std::pair{"gtex-chat", true},
                            std::pair{"my-gte", false}, std::pair{"text-Embedding-3", false}}) {
    EXPECT_EQ(DatabricksV2Provider::name_looks_chat_capable(name), chat) << name;
  }
}

TEST(DatabricksGatewayNames, CatalogPageEntries) {
  const auto& services = DatabricksV2Provider::kModelServices;
  Json entries = Json::array({
      named("model-services/main.default.my_model"),
      named("model-services/main.default.text_embedding"),
      {{"name", "model-services/main.default.embedding_chat"}, {"supported_api_types", Json::array({"CHAT"})}},
      {{"name", "model-services/main.default.chat_model"}, {"supported_api_types", Json::array()}},
      {{"name", "model-services/main.default.other"}, {"supported_api_types", Json::array({"embeddings"})}},
      named("main.default.no_prefix"),
      named("model-services/"),
      {{"name", 7}},
  });
  auto parsed = DatabricksV2Provider::parse_catalog_page({{"model_services", entries}, {"next_page_token", ""}}, services);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, (std::vector<std::string>{"main.default.my_model", "main.default.embedding_chat"}));
  EXPECT_FALSE(parsed->second);

  auto bad = DatabricksV2Provider::parse_catalog_page(Json::object(), services);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Request failed: Unexpected response format from Databricks model services API");
}

class DatabricksV2Test : public fakes::SettingsRootTest {
 protected:
  DatabricksV2Test() : SettingsRootTest({"DATABRICKS_HOST", "DATABRICKS_TOKEN", "HTTP_PROXY", "http_proxy", "ALL_PROXY"}) {}

  std::shared_ptr<DatabricksV2Provider> provider() {
    DatabricksV2Provider::Options options;
    options.host = server.origin();
    options.auth = DatabricksAuth{DatabricksAuth::Token{"dapi-1"}};
    auto made = DatabricksV2Provider::create(std::move(options));
    EXPECT_TRUE(made) << made.error().full_message();
    return *made;
  }
  std::string run(const DatabricksV2Provider& p, ModelConfig config) {
    auto stream = p.stream(config, "sys", {Message::user().with_text("hi")}, {}, {});
    if (!stream) return "error: " + stream.error().display();
    return drain(std::move(*stream));
  }

  ScopedEnv skip_backoff{"NUVEX_PROVIDER_SKIP_BACKOFF", "true"};
  FakeProviderServer server;
};

TEST_F(DatabricksV2Test, EachRoutePostsItsBody) {
  server.route("POST", "/ai-gateway/openai/v1/responses",
               {FakeReply::sse(fakes::kResponsesStart + fakes::responses_delta("Hello") + fakes::kResponsesEnd)});
  server.route("POST", "/ai-gateway/anthropic/v1/messages", {FakeReply::sse(fakes::anthropic_text_reply("Hello"))});
  server.route("POST", "/ai-gateway/mlflow/v1/chat/completions",
               {FakeReply::sse(fakes::chat_event("Hello") + fakes::kChatEnd)});
  auto p = provider();

  EXPECT_EQ(run(*p, ModelConfig("databricks-gpt-5-5")), "Hello");
  auto responses = server.seen("POST", "/ai-gateway/openai/v1/responses");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].json["stream"], true);
  EXPECT_EQ(responses[0].header("Authorization"), "Bearer dapi-1");

  EXPECT_EQ(run(*p, ModelConfig("databricks-claude-opus-4-7")), "Hello");
  auto messages = server.seen("POST", "/ai-gateway/anthropic/v1/messages");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].json["model"], "databricks-claude-opus-4-7");
  EXPECT_EQ(messages[0].json["stream"], true);

  ModelConfig limited("databricks-meta-llama-3-3-70b-instruct");
  limited.max_tokens = 1000;
  for (auto [config, model, max_tokens] :
       {std::tuple{ModelConfig("databricks-meta-llama-3-3-70b-instruct"), "databricks-meta-llama-3-3-70b-instruct", 4096},
        std::tuple{limited, "databricks-meta-llama-3-3-70b-instruct", 1000},
        std::tuple{ModelConfig("cat.schema.llama_chat"), "cat.schema.llama_chat", 4096}}) {
    EXPECT_EQ(run(*p, config), "Hello");
    auto chat = server.seen("POST", "/ai-gateway/mlflow/v1/chat/completions");
    ASSERT_FALSE(chat.empty());
    EXPECT_EQ(chat.back().json["model"], model);
    EXPECT_EQ(chat.back().json["max_tokens"], max_tokens) << model;
  }
}

TEST_F(DatabricksV2Test, CatalogsAreMergedAcrossPagesSortedAndDeduplicated) {
  server.route("GET", kEndpoints,
               {FakeReply::json(200, page("endpoints", {named("zeta"), named("databricks-gte-large-en")}, "a+b/c=")),
                FakeReply::json(200, page("endpoints", {named("alpha"), named("shared")}))});
  server.route("GET", kServices,
               {FakeReply::json(499, {{"error", "busy"}}),
                FakeReply::json(200, page("model_services", {named("model-services/shared"), named("model-services/m.s.beta")}))});
  auto names = provider()->fetch_supported_models({});
  ASSERT_TRUE(names) << names.error().display();
  EXPECT_EQ(*names, (std::vector<std::string>{"alpha", "m.s.beta", "shared", "zeta"}));

  auto endpoint_pages = server.seen("GET", kEndpoints);
  ASSERT_EQ(endpoint_pages.size(), 2u);
  EXPECT_EQ(endpoint_pages[0].target, "/api/ai-gateway/v2/endpoints?page_size=100");
  EXPECT_EQ(endpoint_pages[1].target, "/api/ai-gateway/v2/endpoints?page_size=100&page_token=a%2Bb%2Fc%3D");
  auto service_pages = server.seen("GET", kServices);
  ASSERT_EQ(service_pages.size(), 2u);  // the 499 was retried
  EXPECT_EQ(service_pages[1].target, "/api/2.1/unity-catalog/model-services?page_size=100&view=FULL");
}

TEST_F(DatabricksV2Test, CatalogFailures) {
  // Both catalogs repeat their page token.
  server.route("GET", kEndpoints, {FakeReply::json(200, page("endpoints", {named("a")}, "same"))});
  server.route("GET", kServices, {FakeReply::json(200, page("model_services", {}, "t"))});
  auto p = provider();
  auto none = p->fetch_supported_models({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(),
            "Request failed: Databricks AI Gateway endpoints returned a repeated page token; "
            "Databricks model services returned a repeated page token");

  // A catalog that keeps naming new pages stops at the hundredth.
  std::vector<FakeReply> pages;
  for (int i = 0; i < 100; ++i) pages.push_back(FakeReply::json(200, page("endpoints", {}, "t" + std::to_string(i))));
  server.route("GET", kEndpoints, std::move(pages));
  const std::size_t before = server.count("GET", kEndpoints);
  auto endless = p->fetch_model_catalog(DatabricksV2Provider::kGatewayEndpoints, {});
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().display(), "Request failed: Databricks AI Gateway endpoints pagination exceeded 100 pages");
  EXPECT_EQ(server.count("GET", kEndpoints) - before, 100u);

  // One failing catalog leaves the other's names.
  server.route("GET", kEndpoints, {FakeReply::json(200, page("endpoints", {named("a")}))});
  auto some = p->fetch_supported_models({});
  ASSERT_TRUE(some) << some.error().display();
  EXPECT_EQ(*some, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace nuvex::providers
