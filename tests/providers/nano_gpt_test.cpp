// The NanoGPT provider against a loopback service: the subscription probe
// that picks the endpoint (and its bound), the chat request, and the model
// list with its error pages.

#include "providers/nano_gpt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_provider_server.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/init/create.hpp"

namespace nuvex::providers {
namespace {

using base::Json;
using conversation::Message;
using fakes::FakeProviderServer;
using fakes::FakeReply;
using provider_types::ModelConfig;
using testing::ScopedEnv;

constexpr const char* kUsage = "/api/subscription/v1/usage";

std::vector<Message> hello() { return {Message::user().with_text("hi")}; }

class NanoGptTest : public fakes::SettingsRootTest {
 protected:
  NanoGptTest()
      : SettingsRootTest({"NANOGPT_API_KEY", "NANOGPT_HOST", "HTTP_PROXY", "http_proxy", "ALL_PROXY"}),
        host_("NANOGPT_HOST", server_.origin().c_str()),
        key_("NANOGPT_API_KEY", "sk-nano") {}

  std::shared_ptr<NanoGptProvider> created() {
    auto made = NanoGptProvider::from_env({}, std::nullopt);
    EXPECT_TRUE(made) << made.error().full_message();
    return made ? std::static_pointer_cast<NanoGptProvider>(*made) : nullptr;
  }

  FakeProviderServer server_;
  ScopedEnv host_, key_;
};

TEST_F(NanoGptTest, ASubscribedTurnThroughTheRegistryGoesToTheSubscriptionEndpoint) {
  server_.route("GET", kUsage, {FakeReply::json(200, {{"active", true}})});
  server_.route("POST", "/api/subscription/v1/chat/completions",
                {FakeReply::sse(fakes::chat_event("Hi") + fakes::kChatEnd)});
  auto provider = init::create("nano-gpt", {});
  ASSERT_TRUE(provider) << provider.error().full_message();
  auto stream = session_context::with_session_id(
      "s-3", [&] { return (*provider)->stream(ModelConfig("anthropic/claude-sonnet-4.6"), "sys", hello(), {}, {}); });
  ASSERT_TRUE(stream) << stream.error().display();
  while (auto item = stream->next()) ASSERT_TRUE(*item) << item->error().display();

  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method + " " + seen[0].path, std::string("GET ") + kUsage);
  EXPECT_EQ(seen[1].path, "/api/subscription/v1/chat/completions");
  for (const auto& request : seen) {
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-nano");
    EXPECT_EQ(request.header("x-client"), "nuvex");
  }
  // The probe goes out before any session exists.
  EXPECT_EQ(seen[0].header("agent-session-id"), "<absent>");
  EXPECT_EQ(seen[1].header("agent-session-id"), "s-3");
}

TEST_F(NanoGptTest, OnlyABodySayingActiveTrueSelectsTheSubscription) {
  struct Case {
    std::string name;
    FakeReply reply;
    bool subscribed;
  };
  const std::vector<Case> cases = {
      {"true", FakeReply::json(200, {{"active", true}}), true},
      {"error status, active body", FakeReply::json(403, {{"active", true}}), true},
      {"text true", FakeReply::json(200, {{"active", "true"}}), false},
      {"number", FakeReply::json(200, {{"active", 1}}), false},
      {"missing", FakeReply::json(200, Json::object()), false},
      {"not JSON", FakeReply::text(200, "<html>active</html>", "text/html"), false},
  };
  for (const auto& c : cases) {
    server_.route("GET", kUsage, {c.reply});
    auto provider = created();
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->base_url(), server_.origin() + (c.subscribed ? "/api/subscription/v1" : "/api/v1")) << c.name;
  }
}

TEST_F(NanoGptTest, AProbeThatGetsNoAnswerIsGivenUpAfterTenSecondsForPayAsYouGo) {
  server_.route("GET", kUsage, {FakeReply::json(200, {{"active", true}}).hold()});
  auto provider = created();
  server_.release();
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->base_url(), server_.origin() + "/api/v1");
  // A caller who gives up earlier ends the probe at once.
  base::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_FALSE(nano_gpt::check_subscription(server_.origin(), "sk-nano", std::nullopt, cancelled));
}

TEST_F(NanoGptTest, AnUnreachableServiceStillGivesAPayAsYouGoProvider) {
  // Nothing listens on port 1.
  ScopedEnv host("NANOGPT_HOST", "http://127.0.0.1:1");
  auto provider = created();
  ASSERT_TRUE(provider);
  EXPECT_TRUE(provider->base_url().ends_with("/api/v1")) << provider->base_url();
}

TEST_F(NanoGptTest, TheModelListKeepsToolCallersAndRefusesErrorPages) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string result;
  };
  const Json models = {{"data",
                        {{{"id", "z-tools"}, {"capabilities", {{"tool_calling", true}}}},
                         {{"id", "plain"}},
                         {{"id", "no-tools"}, {"capabilities", {{"tool_calling", false}}}},
                         {{"id", "a-tools"}, {"capabilities", {{"tool_calling", true}}}}}}};
  const std::vector<Case> cases = {
      {"list", FakeReply::json(200, models), "a-tools,z-tools"},
      {"error message", FakeReply::json(200, {{"error", {{"message", "bad key"}}}, {"data", models["data"]}}),
       "Request failed: NanoGPT API returned an error: bad key"},
      {"null error", FakeReply::json(200, {{"error", nullptr}, {"data", models["data"]}}),
       "Request failed: NanoGPT API returned an error: unknown error"},
      {"data object", FakeReply::json(200, {{"data", Json::object()}}),
       "Request failed: Missing 'data' field in JSON response"},
      {"error page holding data", FakeReply::json(503, models),
       "Request failed: NanoGPT API returned an error: HTTP 503 Service Unavailable"},
      {"HTML error page", FakeReply::text(502, "<html>Bad gateway</html>", "text/html"),
       "Request failed: NanoGPT API returned an error: HTTP 502 Bad Gateway"},
  };
  server_.route("GET", kUsage, {FakeReply::json(200, {{"active", false}})});
  auto provider = created();
  ASSERT_TRUE(provider);
  for (const auto& c : cases) {
    server_.route("GET", "/api/v1/models", {c.reply});
    auto listed = provider->fetch_supported_models({});
    std::string result;
    if (!listed) {
      result = listed.error().display();
    } else {
      for (const auto& id : *listed) result += (result.empty() ? "" : ",") + id;
    }
    EXPECT_EQ(result, c.result) << c.name;
  }
  EXPECT_EQ(server_.seen("GET", "/api/v1/models").back().target, "/api/v1/models?detailed=true");
  auto unparsable = nano_gpt::models_from_reply(200, base::parse_json("{"));
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().display().starts_with(
      "Request failed: Failed to parse NanoGPT models API response as JSON: "))
      << unparsable.error().display();
}

TEST_F(NanoGptTest, TheKeyIsRequiredAndTheHostMustBeHttpsOffThisMachine) {
  {
    ScopedEnv host("NANOGPT_HOST", "http://nano.example.com");
    auto made = NanoGptProvider::from_env({}, std::nullopt);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "NANOGPT_HOST must use HTTPS unless it targets loopback");
  }
  ScopedEnv no_key("NANOGPT_API_KEY", nullptr);
  auto made = NanoGptProvider::from_env({}, std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "Configuration value not found: NANOGPT_API_KEY");
  EXPECT_EQ(server_.seen().size(), 0u);
}

}  // namespace
}  // namespace nuvex::providers
