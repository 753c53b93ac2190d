// The LiteLLM provider against a loopback proxy: its settings, the custom
// headers, the prompt-cache decision, the one discovery of "model/info" and
// its failure window, context limits and single replies.

#include "providers/litellm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "fakes/fake_provider_server.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/init/create.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {
namespace {

using base::Json;
using conversation::Message;
using fakes::FakeProviderServer;
using fakes::FakeReply;
using provider_types::ModelConfig;
using provider_types::ProviderError;
using testing::ScopedEnv;

constexpr const char* kChat = "/v1/chat/completions";
constexpr const char* kInfo = "/model/info";

std::vector<Message> hello() { return {Message::user().with_text("hi")}; }

FakeReply hello_reply() { return FakeReply::sse(fakes::chat_event("Hel") + fakes::chat_event("lo") + fakes::kChatEnd); }

Json info_entry(std::string name, Json model_info = Json::object()) {
  return {{"model_name", std::move(name)}, {"model_info", std::move(model_info)}};
}

std::string drain_error(provider_types::MessageStream stream) {
  while (auto item = stream.next())
    if (!*item) return item->error().display();
  return "";
}

class LiteLLMTest : public fakes::SettingsRootTest {
 protected:
  LiteLLMTest()
      : SettingsRootTest({"LITELLM_API_KEY", "LITELLM_HOST", "LITELLM_BASE_PATH", "LITELLM_CUSTOM_HEADERS",
                          "LITELLM_TIMEOUT", "LITELLM_SUPPORTS_STREAMING", "HTTP_PROXY", "http_proxy", "ALL_PROXY"}),
        host_("LITELLM_HOST", server_.origin().c_str()) {}

  std::shared_ptr<provider_types::Provider> created() {
    auto made = LiteLLMProvider::from_env({}, std::nullopt);
    EXPECT_TRUE(made) << made.error().full_message();
    return made ? *made : nullptr;
  }

  // Built directly, so the failure window runs on the test's clock.
  std::shared_ptr<LiteLLMProvider> with_clock(std::chrono::steady_clock::time_point* now) {
    auto client = ApiClient::new_with_tls(server_.origin(), {}, std::nullopt);
    EXPECT_TRUE(client);
    return std::make_shared<LiteLLMProvider>(std::move(*client), "v1/chat/completions", true, [now] { return *now; });
  }

  FakeProviderServer server_;
  ScopedEnv host_;
};

TEST_F(LiteLLMTest, ATurnThroughTheRegistryCarriesTheKeyTheCustomHeadersAndCacheMarkers) {
  server_.route("GET", kInfo, {FakeReply::json(200, {{"data", {info_entry("team-model", {{"supports_prompt_caching", true}})}}})});
  server_.route("POST", kChat, {hello_reply()});
  ScopedEnv key("LITELLM_API_KEY", "sk-lite");
  ScopedEnv headers("LITELLM_CUSTOM_HEADERS", "X-Team: alpha\nX-Route : a:b\r\nnocolon");
  auto provider = init::create("litellm", {});
  ASSERT_TRUE(provider) << provider.error().full_message();

  for (int turn = 0; turn < 2; ++turn) {
    auto stream = session_context::with_session_id(
        "s-1", [&] { return (*provider)->stream(ModelConfig("team-model"), "system", hello(), {}, {}); });
    ASSERT_TRUE(stream) << stream.error().display();
    EXPECT_EQ(drain_error(std::move(*stream)), "");
  }
  // One discovery serves the provider's life.
  ASSERT_EQ(server_.count("GET", kInfo), 1u);
  const auto info = server_.seen("GET", kInfo)[0];
  const auto chat = server_.seen("POST", kChat).at(0);
  for (const auto& request : {info, chat}) {
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-lite");
    EXPECT_EQ(request.header("X-Team"), "alpha");
    EXPECT_EQ(request.header("X-Route"), "a:b");
    EXPECT_EQ(request.header("agent-session-id"), "s-1");
  }
  EXPECT_EQ(chat.json["stream"], true);
  EXPECT_NE(chat.body.find("cache_control"), std::string::npos) << chat.body;
}

TEST_F(LiteLLMTest, TheProxysListDecidesCacheMarkersAndTheNameRuleCoversTheRest) {
  struct Case {
    std::string model;
    bool cache_disabled;
    bool marked;
  };
  const std::vector<Case> cases = {
      {"listed-yes", false, true},
      {"Claude-listed-no", false, false},
      {"claude-listed-unsaid", false, false},
      {"vendor/CLAUDE-unlisted", false, true},
      {"gpt-unlisted", false, false},
      {"listed-yes", true, false},
  };
  server_.route("GET", kInfo,
                {FakeReply::json(200, {{"data",
                                        {info_entry("listed-yes", {{"supports_prompt_caching", true}}),
                                         info_entry("Claude-listed-no", {{"supports_prompt_caching", false}}),
                                         info_entry("claude-listed-unsaid"),
                                         info_entry("listed-yes", {{"supports_prompt_caching", false}})}}})});
  server_.route("POST", kChat, {hello_reply()});
  auto provider = created();
  ASSERT_TRUE(provider);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + (c.cache_disabled ? " without cache" : ""));
    ModelConfig config(c.model);
    if (c.cache_disabled) config = std::move(config).with_prompt_cache_disabled();
    auto stream = provider->stream(config, "system", hello(), {}, {});
    ASSERT_TRUE(stream) << stream.error().display();
    EXPECT_EQ(drain_error(std::move(*stream)), "");
    const auto body = server_.seen("POST", kChat).back().body;
    EXPECT_EQ(body.find("cache_control") != std::string::npos, c.marked) << body;
  }
}

