// The Databricks serving-endpoint provider against a loopback workspace:
// endpoint metadata and the chains behind it, the minute-long lookup cache,
// the two request routes, the token cache and the settings it reads.

#include "providers/databricks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_provider_server.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"
#include "store/config/instance_id.hpp"

namespace nuvex::providers {
namespace {

using base::Json;
using conversation::Message;
using fakes::FakeProviderServer;
using fakes::FakeReply;
using provider_types::ModelConfig;
using testing::ScopedEnv;

constexpr const char* kMeta = "/api/2.0/serving-endpoints/";

Json endpoint(const std::string& name, Json entity) {
  return {{"name", name}, {"config", {{"served_entities", Json::array({std::move(entity)})}}}};
}
Json external(const std::string& model, const std::string& provider) {
  return {{"external_model", {{"name", model}, {"provider", provider}}}};
}
Json served_by(const std::string& other) { return external(other, "databricks-model-serving"); }

FakeReply chat_reply() { return FakeReply::sse(fakes::chat_event("Hel") + fakes::chat_event("lo") + fakes::kChatEnd); }
FakeReply responses_reply() {
  return FakeReply::sse(fakes::kResponsesStart + fakes::responses_delta("Hello") + fakes::kResponsesEnd);
}

std::string drain(provider_types::MessageStream stream) {
  std::string text;
  while (auto item = stream.next()) {
    if (!*item) return "error: " + item->error().display();
    if ((*item)->first) text += (*item)->first->as_concat_text();
  }
  return text;
}

class DatabricksTest : public fakes::SettingsRootTest {
 protected:
  DatabricksTest()
      : SettingsRootTest({"DATABRICKS_HOST", "DATABRICKS_TOKEN", "NUVEX_DATABRICKS_CLIENT_REQUEST_ID",
                          "DATABRICKS_MAX_RETRIES", "DATABRICKS_BACKOFF_MULTIPLIER", "HTTP_PROXY", "http_proxy",
                          "ALL_PROXY"}) {}

  // Token mode against `server`, with the test's clock; `tweak` sets the rest.
  std::shared_ptr<DatabricksProvider> provider(const std::function<void(DatabricksProvider::Options&)>& tweak = {}) {
    DatabricksProvider::Options extra;
    extra.host = server.origin();
    extra.auth = DatabricksAuth{DatabricksAuth::Token{"dapi-1"}};
    if (tweak) tweak(extra);
    extra.endpoint_cache = cache;
    auto made = DatabricksProvider::create(std::move(extra));
    EXPECT_TRUE(made) << made.error().full_message();
    return *made;
  }

  void metadata(const Json& body) { server.route("GET", kMeta + body["name"].get<std::string>(), {FakeReply::json(200, body)}); }

  std::string run(const DatabricksProvider& p, const std::string& model) {
    auto stream = p.stream(ModelConfig(model), "sys", {Message::user().with_text("hi")}, {}, {});
    if (!stream) return "error: " + stream.error().display();
    return drain(std::move(*stream));
  }

