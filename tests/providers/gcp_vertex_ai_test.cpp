// The Vertex AI provider: model families and request bodies, the request
// URL, the organisation-policy filter, and whole turns against loopback
// stand-ins for the token endpoint, Vertex AI and the Resource Manager.

#include "providers/gcp_vertex_ai/provider.hpp"

#include <gtest/gtest.h>

#include "fakes/anthropic_sse.hpp"
#include "fakes/fake_google_cloud.hpp"
#include "fakes/gemini_sse.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "provider_types/formats/anthropic_request.hpp"
#include "provider_types/retry_wait.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/gcp_vertex_ai.hpp"
#include "providers/init/create.hpp"

namespace nuvex::providers::gcp_vertex_ai {
namespace {

using base::Json;
using conversation::Message;
using fakes::FakeGoogleCloud;
using fakes::ScriptedReply;
using nuvex::testing::ScopedEnv;
using provider_types::ModelConfig;
using provider_types::ProviderError;

TEST(VertexModels, FamiliesPublishersAndKnownLocations) {
  struct Case {
    const char* name;
    const char* publisher;  // nullptr: unsupported
    const char* location;
  };
  const std::vector<Case> cases = {
      {"claude-sonnet-4@20250514", "anthropic", "us-east5"},
      {"claude-", "anthropic", "us-east5"},
      {"claude-x-maas", "anthropic", "us-east5"},
      {"gemini-3-flash-preview", "google", "global"},
      {"gemini-3.1-pro-preview", "google", "global"},
      {"gemini-2.5-pro", "google", "us-central1"},
      {"llama-4-maverick-17b-128e-instruct-maas", "llama", "us-central1"},
      {"-maas", "", "us-central1"},
      {"Claude-Sonnet-maas", "Claude", "us-central1"},
      {"", nullptr, nullptr},
      {"clau", nullptr, nullptr},
      {"Claude-sonnet-4", nullptr, nullptr},
      {"Gemini-2.5-pro", nullptr, nullptr},
      {"gpt-4o", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = GcpVertexAIModel::try_from(c.name);
    if (c.publisher == nullptr) {
      ASSERT_FALSE(model);
      EXPECT_EQ(model.error().display(), std::string("Unsupported Vertex AI model: ") + c.name);
      auto request = create_request(ModelConfig(c.name), "", {}, {});
      ASSERT_FALSE(request);
      EXPECT_EQ(request.error().message(), std::string("Failed to parse model ID: ") + c.name);
      continue;
    }
    ASSERT_TRUE(model);
    EXPECT_EQ(model->name, c.name);
    EXPECT_EQ(model->provider().as_str(), c.publisher);
    EXPECT_EQ(model->known_location(), c.location);
  }
}

class VertexRequestTest : public fakes::SettingsRootTest {
 protected:
  VertexRequestTest() : SettingsRootTest({"GEMINI25_THINKING_BUDGET"}) {}
};

TEST_F(VertexRequestTest, AClaudeBodyLosesItsModelAndEndsWithTheVersion) {
  const std::vector<Message> messages = {Message::user().with_text("hi")};
  auto request = create_request(ModelConfig("claude-sonnet-4@20250514"), "sys", messages, {});
  ASSERT_TRUE(request) << request.error().full_message();
  const Json plain =
      formats::anthropic::create_request("anthropic", ModelConfig("claude-sonnet-4@20250514"), "sys", messages, {}, {});
  ASSERT_EQ(plain.begin().key(), "model");
  const std::string former_last = std::prev(plain.end()).key();
  const Json& body = request->payload;
  EXPECT_FALSE(body.contains("model"));
  EXPECT_FALSE(body.contains("stream"));
  // The former last key takes the place "model" had.
  EXPECT_EQ(body.begin().key(), former_last);
  EXPECT_EQ(body.size(), plain.size());
  EXPECT_EQ(std::prev(body.end()).key(), "anthropic_version");
  EXPECT_EQ(body["anthropic_version"], "vertex-2023-10-16");
  EXPECT_TRUE(body.contains("messages"));
}

TEST_F(VertexRequestTest, AGeminiBodyTakesTheThinkingBudgetSettingWhenItIsAnInteger) {
  const std::vector<Message> messages = {Message::user().with_text("hi")};
  auto budget_of = [&](const char* setting) {
    ScopedEnv budget("GEMINI25_THINKING_BUDGET", setting);
    auto request = create_request(ModelConfig("gemini-2.5-flash"), "sys", messages, {});
    EXPECT_TRUE(request);
    EXPECT_FALSE(request->payload.contains("anthropic_version"));
    return request ? request->payload.value(Json::json_pointer("/generationConfig/thinkingConfig/thinkingBudget"), -999)
                   : -1;
  };
  EXPECT_EQ(budget_of("2048"), 2048);
  EXPECT_EQ(budget_of("lots"), budget_of(nullptr));
}

TEST(VertexOrgPolicy, IsModelAllowed) {
  struct Case {
    const char* model;
    std::vector<std::string> allowed;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"claude-opus-4-6", {"publishers/anthropic/models/*"}, true},
      {"gemini-2.5-pro", {"publishers/anthropic/models/*"}, false},
      {"gemini-2.5-pro", {"projects/p/locations/l/publishers/google/models/gemini-2.5-pro:predict"}, true},
      {"claude-sonnet-4@20250514", {"publishers/anthropic/models/claude-sonnet-4"}, true},
      {"claude-sonnet-4-5@20250929", {"publishers/anthropic/models/claude-sonnet-4"}, false},
      {"claude-opus-4-5@20251101", {"publishers/anthropic/models/claude-opus-4-5:predict"}, true},
      {"claude-opus-4-1@20250805", {"publishers/anthropic/models/claude-opus-4-5:predict"}, false},
      {"gemini-2.5-flash", {"publishers/google/models/gemini-2.5-flash:*"}, true},
      // ":predict" comes off before ":*", so this order keeps it.
      {"gemini-2.5-flash", {"publishers/google/models/gemini-2.5-flash:predict:*"}, false},
      {"gemini-2.5-flash", {"publishers/google/models/gemini-2.5-flash:predict:predict"}, true},
      {"claude-haiku-4-5@20251001", {"x", "publishers/anthropic/models/claude-haiku-4-5/models/other"}, true},
      {"gemini-2.5-flash", {"publishers/google/models/"}, false},
      {"gemini-2.5-flash", {}, false},
      {"llama-4-maas", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + (c.allowed.empty() ? std::string() : " / " + c.allowed[0]));
    EXPECT_EQ(is_model_allowed(c.model, c.allowed), c.expected);
  }
}

TEST(VertexRateLimit, TheBodyOnlyPicksTheWording) {
  EXPECT_TRUE(rate_limit_error_message("... Exceeded the Provisioned Throughput ...")
                  .starts_with("Exceeded the Provisioned Throughput: See https://"));
  EXPECT_TRUE(rate_limit_error_message("").starts_with("Pay-as-you-go resource exhausted: See https://"));
  EXPECT_EQ(rate_limit_error_message("secret body").find("secret"), std::string::npos);
}

// Whole turns: a service-account file whose token endpoint is the fake, and
// every Vertex AI and Resource Manager address pointed at it too.
class VertexProviderTest : public fakes::SettingsRootTest {
 protected:
  VertexProviderTest()
      : SettingsRootTest({"GOOGLE_APPLICATION_CREDENTIALS", "GCP_PROJECT_ID", "GCP_LOCATION", "GCP_VERTEX_ENDPOINT",
                          "GCP_RESOURCE_MANAGER_HOST", "GCP_MAX_RETRIES", "GCP_INITIAL_RETRY_INTERVAL_MS",
                          "GCP_BACKOFF_MULTIPLIER", "GCP_MAX_RETRY_INTERVAL_MS", "GCE_METADATA_HOST", "GEMINI25_THINKING_BUDGET", "HTTP_PROXY", "http_proxy", "ALL_PROXY"}),
        credentials_("GOOGLE_APPLICATION_CREDENTIALS", cloud_.write_service_account_file().c_str()),
        project_("GCP_PROJECT_ID", "test-project"),
        endpoint_("GCP_VERTEX_ENDPOINT", cloud_.origin().c_str()),
        crm_("GCP_RESOURCE_MANAGER_HOST", cloud_.origin().c_str()),
        skip_("NUVEX_PROVIDER_SKIP_BACKOFF", "true") {}