TEST_F(LiteLLMTest, ACacheDisabledTurnMakesNoDiscoveryAndAFailedOneFallsBackToTheName) {
  server_.route("GET", kInfo, {FakeReply::json(500, {{"error", "down"}})});
  server_.route("POST", kChat, {hello_reply()});
  auto provider = created();
  ASSERT_TRUE(provider);
  auto plain = provider->stream(ModelConfig("claude-x").with_prompt_cache_disabled(), "s", hello(), {}, {});
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(drain_error(std::move(*plain)), "");
  EXPECT_EQ(server_.count("GET", kInfo), 0u);

  auto marked = provider->stream(ModelConfig("claude-x"), "s", hello(), {}, {});
  ASSERT_TRUE(marked) << marked.error().display();
  EXPECT_EQ(drain_error(std::move(*marked)), "");
  EXPECT_EQ(server_.count("GET", kInfo), 1u);
  EXPECT_NE(server_.seen("POST", kChat).back().body.find("cache_control"), std::string::npos);
}

TEST_F(LiteLLMTest, AFailedDiscoveryIsRepeatedOnlyAfterAMinute) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  server_.route("GET", kInfo,
                {FakeReply::json(404, {{"error", "no"}}), FakeReply::json(200, {{"data", {info_entry("m1")}}})});
  auto provider = with_clock(&now);

  struct Step {
    std::chrono::seconds advance;
    std::string error;
    std::size_t requests;
  };
  const std::vector<Step> steps = {
      {std::chrono::seconds(0), "Request failed: Models endpoint returned status: 404 Not Found", 1},
      {std::chrono::seconds(59), "Request failed: LiteLLM model metadata is unavailable", 1},
      {std::chrono::seconds(1), "", 2},
      {std::chrono::seconds(3600), "", 2},
  };
  for (const auto& step : steps) {
    now += step.advance;
    SCOPED_TRACE(step.error);
    auto models = provider->fetch_supported_models({});
    EXPECT_EQ(models ? "" : models.error().display(), step.error);
    if (models) {
      EXPECT_EQ(*models, std::vector<std::string>{"m1"});
    }
    EXPECT_EQ(server_.count("GET", kInfo), step.requests);
  }
}

TEST_F(LiteLLMTest, ADiscoveryThatGetsNoAnswerGivesUpAndIsRememberedAsFailed) {
  server_.route("GET", kInfo, {FakeReply::json(200, {{"data", Json::array()}}).hold()});
  auto provider = created();
  ASSERT_TRUE(provider);
  auto first = provider->fetch_supported_models({});
  server_.release();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "Request failed: LiteLLM model metadata discovery timed out");
  auto second = provider->fetch_supported_models({});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "Request failed: LiteLLM model metadata is unavailable");
  EXPECT_EQ(server_.count("GET", kInfo), 1u);
}

TEST_F(LiteLLMTest, ContextLimitsComeFromTheProxyWhenItGivesAPositiveOne) {
  server_.route("GET", kInfo,
                {FakeReply::json(200, {{"data",
                                        {info_entry("big", {{"max_input_tokens", 300000}}),
                                         info_entry("big", {{"max_input_tokens", 5}}),
                                         info_entry("zero", {{"max_input_tokens", 0}}),
                                         info_entry("negative", {{"max_input_tokens", -4}}),
                                         info_entry("fraction", {{"max_input_tokens", 1.5}})}}})});
  auto provider = created();
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->get_context_limit("big", std::nullopt, {}), 300000u);
  EXPECT_EQ(provider->get_context_limit("big", 1000, {}), 1000u);
  for (const char* model : {"zero", "negative", "fraction", "unlisted"})
    EXPECT_EQ(provider->get_context_limit(model, std::nullopt, {}), 128000u) << model;
  EXPECT_EQ(server_.count("GET", kInfo), 1u);
}

