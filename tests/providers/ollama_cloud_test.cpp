// The hosted Ollama engine against a loopback service: the built-in
// definition and custom files on it, chat through the Chat Completions
// endpoint, model names from "api/tags" and context limits from "api/show",
// each asked once.

#include "providers/ollama_cloud.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_provider_server.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "providers/declarative/declarative_registration.hpp"
#include "providers/init/create.hpp"
#include "providers/registry.hpp"

namespace nuvex::providers {
namespace {

using base::Json;
using conversation::Message;
using fakes::FakeProviderServer;
using fakes::FakeReply;
using provider_types::ModelConfig;
using testing::ScopedEnv;

std::vector<Message> hello() { return {Message::user().with_text("hi")}; }

Json show_reply(std::size_t limit) {
  return {{"model_info", {{"general.name", "x"}, {"qwen3.context_length", 1.5}, {"qwen3moe.context_length", limit}}}};
}

class OllamaCloudTest : public fakes::SettingsRootTest {
 protected:
  OllamaCloudTest()
      : SettingsRootTest({"OLLAMA_CLOUD_HOST", "OLLAMA_CLOUD_API_KEY", "HTTP_PROXY", "http_proxy", "ALL_PROXY"}),
        host_("OLLAMA_CLOUD_HOST", server_.origin().c_str()),
        key_("OLLAMA_CLOUD_API_KEY", "sk-oc") {}

  // A custom file on the engine, built the way the registry builds it.
  base::Result<ProviderHandle> custom(const std::string& extra) {
    const std::string text = R"({"name":"my_cloud","engine":"openai","display_name":"Mine","api_key_env":"OLLAMA_CLOUD_API_KEY",
        "catalog_provider_id":"ollama_cloud","base_url":")" +
                             server_.origin() + R"(/proxy/v1/chat/completions?tenant=t1")" + extra + "}";
    auto config = declarative::deserialize_provider_config(text);
    EXPECT_TRUE(config) << config.error().message();
    ProviderRegistry registry;
    declarative::register_declarative_provider(registry, *config, declarative::ProviderType::Custom,
                                               [] { return base::Result<bool>(false); });
    return registry.find("my_cloud")->create({});
  }

  FakeProviderServer server_;
  ScopedEnv host_, key_;
};

TEST_F(OllamaCloudTest, TheBuiltInDefinitionChatsListsAndAsksTheRootForLimits) {
  server_.route("POST", "/v1/chat/completions", {FakeReply::sse(fakes::chat_event("Hi") + fakes::kChatEnd)});
  server_.route("GET", "/api/tags", {FakeReply::json(200, {{"models", {{{"name", "b:cloud"}}, {{"name", "a:cloud"}}, {{"size", 1}}}}})});
  server_.route("POST", "/api/show", {FakeReply::json(200, show_reply(262144))});
  auto provider = init::create("ollama_cloud", {});
  ASSERT_TRUE(provider) << provider.error().full_message();

  auto stream = (*provider)->stream(ModelConfig("qwen3-coder:480b-cloud"), "sys", hello(), {}, {});
  ASSERT_TRUE(stream) << stream.error().display();
  while (auto item = stream->next()) ASSERT_TRUE(*item) << item->error().display();
  for (int i = 0; i < 2; ++i) {
    auto names = (*provider)->fetch_supported_models({});
    ASSERT_TRUE(names) << names.error().display();
    EXPECT_EQ(*names, (std::vector<std::string>{"a:cloud", "b:cloud"}));
    EXPECT_EQ((*provider)->get_context_limit("qwen3-coder:480b-cloud", std::nullopt, {}), 262144u);
  }
  EXPECT_EQ((*provider)->get_context_limit("qwen3-coder:480b-cloud", 99, {}), 99u);

  EXPECT_EQ(server_.count("GET", "/api/tags"), 1u);
  const auto shows = server_.seen("POST", "/api/show");
  ASSERT_EQ(shows.size(), 1u);
  EXPECT_EQ(shows[0].json, Json({{"model", "qwen3-coder:480b-cloud"}}));
  for (const auto& request : server_.seen()) EXPECT_EQ(request.header("Authorization"), "Bearer sk-oc") << request.path;
}