  std::shared_ptr<GcpVertexAIProvider> created() {
    auto made = GcpVertexAIProviderDef::from_env(ProviderSettings::global());
    EXPECT_TRUE(made) << made.error().full_message();
    return made ? std::static_pointer_cast<GcpVertexAIProvider>(*made) : nullptr;
  }

  struct Outcome {
    std::string text;
    std::optional<ProviderError> error;
  };
  static Outcome turn(const provider_types::Provider& provider, const char* model) {
    Outcome out;
    auto stream = session_context::with_session_id("sess-9", [&] {
      return provider.stream(ModelConfig(model), "be brief", {Message::user().with_text("hi")}, {}, {});
    });
    if (!stream) {
      out.error = stream.error();
      return out;
    }
    while (auto item = stream->next()) {
      if (!*item) {
        out.error = item->error();
        break;
      }
      if ((*item)->first) out.text += (*item)->first->as_concat_text();
    }
    return out;
  }

  std::vector<fakes::SeenRequest> vertex_requests() {
    std::vector<fakes::SeenRequest> out;
    for (auto& r : cloud_.seen())
      if (r.path.starts_with("/v1")) out.push_back(std::move(r));
    return out;
  }

  FakeGoogleCloud cloud_;
  ScopedEnv credentials_, project_, endpoint_, crm_, skip_;
};

TEST_F(VertexProviderTest, AClaudeTurnThroughTheRegistryStreamsFromTheRawPredictOperation) {
  ScopedEnv location("GCP_LOCATION", "us-east5");
  cloud_.set_default_reply({200, fakes::anthropic_text_reply("Hello there")});
  auto provider = init::create("gcp_vertex_ai", {});
  ASSERT_TRUE(provider) << provider.error().full_message();
  const auto out = turn(**provider, "claude-sonnet-4@20250514");
  ASSERT_FALSE(out.error) << out.error->display();
  EXPECT_EQ(out.text, "Hello there");

  ASSERT_EQ(cloud_.count("/token"), 1u);
  const auto requests = vertex_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.target,
            "/v1/projects/test-project/locations/us-east5/publishers/anthropic/models/"
            "claude-sonnet-4@20250514:streamRawPredict");
  EXPECT_EQ(r.header("Authorization"), "Bearer ya29.token-1");
  EXPECT_EQ(r.header("agent-session-id"), "sess-9");
  EXPECT_EQ(r.json["anthropic_version"], "vertex-2023-10-16");
  EXPECT_EQ(r.json["stream"], true);
  EXPECT_FALSE(r.json.contains("model"));
}

TEST_F(VertexProviderTest, AGeminiTurnUsesV1beta1WithServerSentEvents) {
  cloud_.set_default_reply({200, fakes::gemini_text_reply("Hi from Gemini")});
  auto provider = created();
  const auto out = turn(*provider, "gemini-2.5-flash");
  ASSERT_FALSE(out.error) << out.error->display();
  EXPECT_EQ(out.text, "Hi from Gemini");
  const auto requests = vertex_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            "/v1beta1/projects/test-project/locations/us-central1/publishers/google/models/"
            "gemini-2.5-flash:streamGenerateContent?alt=sse");
  EXPECT_FALSE(requests[0].json.contains("stream"));