TEST_F(LiteLLMTest, TheModelInfoReplyIsReadRouteByRoute) {
  const Json document = {{"data",
                          {info_entry("a", {{"max_input_tokens", 10}, {"supports_prompt_caching", "yes"}}),
                           info_entry("openai/*"),
                           {{"model_name", 7}},
                           {{"model_info", {{"max_input_tokens", 3}}}},
                           {{"model_name", "b"}},
                           info_entry("a")}}};
  auto models = litellm::models_from_info(document);
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 3u);
  EXPECT_EQ((*models)[0].name, "a");
  EXPECT_EQ((*models)[0].context_limit, 10u);
  EXPECT_EQ((*models)[0].supports_cache_control, std::nullopt);
  EXPECT_EQ((*models)[1].name, "b");
  EXPECT_EQ((*models)[2].context_limit, std::nullopt);

  for (const Json& bad : {Json::object(), Json{{"data", Json::object()}}, Json::array()}) {
    auto refused = litellm::models_from_info(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Request failed: Missing data field in models response");
  }
}

TEST_F(LiteLLMTest, CustomHeaderLinesAndWhatTheyNeedToBeSent) {
  using Headers = std::map<std::string, std::string>;
  EXPECT_EQ(litellm::parse_custom_headers("A: 1\r\nB:x:y\nword\nA : 2\n\n"), (Headers{{"A", "2"}, {"B", "x:y"}}));
  EXPECT_EQ(litellm::parse_custom_headers(""), Headers{});

  server_.route("GET", kInfo, {FakeReply::json(200, {{"data", Json::array()}})});
  server_.route("POST", kChat, {hello_reply()});
  {
    // No key: the stored headers stay with it, and no Authorization goes out.
    ScopedEnv headers("LITELLM_CUSTOM_HEADERS", "X-Team: alpha");
    auto provider = created();
    ASSERT_TRUE(provider);
    auto stream = provider->stream(ModelConfig("m"), "s", hello(), {}, {});
    ASSERT_TRUE(stream);
    EXPECT_EQ(drain_error(std::move(*stream)), "");
    const auto chat = server_.seen("POST", kChat).back();
    EXPECT_EQ(chat.header("X-Team"), "<absent>");
    EXPECT_EQ(chat.header("Authorization"), "<absent>");
  }
  {
    ScopedEnv key("LITELLM_API_KEY", "");
    auto provider = created();
    ASSERT_TRUE(provider);
    auto stream = provider->stream(ModelConfig("m"), "s", hello(), {}, {});
    ASSERT_TRUE(stream);
    EXPECT_EQ(drain_error(std::move(*stream)), "");
    EXPECT_EQ(server_.seen("POST", kChat).back().header("Authorization"), "<absent>");
  }
  {
    // A key from the environment takes the headers from there too, not
    // from the secret store.
    ASSERT_TRUE(config::Config::global().set_secret("LITELLM_CUSTOM_HEADERS", std::string("X-Stored: yes")));
    ScopedEnv key("LITELLM_API_KEY", "sk-env");
    auto provider = created();
    ASSERT_TRUE(provider);
    auto stream = provider->stream(ModelConfig("m"), "s", hello(), {}, {});
    ASSERT_TRUE(stream);
    EXPECT_EQ(drain_error(std::move(*stream)), "");
    const auto chat = server_.seen("POST", kChat).back();
    EXPECT_EQ(chat.header("Authorization"), "Bearer sk-env");
    EXPECT_EQ(chat.header("X-Stored"), "<absent>");
  }
  ScopedEnv key("LITELLM_API_KEY", "sk");
  for (const char* bad : {": no name", "X-Bad: a\x01z"}) {
    ScopedEnv headers("LITELLM_CUSTOM_HEADERS", bad);
    EXPECT_FALSE(LiteLLMProvider::from_env({}, std::nullopt)) << bad;
  }
}

TEST_F(LiteLLMTest, WithoutStreamingTheReplyIsOneItemUnderTheRepliedModel) {
  ScopedEnv streaming("LITELLM_SUPPORTS_STREAMING", "false");
  ScopedEnv timeout("LITELLM_TIMEOUT", "soon");
  ScopedEnv path("LITELLM_BASE_PATH", "/proxy/chat");
  server_.route("POST", "/proxy/chat",
                {FakeReply::json(200, {{"model", "served-model"},
                                       {"choices", {{{"message", {{"role", "assistant"}, {"content", "whole"}}}}}},
                                       {"usage", {{"prompt_tokens", 4}, {"completion_tokens", 1}}}})});
  auto provider = created();
  ASSERT_TRUE(provider);
  auto stream = provider->stream(ModelConfig("m").with_prompt_cache_disabled(), "s", hello(), {}, {});
  ASSERT_TRUE(stream) << stream.error().display();
  std::vector<provider_types::MessageStreamItem> items;
  while (auto item = stream->next()) items.push_back(std::move(*item));
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0]);
  EXPECT_EQ(items[0]->first->as_concat_text(), "whole");
  ASSERT_TRUE(items[0]->second);
  EXPECT_EQ(items[0]->second->model, "served-model");
  EXPECT_EQ(items[0]->second->usage.input_tokens, 4);
  EXPECT_EQ(server_.seen("POST", "/proxy/chat").at(0).json.contains("stream"), false);
}

}  // namespace
}  // namespace nuvex::providers
