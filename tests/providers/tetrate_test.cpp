// The Tetrate provider against a loopback router: creation and its host
// rule, the attribution headers, error documents mapped by their own code,
// credits errors with the billing page, and the model list.

#include "providers/tetrate.hpp"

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
using provider_types::ProviderError;
using testing::ScopedEnv;
using Kind = ProviderError::Kind;

constexpr const char* kChat = "/v1/chat/completions";
constexpr const char* kModels = "/v1/models";
constexpr const char* kBilling = "https://router.tetrate.ai/billing";

std::vector<Message> hello() { return {Message::user().with_text("hi")}; }

std::string drain_text(provider_types::MessageStream stream) {
  std::string text;
  while (auto item = stream.next()) {
    if (!*item) return "error: " + item->error().display();
    if ((*item)->first) text += (*item)->first->as_concat_text();
  }
  return text;
}

Json error_document(Json code) { return {{"error", {{"code", std::move(code)}, {"message", "no credits left"}}}}; }

class TetrateTest : public fakes::SettingsRootTest {
 protected:
  TetrateTest()
      : SettingsRootTest({"TETRATE_API_KEY", "TETRATE_HOST", "HTTP_PROXY", "http_proxy", "ALL_PROXY"}),
        host_("TETRATE_HOST", server_.origin().c_str()),
        key_("TETRATE_API_KEY", "sk-tars"),
        skip_backoff_("NUVEX_PROVIDER_SKIP_BACKOFF", "true") {}

  std::shared_ptr<provider_types::Provider> created() {
    auto made = TetrateProvider::from_env({}, std::nullopt);
    EXPECT_TRUE(made) << made.error().full_message();
    return made ? *made : nullptr;
  }

  FakeProviderServer server_;
  ScopedEnv host_, key_, skip_backoff_;
};

TEST_F(TetrateTest, ATurnThroughTheRegistryCarriesTheAttributionHeaders) {
  server_.route("POST", kChat, {FakeReply::sse(fakes::chat_event("Hel") + fakes::chat_event("lo") + fakes::kChatEnd)});
  auto provider = init::create("tetrate", {});
  ASSERT_TRUE(provider) << provider.error().full_message();
  auto stream = session_context::with_session_id(
      "s-9", [&] { return (*provider)->stream(ModelConfig("claude-haiku-4-5"), "system", hello(), {}, {}); });
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_EQ(drain_text(std::move(*stream)), "Hello");
  const auto request = server_.seen("POST", kChat).at(0);
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-tars");
  EXPECT_EQ(request.header("HTTP-Referer"), "https://nuvex.dev");
  EXPECT_EQ(request.header("X-Title"), "nuvex");
  EXPECT_EQ(request.header("agent-session-id"), "s-9");
  EXPECT_EQ(request.json["stream"], true);
}

TEST_F(TetrateTest, ChatRepliesThatAreNotStreamsBecomeTheErrorsTheySay) {
  struct Case {
    std::string name;
    FakeReply reply;
    Kind kind;
    std::string display;
    std::optional<std::string> top_up;
    std::size_t requests;
  };
  const std::string completion = R"({"choices":[{"message":{"content":"hi"}}]})";
  std::vector<Case> cases = {
      {"402 status", FakeReply::json(402, {{"error", {{"message", "pay up"}}}}), Kind::CreditsExhausted,
       "Credits exhausted: pay up", kBilling, 1},
      {"200 with code 402", FakeReply::json(200, error_document(402)), Kind::CreditsExhausted,
       "Credits exhausted: no credits left", kBilling, 1},
      {"200 with code 429", FakeReply::json(200, error_document(429)), Kind::RateLimitExceeded,
       "Rate limit exceeded: no credits left", std::nullopt, 4},
      {"code as text", FakeReply::json(200, error_document("402")), Kind::ServerError, "", std::nullopt, 4},
      {"code out of range", FakeReply::json(200, error_document(1200)), Kind::ServerError, "", std::nullopt, 4},
      {"no code", FakeReply::json(200, {{"error", {{"message", "x"}}}}), Kind::ServerError, "", std::nullopt, 4},
      {"completion document", FakeReply::text(200, completion, "Application/JSON; charset=utf-8"),
       Kind::ExecutionError,
       "Execution error: Expected streaming response but received non-streaming payload: " + completion,
       std::nullopt, 1},
      {"empty document", FakeReply::text(200, "", "application/json"), Kind::ExecutionError,
       "Execution error: Expected streaming response but received non-streaming payload: ", std::nullopt, 1},
  };
  auto provider = created();
  ASSERT_TRUE(provider);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("POST", kChat, {c.reply});
    const auto before = server_.count("POST", kChat);
    auto stream = provider->stream(ModelConfig("gpt-4.1"), "system", hello(), {}, {});
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().kind(), c.kind) << stream.error().display();
    if (!c.display.empty()) {
      EXPECT_EQ(stream.error().display(), c.display);
    }
    EXPECT_EQ(stream.error().top_up_url(), c.top_up);
    EXPECT_EQ(server_.count("POST", kChat) - before, c.requests);
  }
  // An event stream is streamed whatever its type says, short of JSON.
  for (const char* type : {"text/event-stream", ""}) {
    server_.route("POST", kChat, {FakeReply::text(200, fakes::chat_event("ok") + fakes::kChatEnd, type)});
    auto stream = provider->stream(ModelConfig("gpt-4.1"), "system", hello(), {}, {});
    ASSERT_TRUE(stream) << type << ": " << stream.error().display();
    EXPECT_EQ(drain_text(std::move(*stream)), "ok") << type;
  }
}