  // A name of no known family fails before anything is sent.
  const auto unsupported = turn(*provider, "gpt-4o");
  ASSERT_TRUE(unsupported.error);
  EXPECT_NE(unsupported.error->text().find("Failed to parse model ID: gpt-4o"), std::string::npos)
      << unsupported.error->display();
  EXPECT_EQ(vertex_requests().size(), 1u);
}

TEST_F(VertexProviderTest, RateLimitsAndOverloadsAreRetriedWithTheirOwnCounts) {
  ScopedEnv retries("GCP_MAX_RETRIES", "2");
  cloud_.set_default_reply({200, fakes::gemini_text_reply("ok")});
  // Two of each stays within two retries per status.
  cloud_.script({{429, "{}", "application/json"},
                 {529, "", "application/json"},
                 {429, "{}", "application/json"},
                 {529, "", "application/json"}});
  auto provider = created();
  const auto out = turn(*provider, "gemini-2.5-flash");
  ASSERT_FALSE(out.error) << out.error->display();
  EXPECT_EQ(vertex_requests().size(), 5u);
  EXPECT_EQ(cloud_.count("/token"), 1u);
}

// This loop's own waits grow to minutes (from 5 s, doubling, up to 320 s);
// a long one is told like any long wait of a model call.
TEST_F(VertexProviderTest, ALongWaitOfItsOwnRetryLoopIsTold) {
  ScopedEnv waits("NUVEX_PROVIDER_SKIP_BACKOFF", nullptr);
  ScopedEnv interval("GCP_INITIAL_RETRY_INTERVAL_MS", "10000");  // 8 to 12 s, jittered
  cloud_.set_default_reply({200, fakes::gemini_text_reply("ok")});
  cloud_.script({{529, "", "application/json"}});
  auto provider = created();
  base::CancellationToken token;
  std::vector<provider_types::RetryWait> told;

  // The listener ends the wait it hears of, so the test need not sit it out.
  auto stream = provider_types::with_retry_wait_listener(
      [&](const provider_types::RetryWait& wait) {
        told.push_back(wait);
        token.cancel();
      },
      [&] {
        return provider->stream(ModelConfig("gemini-2.5-flash"), "be brief", {Message::user().with_text("hi")}, {},
                                token);
      });

  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind(), ProviderError::Kind::RateLimitExceeded);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].attempt, 1u);
  EXPECT_EQ(told[0].max_retries, 6u);
  EXPECT_GE(told[0].delay, std::chrono::seconds(8));
  EXPECT_LE(told[0].delay, std::chrono::seconds(12));
  EXPECT_EQ(told[0].asked, std::nullopt);
  EXPECT_EQ(vertex_requests().size(), 1u);
}