  ScopedEnv skip_backoff{"NUVEX_PROVIDER_SKIP_BACKOFF", "true"};
  FakeProviderServer server;
  std::shared_ptr<base::Clock::time_point> now = std::make_shared<base::Clock::time_point>(base::Clock::now());
  std::shared_ptr<DatabricksEndpointCache> cache =
      std::make_shared<DatabricksEndpointCache>([now = now] { return *now; });
};

TEST(DatabricksEndpointReading, UpstreamModelProviderAndResponsesMarker) {
  struct Case {
    const char* what;
    Json endpoint;
    std::optional<std::string> upstream;
    std::optional<std::string> provider;
    bool responses;
    bool reasoning;
  };
  const Json marker = {{"nested", {{"api_types", Json::array({"openai/v1/responses"})}}}};
  Json in_pending = {{"name", "e"},
                     {"config", {{"served_entities", Json::array({{{"entity_name", "e"}}})}}},
                     {"pending_config", {{"served_entities", Json::array({marker})}}}};
  Json both = {{"name", "e"},
               {"config", {{"served_models", Json::array({external("m", "openai")})}}},
               {"pending_config", {{"served_entities", Json::array({external("m", "anthropic")})}}}};
  const std::vector<Case> cases = {
      {"external gpt-5", endpoint("e", external("gpt-5", "openai")), "gpt-5", "openai", false, true},
      {"only its own name", endpoint("my-claude", {{"entity_name", "my-claude"}}), std::nullopt, std::nullopt, false,
       true},
      {"plain own name", endpoint("llama", {{"entity_name", "llama"}}), std::nullopt, std::nullopt, false, false},
      {"foundation before entity",
       endpoint("e", {{"foundation_model", {{"name", "databricks-llama"}}}, {"entity_name", "x"}}),
       "databricks-llama", std::nullopt, false, false},
      {"marker at any depth", endpoint("e", marker), std::nullopt, std::nullopt, true, false},
      {"marker only pending", in_pending, std::nullopt, std::nullopt, false, false},
      {"config occurrence wins", both, "m", "openai", false, false},
  };
  for (const auto& c : cases) {
    auto info = databricks_endpoints::endpoint_info_from_value(c.endpoint);
    ASSERT_TRUE(info) << c.what;
    EXPECT_EQ(info->upstream_model, c.upstream) << c.what;
    EXPECT_EQ(info->upstream_provider, c.provider) << c.what;
    EXPECT_EQ(info->supports_responses_api, c.responses) << c.what;
    EXPECT_EQ(info->reasoning, c.reasoning) << c.what;
  }
  EXPECT_FALSE(databricks_endpoints::endpoint_info_from_value(Json{{"name", 3}}));
}

TEST_F(DatabricksTest, ChainsAreFollowedForFourLookupsAndStopAtALoop) {
  metadata(endpoint("A", served_by("B")));
  metadata(endpoint("B", external("gpt-5", "openai")));
  metadata(endpoint("L1", served_by("L2")));
  metadata(endpoint("L2", served_by("L1")));
  for (const char* name : {"C1", "C2", "C3", "C4"}) {
    metadata(endpoint(name, served_by(std::string("C") + std::to_string(name[1] - '0' + 1))));
  }
  metadata(endpoint("C5", external("never-read", "openai")));
  auto p = provider();
  struct Case {
    const char* name;
    std::string resolved;
    std::size_t lookups;
  };
  for (const Case& c : {Case{"A", "gpt-5", 2}, Case{"L1", "L1", 2}, Case{"C1", "C5", 4}}) {
    const std::size_t before = server.count("GET", kMeta);
    auto info = p->endpoint_model_info(c.name, {});
    ASSERT_TRUE(info) << c.name << ": " << info.error().display();
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->resolved_model, c.resolved) << c.name;
    EXPECT_EQ(server.count("GET", kMeta) - before, c.lookups) << c.name;
  }
}

TEST_F(DatabricksTest, AFailedLookupIsRememberedForAMinuteByInfoButRetriedByStreams) {
  server.route("GET", kMeta, {FakeReply::json(500, {{"error", "down"}})});
  server.route("POST", "/serving-endpoints/", {chat_reply()});
  auto p = provider();
  auto first = p->endpoint_model_info("llama", {});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "Request failed: Databricks endpoint metadata is unavailable");
  const std::size_t after_first = server.count("GET", kMeta);
  EXPECT_FALSE(p->endpoint_model_info("llama", {}));
  EXPECT_EQ(server.count("GET", kMeta), after_first);

  EXPECT_EQ(run(*p, "llama"), "Hello");  // metadata down: the chat route by the name
  EXPECT_GT(server.count("GET", kMeta), after_first);

  // Working again, but a fresh failure is still what info answers; a minute
  // later the lookup is made again.
  metadata(endpoint("llama", external("meta-llama", "openai")));
  EXPECT_FALSE(p->endpoint_model_info("llama", {}));
  *now += std::chrono::seconds(60);
  auto later = p->endpoint_model_info("llama", {});
  ASSERT_TRUE(later) << later.error().display();
  EXPECT_EQ(later->resolved_model, "meta-llama");
}