TEST_F(OllamaCloudTest, ACustomFileListsItsStaticModelsWhenTheServiceHasNoTagsEndpoint) {
  struct Case {
    std::string name;
    std::string extra;
    FakeReply tags;
    std::string result;
    std::size_t tag_requests;
  };
  const std::string models = R"(,"models":[{"name":"static-b","context_limit":0},{"name":"static-a","context_limit":4096}])";
  const std::vector<Case> cases = {
      {"404", models, FakeReply::json(404, Json::object()), "static-b,static-a", 2},
      {"500", models, FakeReply::json(500, Json::object()), "Request failed: Failed to fetch models: HTTP 500 Internal Server Error", 2},
      {"listed", models, FakeReply::json(200, {{"models", {{{"name", "live"}}}}}), "live", 1},
      {"dynamic off", models + R"(,"dynamic_models":false)", FakeReply::json(500, Json::object()), "static-b,static-a", 0},
      {"no models array", R"(,"models":[])", FakeReply::json(200, Json::object()), "Request failed: No models array in response", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("GET", "/api/tags", {c.tags});
    const auto before = server_.count("GET", "/api/tags");
    auto provider = custom(c.extra);
    ASSERT_TRUE(provider) << provider.error().full_message();
    // Asked twice: a list is kept, an error is not.
    for (int i = 0; i < 2; ++i) {
      auto names = (*provider)->fetch_supported_models({});
      std::string result;
      if (!names) result = names.error().display();
      else
        for (const auto& n : *names) result += (result.empty() ? "" : ",") + n;
      EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(server_.count("GET", "/api/tags") - before, c.tag_requests);
  }
  // The native endpoints sit on the host root, with the base URL's query.
  const auto tags = server_.seen("GET", "/api/tags").back();
  EXPECT_EQ(tags.target, "/api/tags?tenant=t1");
}

TEST_F(OllamaCloudTest, ContextLimitsPreferTheConfiguredOneAndRememberWhatTheServiceSaid) {
  server_.route("POST", "/api/show", {FakeReply::json(500, Json::object())});
  auto provider = custom(R"(,"models":[{"name":"zero","context_limit":0},{"name":"set","context_limit":4096}])");
  ASSERT_TRUE(provider) << provider.error().full_message();
  EXPECT_EQ((*provider)->get_context_limit("set", std::nullopt, {}), 4096u);
  EXPECT_EQ(server_.count("POST", "/api/show"), 0u);
  // A limit of 0 is not configured: the service is asked, once, even when
  // it does not know.
  for (int i = 0; i < 2; ++i) EXPECT_EQ((*provider)->get_context_limit("zero", std::nullopt, {}), 128000u);
  EXPECT_EQ(server_.count("POST", "/api/show"), 1u);
  EXPECT_EQ(server_.seen("POST", "/api/show")[0].target, "/api/show?tenant=t1");
}

TEST_F(OllamaCloudTest, TheShowReplyGivesTheFirstWholeContextLength) {
  struct Case {
    Json reply;
    std::optional<std::size_t> limit;
  };
  const std::vector<Case> cases = {
      {show_reply(8192), 8192},
      {{{"model_info", {{"a.context_length", -1}, {"b.context_length", "9"}}}}, std::nullopt},
      {{{"model_info", Json::array()}}, std::nullopt},
      {Json::object(), std::nullopt},
      {{{"model_info", {{"context_length", 5}}}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ollama_cloud::context_length_of(c.reply), c.limit) << c.reply.dump();
}

TEST_F(OllamaCloudTest, TheHostSettingMustBeHttpsOffThisMachine) {
  ScopedEnv host("OLLAMA_CLOUD_HOST", "http://ollama.example.com");
  auto provider = init::create("ollama_cloud", {});
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().message(), "OLLAMA_CLOUD_HOST must use HTTPS unless it targets loopback");
  ScopedEnv no_key("OLLAMA_CLOUD_API_KEY", nullptr);
  ScopedEnv secure("OLLAMA_CLOUD_HOST", "https://ollama.example.com");
  auto keyless = init::create("ollama_cloud", {});
  ASSERT_FALSE(keyless);
  EXPECT_NE(keyless.error().message().find("OLLAMA_CLOUD_API_KEY"), std::string::npos) << keyless.error().message();
}

}  // namespace
}  // namespace nuvex::providers