TEST_F(VertexProviderTest, RetriesRunOutWithTheLastRetriedError) {
  struct Case {
    const char* max;
    std::vector<ScriptedReply> replies;
    std::size_t requests;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"0", {{429, "{}", "application/json"}}, 1, "Exceeded max retries (0) for 429"},
      {"1",
       {{429, "Exceeded the Provisioned Throughput", "text/plain"}, {429, "{}", "application/json"}},
       2,
       "Exceeded the Provisioned Throughput: "},
      {"1",
       {{529, "", "text/plain"}, {429, "{}", "application/json"}, {529, "", "text/plain"}},
       3,
       "Pay-as-you-go resource exhausted: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeGoogleCloud cloud;
    ScopedEnv file("GOOGLE_APPLICATION_CREDENTIALS", cloud.write_service_account_file().c_str());
    ScopedEnv endpoint("GCP_VERTEX_ENDPOINT", cloud.origin().c_str());
    ScopedEnv retries("GCP_MAX_RETRIES", c.max);
    ScopedEnv location("GCP_LOCATION", "global");
    cloud.script(c.replies);
    cloud.set_default_reply({500, "{}", "application/json"});
    auto provider = created();
    const auto out = turn(*provider, "gemini-3-flash-preview");
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind(), ProviderError::Kind::RateLimitExceeded);
    EXPECT_TRUE(out.error->text().starts_with(c.text)) << out.error->text();
    EXPECT_EQ(cloud.count("/v1beta1/"), c.requests);
  }
}