TEST_F(DatabricksTest, ResponsesRouteByTheNamedEndpointsMarker) {
  Json a = endpoint("A", served_by("B"));
  a["config"]["served_entities"][0]["api_types"] = Json::array({"openai/v1/responses"});
  metadata(a);
  metadata(endpoint("B", external("claude-x", "anthropic")));
  server.route("POST", "/serving-endpoints/responses", {responses_reply()});
  auto p = provider([](auto& o) { o.client_request_id = "inst"; });
  EXPECT_EQ(run(*p, "A"), "Hello");
  auto sent = server.seen("POST", "/serving-endpoints/responses");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json["model"], "A");
  EXPECT_EQ(sent[0].json["stream"], true);
  EXPECT_EQ(sent[0].json["client_request_id"], R"({"sessionId":"inst_"})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer dapi-1");
}

TEST_F(DatabricksTest, ChatRouteBodiesAndPaths) {
  metadata(endpoint("claude-ep", external("claude-sonnet-4-5", "anthropic")));
  metadata(endpoint("plain", {{"entity_name", "plain"}}));
  server.route("POST", "/serving-endpoints/", {chat_reply()});
  auto p = provider();
  struct Case {
    const char* model;
    const char* target;
  };
  for (const Case& c : {Case{"claude-ep", "/serving-endpoints/claude-ep/invocations"},
                        Case{"plain", "/serving-endpoints/plain/invocations"},
                        // One path segment: the key never goes to another path.
                        Case{"a/b?x#y", "/serving-endpoints/a%2Fb%3Fx%23y/invocations"}}) {
    EXPECT_EQ(run(*p, c.model), "Hello") << c.model;
    auto sent = server.seen("POST", "/serving-endpoints/");
    ASSERT_FALSE(sent.empty());
    const auto& last = sent.back();
    EXPECT_EQ(last.target, c.target);
    EXPECT_FALSE(last.json.contains("model")) << c.model;
    EXPECT_FALSE(last.json.contains("client_request_id"));
    EXPECT_EQ(last.json["stream"], true);
    EXPECT_EQ(last.json["stream_options"]["include_usage"], true) << c.model;
  }
  EXPECT_TRUE(server.seen("GET", kMeta).back().target.starts_with("/api/2.0/serving-endpoints/a%2Fb%3Fx%23y"));
}

TEST_F(DatabricksTest, ARefusedUsageOptionIsAskedOnceMoreWithoutIt) {
  metadata(endpoint("plain", {{"entity_name", "plain"}}));
  server.route("POST", "/serving-endpoints/plain/invocations",
               {FakeReply::json(400, {{"error", {{"message", "unknown field stream_options"}}}}), chat_reply()});
  auto p = provider([](auto& o) { o.retry_config.max_retries = 0; });
  EXPECT_EQ(run(*p, "plain"), "Hello");
  auto sent = server.seen("POST", "/serving-endpoints/plain/invocations");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].json.contains("stream_options"));
  EXPECT_FALSE(sent[1].json.contains("stream_options"));
}

TEST_F(DatabricksTest, AnAuthErrorEmptiesTheTokenCacheAndTheRetryReadsTheStoredToken) {
  metadata(endpoint("plain", {{"entity_name", "plain"}}));
  server.route("POST", "/serving-endpoints/plain/invocations",
               {FakeReply::json(401, {{"error", {{"message", "expired"}}}}), chat_reply()});
  std::atomic<int> refreshes = 0;
  auto p = provider([&](auto& o) {
    o.token_resolver = [] { return std::optional<std::string>("dapi-2"); };
    o.refresh_hook = [&] { ++refreshes; };
  });
  EXPECT_EQ(run(*p, "plain"), "Hello");
  auto sent = server.seen("POST", "/serving-endpoints/plain/invocations");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer dapi-1");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer dapi-2");
  EXPECT_EQ(refreshes.load(), 1);
}