TEST_F(TetrateTest, TheModelListIsTheSortedStringIdsUnlessTheDocumentSaysError) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::vector<std::string> ids;
    std::optional<Kind> kind;
    std::optional<std::string> top_up;
  };
  const std::vector<Case> cases = {
      {"mixed entries", FakeReply::json(200, {{"data", {{{"id", "b"}}, {{"id", "a"}}, Json::object(), {{"id", 7}}, {{"id", "a"}}}}}),
       {"a", "a", "b"}, std::nullopt, std::nullopt},
      {"empty", FakeReply::json(200, {{"data", Json::array()}}), {}, std::nullopt, std::nullopt},
      {"data object", FakeReply::json(200, {{"data", Json::object()}}), {}, Kind::RequestFailed, std::nullopt},
      {"no data", FakeReply::json(200, Json::object()), {}, Kind::RequestFailed, std::nullopt},
      {"null error beside data", FakeReply::json(200, {{"data", Json::array()}, {"error", nullptr}}), {},
       Kind::ServerError, std::nullopt},
      {"402 status", FakeReply::json(402, {{"error", {{"message", "pay"}}}}), {}, Kind::CreditsExhausted,
       std::nullopt},
      {"code 402 in a 200", FakeReply::json(200, error_document(402)), {}, Kind::CreditsExhausted, kBilling},
  };
  auto provider = created();
  ASSERT_TRUE(provider);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("GET", kModels, {c.reply});
    auto models = provider->fetch_supported_models({});
    if (!c.kind) {
      ASSERT_TRUE(models) << models.error().display();
      EXPECT_EQ(*models, c.ids);
      continue;
    }
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error().kind(), *c.kind) << models.error().display();
    EXPECT_EQ(models.error().top_up_url(), c.top_up);
    if (c.kind == Kind::RequestFailed) {
      EXPECT_EQ(models.error().display(), "Request failed: Missing 'data' array in models response");
    }
  }
}

TEST_F(TetrateTest, TheKeyIsRequiredAndTheHostMustBeHttpsOffThisMachine) {
  struct Case {
    const char* host;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http://router.example.com", "TETRATE_HOST must use HTTPS unless it targets loopback"},
      {"HTTP://10.0.0.2:8080/", "TETRATE_HOST must use HTTPS unless it targets loopback"},
      {"http://localhost:9", ""},
      {"http://[::1]:9", ""},
      {"https://router.example.com", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv host("TETRATE_HOST", c.host);
    auto made = TetrateProvider::from_env({}, std::nullopt);
    EXPECT_EQ(made ? "" : made.error().message(), c.error) << c.host;
  }
  ScopedEnv no_key("TETRATE_API_KEY", nullptr);
  auto made = TetrateProvider::from_env({}, std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "Configuration value not found: TETRATE_API_KEY");
  EXPECT_EQ(server_.seen().size(), 0u);
}

}  // namespace
}  // namespace nuvex::providers