TEST_F(VertexProviderTest, ARefusedTokenLeadsToOneReload) {
  cloud_.set_default_reply({200, fakes::gemini_text_reply("ok")});
  cloud_.script({{401, R"({"error":"expired"})", "application/json"}});
  auto provider = created();
  const auto out = turn(*provider, "gemini-2.5-flash");
  ASSERT_FALSE(out.error) << out.error->display();
  EXPECT_EQ(vertex_requests().size(), 2u);
  // The reload emptied the cache, so the second request carried a new token.
  EXPECT_EQ(cloud_.count("/token"), 2u);
  EXPECT_EQ(vertex_requests()[1].header("Authorization"), "Bearer ya29.token-2");

  cloud_.script({{403, "{}", "application/json"}, {403, "{}", "application/json"}});
  const auto refused = turn(*provider, "gemini-2.5-flash");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->kind(), ProviderError::Kind::Authentication);
  EXPECT_EQ(refused.error->text(), "Authentication failed with status: 403 Forbidden");
  EXPECT_EQ(vertex_requests().size(), 4u);
}

TEST_F(VertexProviderTest, AFailedTokenExchangeIsReloadedOnceThenReported) {
  cloud_.set_token_reply(400, R"({"error":"invalid_grant"})");
  auto provider = created();
  const auto out = turn(*provider, "gemini-2.5-flash");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind(), ProviderError::Kind::Authentication);
  EXPECT_EQ(out.error->text(),
            R"(Authentication error: Token exchange failed: Status 400 Bad Request: {"error":"invalid_grant"})");
  EXPECT_EQ(cloud_.count("/token"), 2u);
  EXPECT_EQ(vertex_requests().size(), 0u);
}

TEST_F(VertexProviderTest, ARequestFailedAtTheConfiguredLocationIsTriedOnceAtTheKnownOne) {
  cloud_.script({{400, R"({"error":{"message":"model not served here"}})", "application/json"}});
  cloud_.set_default_reply({200, fakes::gemini_text_reply("from global")});
  auto provider = created();
  const auto out = turn(*provider, "gemini-3-flash-preview");
  ASSERT_FALSE(out.error) << out.error->display();
  EXPECT_EQ(out.text, "from global");
  const auto requests = vertex_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].path.find("/locations/us-central1/"), std::string::npos);
  EXPECT_NE(requests[1].path.find("/locations/global/"), std::string::npos);

  // A 2xx other than 200 is a failed request too, tried at the known
  // location; other kinds are final.
  cloud_.script({{201, "", "text/plain"}, {201, "", "text/plain"}});
  const auto created_reply = turn(*provider, "claude-sonnet-4@20250514");
  ASSERT_TRUE(created_reply.error);
  EXPECT_EQ(created_reply.error->kind(), ProviderError::Kind::RequestFailed);
  ASSERT_EQ(vertex_requests().size(), 4u);
  EXPECT_NE(vertex_requests()[3].path.find("/locations/us-east5/"), std::string::npos);

  cloud_.script({{500, "{}", "application/json"}});
  const auto server_error = turn(*provider, "claude-sonnet-4@20250514");
  ASSERT_TRUE(server_error.error);
  EXPECT_EQ(server_error.error->kind(), ProviderError::Kind::ServerError);
  EXPECT_EQ(vertex_requests().size(), 5u);
}