TEST_F(DatabricksTest, ListingReadsEveryNamedEndpointInOrder) {
  auto p = provider();
  server.route("GET", "/api/2.0/serving-endpoints",
               {FakeReply::json(200, {{"endpoints", Json::array({endpoint("z", external("gpt-5", "openai")),
                                                                 Json{{"name", 1}}, endpoint("a", Json::object())})}})});
  auto names = p->fetch_supported_models({});
  ASSERT_TRUE(names) << names.error().display();
  EXPECT_EQ(*names, (std::vector<std::string>{"z", "a"}));

  server.route("GET", "/api/2.0/serving-endpoints", {FakeReply::json(200, Json::object())});
  auto missing = p->fetch_supported_models({});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Request failed: Unexpected response format from Databricks API: missing 'endpoints' array");
}

TEST_F(DatabricksTest, SettingsAndCreation) {
  // No host anywhere: creation fails before anything else is read.
  auto none = DatabricksProviderDef::from_env({}, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "Configuration value not found: Did not find DATABRICKS_HOST in either config file or keyring");

  const auto& config = config::Config::global();
  ASSERT_TRUE(config.set_secret("DATABRICKS_HOST", std::string("https://ws.example.com")));
  EXPECT_EQ(databricks_def::load_host(config).value(), "https://ws.example.com");
  EXPECT_TRUE(databricks_def::choose_auth(config, "https://ws.example.com").is_oauth());
  ASSERT_TRUE(config.delete_secret("DATABRICKS_HOST"));

  struct HostCase {
    const char* host;
    bool ok;
  };
  for (const HostCase& c : {HostCase{"https://ws.example.com", true}, HostCase{"http://127.0.0.1:9", true},
                            HostCase{"http://localhost:9", true}, HostCase{"http://ws.example.com", false},
                            HostCase{"http://localhost.example.com", false}}) {
    ScopedEnv host("DATABRICKS_HOST", c.host);
    auto loaded = databricks_def::load_host(config);
    EXPECT_EQ(loaded.has_value(), c.ok) << c.host;
    if (!c.ok) {
      EXPECT_EQ(loaded.error().message(), "DATABRICKS_HOST must use HTTPS unless it targets loopback");
    }
  }

  struct RetryCase {
    const char* value;
    std::uint64_t retries;
  };
  for (const RetryCase& c : {RetryCase{"5", 5}, RetryCase{"+5", 5}, RetryCase{"-1", 3}, RetryCase{"", 3},
                             RetryCase{"five", 3}, RetryCase{"99999999999999999999", 3}}) {
    ScopedEnv retries("DATABRICKS_MAX_RETRIES", c.value);
    EXPECT_EQ(databricks_def::load_retry_config(config).max_retries, c.retries) << c.value;
  }
  for (auto [text, value] : {std::pair{"1.5", 1.5}, std::pair{"fast", 2.0}}) {
    ScopedEnv multiplier("DATABRICKS_BACKOFF_MULTIPLIER", text);
    EXPECT_EQ(databricks_def::load_retry_config(config).backoff_multiplier, value) << text;
  }
  for (auto [text, on] : {std::pair{"true", true}, std::pair{"false", false}, std::pair{"1", false},
                          std::pair{"maybe", false}}) {
    ScopedEnv id("NUVEX_DATABRICKS_CLIENT_REQUEST_ID", text);
    EXPECT_EQ(databricks_def::resolve_instance_id(config).has_value(), on) << text;
  }
  ScopedEnv id("NUVEX_DATABRICKS_CLIENT_REQUEST_ID", "true");
  EXPECT_EQ(databricks_def::resolve_instance_id(config), config::instance_id::instance_id());

  ScopedEnv host("DATABRICKS_HOST", server.origin().c_str());
  ScopedEnv token("DATABRICKS_TOKEN", "dapi-env");
  EXPECT_FALSE(databricks_def::choose_auth(config, server.origin()).is_oauth());
  EXPECT_TRUE(DatabricksProviderDef::from_env({}, std::nullopt));
  EXPECT_TRUE(databricks_def::cleanup());
  EXPECT_TRUE(databricks_def::cleanup());
}

}  // namespace
}  // namespace nuvex::providers