TEST_F(VertexProviderTest, CreationChecksTheSettingsThatBecomeAddresses) {
  struct Case {
    const char* name;
    const char* value;
    std::string error;  // empty: created
  };
  const std::vector<Case> cases = {
      {"GCP_LOCATION", "evil.example/#",
       "GCP_LOCATION must be \"global\" or letters, digits and hyphens: evil.example/#"},
      {"GCP_LOCATION", " us-east5 ", "GCP_LOCATION must be \"global\" or letters, digits and hyphens:  us-east5 "},
      {"GCP_LOCATION", "US-EAST5", "GCP_LOCATION must be \"global\" or letters, digits and hyphens: US-EAST5"},
      {"GCP_LOCATION", "   ", ""},
      {"GCP_VERTEX_ENDPOINT", "http://vertex.example", "GCP_VERTEX_ENDPOINT must use HTTPS unless it targets loopback"},
      {"GCP_RESOURCE_MANAGER_HOST", "http://crm.example",
       "GCP_RESOURCE_MANAGER_HOST must use HTTPS unless it targets loopback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ScopedEnv set(c.name, c.value);
    auto made = GcpVertexAIProviderDef::from_env(ProviderSettings::global());
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error().full_message();
      EXPECT_EQ(std::static_pointer_cast<GcpVertexAIProvider>(*made)->settings().location, "us-central1");
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), c.error);
    }
  }
  ScopedEnv no_project("GCP_PROJECT_ID", nullptr);
  EXPECT_FALSE(GcpVertexAIProviderDef::from_env(ProviderSettings::global()));
}

TEST_F(VertexProviderTest, RequestUrls) {
  const ModelProvider anthropic{ModelProvider::Anthropic{}};
  const ModelProvider google{ModelProvider::Google{}};
  struct Case {
    const char* endpoint;  // nullptr: the default addresses
    const char* project;
    const char* model;
    const ModelProvider* publisher;
    const char* location;
    bool streaming;
    std::string expected;  // the URL, or the error's display
  };
  const std::vector<Case> cases = {
      {nullptr, "p", "claude-sonnet-4@20250514", &anthropic, "us-east5", true,
       "https://us-east5-aiplatform.googleapis.com/v1/projects/p/locations/us-east5/publishers/anthropic/models/"
       "claude-sonnet-4@20250514:streamRawPredict"},
      {nullptr, "p", "gemini-3-flash-preview", &google, "global", true,
       "https://aiplatform.googleapis.com/v1beta1/projects/p/locations/global/publishers/google/models/"
       "gemini-3-flash-preview:streamGenerateContent?alt=sse"},
      {nullptr, "p", "gemini-2.5-pro", &google, "us-central1", false,
       "https://us-central1-aiplatform.googleapis.com/v1beta1/projects/p/locations/us-central1/publishers/google/"
       "models/gemini-2.5-pro:generateContent"},
      // Each part stays one path segment, whatever it holds (the URL parser
      // writes escapes in lower case).
      {"https://vertex.example/base?q=1", "a/b?c#d", "claude-x/../y", &anthropic, "us-east5", false,
       "https://vertex.example/v1/projects/a%2fb%3fc%23d/locations/us-east5/publishers/anthropic/models/"
       "claude-x%2f..%2fy:rawPredict"},
      {"not a url", "p", "gemini-2.5-pro", &google, "us-central1", true, "Invalid URL configuration: "},
      {"mailto:someone", "p", "gemini-2.5-pro", &google, "us-central1", true,
       "Invalid URL configuration: Unsupported URL scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedEnv endpoint("GCP_VERTEX_ENDPOINT", c.endpoint);
    ScopedEnv project("GCP_PROJECT_ID", c.project);
    auto provider = created();
    ASSERT_TRUE(provider);
    auto url = provider->build_request_url(ModelConfig(c.model), *c.publisher, c.location, c.streaming);
    if (c.expected.starts_with("https://")) {
      ASSERT_TRUE(url) << url.error().display();
      EXPECT_EQ(*url, c.expected);
    } else {
      ASSERT_FALSE(url) << *url;
      EXPECT_TRUE(url.error().display().starts_with(c.expected)) << url.error().display();
    }
  }
}

TEST_F(VertexProviderTest, RetrySettingsFallBackOneByOne) {
  ScopedEnv max("GCP_MAX_RETRIES", "+3");
  ScopedEnv initial("GCP_INITIAL_RETRY_INTERVAL_MS", "-1");
  ScopedEnv multiplier("GCP_BACKOFF_MULTIPLIER", "1.5");
  ScopedEnv cap("GCP_MAX_RETRY_INTERVAL_MS", "lots");
  const auto retry = created()->settings().retry;
  EXPECT_EQ(retry.max_retries, 3u);
  EXPECT_EQ(retry.initial_retry_interval_ms, 5000u);
  EXPECT_EQ(retry.backoff_multiplier, 1.5);
  EXPECT_EQ(retry.max_retry_interval_ms, 320000u);
}

TEST_F(VertexProviderTest, TheModelListIsNarrowedByTheOrganisationPolicy) {
  auto provider = created();
  struct Case {
    std::string policy;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {R"({"listPolicy":{"allowedValues":["publishers/google/models/*"]}})", 6},
      {R"({"listPolicy":{"allowedValues":["publishers/meta/models/llama"]}})", 0},
      {R"({"listPolicy":{"allowedValues":[]}})", 14},
      {R"({"listPolicy":{"allowedValues":[1, {"a":2}]}})", 14},
      {R"({"error":{"code":403}})", 14},
      {"not json", 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    cloud_.set_org_policy(c.policy);
    auto models = provider->fetch_supported_models({});
    ASSERT_TRUE(models);
    EXPECT_EQ(models->size(), c.count);
    if (c.count == 6) {
      EXPECT_EQ(models->front(), "gemini-3.1-flash-lite");
    }
  }
  const auto seen = cloud_.seen();
  const auto& policy = seen.back();
  EXPECT_EQ(policy.path, "/v1/projects/test-project:getEffectiveOrgPolicy");
  EXPECT_EQ(policy.json, (Json{{"constraint", "constraints/vertexai.allowedModels"}}));
  EXPECT_EQ(policy.header("Authorization"), "Bearer ya29.token-1");

  // Without a token the full list comes back at once.
  cloud_.set_org_policy(R"({"listPolicy":{"allowedValues":["publishers/google/models/*"]}})");
  auto fresh = created();
  cloud_.set_token_reply(400, "{}");
  const std::size_t before = cloud_.count(":getEffectiveOrgPolicy");
  auto all = fresh->fetch_supported_models({});
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, known_models());
  EXPECT_EQ(cloud_.count(":getEffectiveOrgPolicy"), before);
}

// With no credential file the metadata server is the last source, asked by
// default; the test root switches it off, as NUVEX_GCE_METADATA=false does.
TEST_F(VertexProviderTest, TheMetadataServerIsAskedLastUnlessSwitchedOff) {
  ScopedEnv no_file("GOOGLE_APPLICATION_CREDENTIALS", nullptr);
  ScopedEnv host("GCE_METADATA_HOST", cloud_.host_port().c_str());
  auto without = GcpVertexAIProviderDef::from_env(ProviderSettings::global());
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message(), "Failed to load credentials: No valid credentials found in any location");
  EXPECT_EQ(cloud_.seen().size(), 0u);

  ScopedEnv by_default("NUVEX_GCE_METADATA", nullptr);
  cloud_.set_default_reply({200, fakes::gemini_text_reply("on gce")});
  auto provider = created();
  const auto out = turn(*provider, "gemini-2.5-flash");
  ASSERT_FALSE(out.error) << out.error->display();
  EXPECT_EQ(out.text, "on gce");

  ScopedEnv elsewhere("GCE_METADATA_HOST", "metadata.example.com");
  auto refused = GcpVertexAIProviderDef::from_env(ProviderSettings::global());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("GCE_METADATA_HOST must name the metadata server"))
      << refused.error().message();
}

}  // namespace
}  // namespace nuvex::providers::gcp_vertex_ai
