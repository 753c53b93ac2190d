// The request time-out bounds every provider's reply stream the same way,
// whatever client sends it: a reply that keeps coming is read whole however
// long it takes, and one that stops with its connection open ends once
// nothing more came for that long, saying so. Each route is served a reply
// of four pieces, 1.2 s apart (steady), or its head and then nothing
// (stalled), under a 3 s time-out.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/anthropic_sse.hpp"
#include "fakes/fake_aws.hpp"
#include "fakes/fake_google_cloud.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/gemini_sse.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "providers/bedrock/provider.hpp"
#include "providers/gcp_vertex_ai/provider.hpp"
#include "providers/init/create.hpp"

namespace nuvex::providers {
namespace {

using namespace std::chrono_literals;
using conversation::Message;
using fakes::FakeAws;
using fakes::FakeProviderServer;
using fakes::FakeReply;
using provider_types::ModelConfig;
using provider_types::ProviderError;
using testing::ScopedEnv;

constexpr auto kTimeout = 3s;
constexpr auto kGap = 1200ms;
constexpr const char* kStalledText = "Network error: Stream decode error: the provider sent nothing more within 3s";

// One way a provider streams a reply: the route it posts to, the reply that
// streams "Hello there!" in pieces, and what a stalled host sends first.
struct Route {
  std::string name;
  std::string model;
  std::string path;
  std::string content_type;
  std::vector<std::string> pieces;
  std::string head;
};

const std::string kComment = ": keep-alive\n\n";

std::vector<std::string> anthropic_pieces() {
  return {fakes::anthropic_start() + fakes::anthropic_text_block(0, {"Hel"}), fakes::anthropic_text_block(1, {"lo"}),
          fakes::anthropic_text_block(2, {" there"}), fakes::anthropic_text_block(3, {"!"}) + fakes::anthropic_end()};
}

std::vector<std::string> gemini_pieces() {
  return {fakes::gemini_text_chunk("Hel"), fakes::gemini_text_chunk("lo"), fakes::gemini_text_chunk(" there"),
          fakes::gemini_text_chunk("!") + fakes::gemini_end()};
}

std::vector<std::string> responses_pieces() {
  return {fakes::kResponsesStart + fakes::responses_delta("Hel"), fakes::responses_delta("lo"),
          fakes::responses_delta(" there"), fakes::responses_delta("!") + fakes::kResponsesEnd};
}

std::string converse_delta(int block, const std::string& text) {
  return FakeAws::event("contentBlockDelta", {{"contentBlockIndex", block}, {"delta", {{"text", text}}}});
}

std::vector<std::string> converse_pieces() {
  return {FakeAws::event("messageStart", {{"role", "assistant"}}) + converse_delta(0, "Hel"), converse_delta(0, "lo"),
          converse_delta(0, " there"),
          converse_delta(0, "!") + FakeAws::event("contentBlockStop", {{"contentBlockIndex", 0}}) +
              FakeAws::event("messageStop", {{"stopReason", "end_turn"}}) +
              FakeAws::event("metadata", {{"usage", {{"inputTokens", 3}, {"outputTokens", 4}, {"totalTokens", 7}}},
                                          {"metrics", {{"latencyMs", 1}}}})};
}

FakeReply steady_reply(const Route& route) {
  FakeReply reply;
  reply.content_type = route.content_type;
  for (std::size_t i = 0; i < route.pieces.size(); ++i) reply.then(route.pieces[i], i == 0 ? 0ms : kGap);
  return reply;
}

FakeReply stalled_reply(const Route& route) {
  FakeReply reply;
  reply.content_type = route.content_type;
  return std::move(reply.then(route.head).hold());
}

struct Outcome {
  std::string text;
  std::optional<ProviderError> error;
  std::chrono::steady_clock::duration took{};
};

Outcome read_turn(const provider_types::Provider& provider, const std::string& model) {
  Outcome out;
  const auto started = std::chrono::steady_clock::now();
  auto stream = provider.stream(ModelConfig(model), "be brief", {Message::user().with_text("hi")}, {}, {});
  if (!stream) {
    out.error = stream.error();
  } else {
    while (auto item = stream->next()) {
      if (!*item) {
        out.error = item->error();
        break;
      }
      if ((*item)->first) out.text += (*item)->first->as_concat_text();
    }
  }
  out.took = std::chrono::steady_clock::now() - started;
  return out;
}

// Both replies of every route, one after the other.
void expect_bounded(const provider_types::Provider& provider, FakeProviderServer& server,
                    const std::vector<Route>& routes) {
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    server.route("POST", route.path, {steady_reply(route)});
    const Outcome steady = read_turn(provider, route.model);
    EXPECT_FALSE(steady.error) << steady.error->display();
    EXPECT_EQ(steady.text, "Hello there!");
    EXPECT_GT(steady.took, kTimeout);

    server.route("POST", route.path, {stalled_reply(route)});
    const Outcome stalled = read_turn(provider, route.model);
    ASSERT_TRUE(stalled.error) << stalled.text;
    EXPECT_EQ(stalled.error->display(), kStalledText);
    EXPECT_GE(stalled.took, kTimeout);
    EXPECT_LT(stalled.took, 60s);
  }
}

// One stand-in serves every route; each provider is pointed at it.
class StreamBound : public fakes::SettingsRootTest {
 protected:
  StreamBound()
      : SettingsRootTest({"ANTHROPIC_API_KEY", "ANTHROPIC_HOST", "ANTHROPIC_TIMEOUT", "GOOGLE_API_KEY", "GOOGLE_HOST",
                          "OLLAMA_HOST", "OLLAMA_TIMEOUT", "GOOGLE_APPLICATION_CREDENTIALS", "HTTP_PROXY",
                          "http_proxy", "ALL_PROXY"}),
        credentials_("GOOGLE_APPLICATION_CREDENTIALS", cloud_.write_service_account_file().c_str()) {}

  std::shared_ptr<provider_types::Provider> bedrock() {
    bedrock::BedrockSetup setup;
    setup.region = "us-east-1";
    setup.bearer_token = "brt";
    setup.runtime_endpoint = server_.origin();
    setup.mantle_endpoint = server_.origin();
    setup.settings = ProviderSettings::global();
    setup.request_timeout = kTimeout;
    return std::make_shared<bedrock::BedrockProvider>(std::move(setup));
  }

  std::shared_ptr<provider_types::Provider> vertex() {
    gcp_vertex_ai::VertexSettings settings;
    settings.project_id = "test-project";
    settings.location = "us-central1";
    settings.endpoint = server_.origin();
    settings.request_timeout = kTimeout;
    auto auth = gcp::GcpAuth::create({});
    EXPECT_TRUE(auth) << auth.error().display();
    if (!auth) return nullptr;
    return std::make_shared<gcp_vertex_ai::GcpVertexAIProvider>(std::move(settings), std::move(*auth));
  }

  // A provider of the registry, its host the stand-in.
  std::shared_ptr<provider_types::Provider> registered(const char* name) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    const std::string origin = server_.origin();
    if (std::string_view(name) == "anthropic") {
      env.push_back(std::make_unique<ScopedEnv>("ANTHROPIC_HOST", origin.c_str()));
      env.push_back(std::make_unique<ScopedEnv>("ANTHROPIC_API_KEY", "sk-ant"));
      env.push_back(std::make_unique<ScopedEnv>("ANTHROPIC_TIMEOUT", "3"));
    } else if (std::string_view(name) == "google") {
      env.push_back(std::make_unique<ScopedEnv>("GOOGLE_HOST", origin.c_str()));
      env.push_back(std::make_unique<ScopedEnv>("GOOGLE_API_KEY", "g-key"));
    } else {
      env.push_back(std::make_unique<ScopedEnv>("OLLAMA_HOST", origin.c_str()));
    }
    auto provider = init::create(name, {});
    EXPECT_TRUE(provider) << provider.error().full_message();
    return provider ? *provider : nullptr;
  }

  fakes::FakeGoogleCloud cloud_;
  ScopedEnv credentials_;
  FakeProviderServer server_;
};

TEST_F(StreamBound, BedrockConverseAndMantleRoutes) {
  expect_bounded(*bedrock(), server_,
                 {{"converse stream", "us.anthropic.claude-sonnet-4-5-20250929-v1:0", "/model/",
                   "application/vnd.amazon.eventstream", converse_pieces(),
                   FakeAws::event("messageStart", {{"role", "assistant"}})},
                  {"mantle responses", "openai.gpt-5.5", "/openai/v1/responses", "text/event-stream",
                   responses_pieces(), kComment}});
}

TEST_F(StreamBound, VertexGeminiAndAnthropicRoutes) {
  auto provider = vertex();
  ASSERT_TRUE(provider);
  expect_bounded(*provider, server_,
                 {{"gemini", "gemini-2.5-flash", "/v1beta1/", "text/event-stream", gemini_pieces(), kComment},
                  {"anthropic", "claude-sonnet-4@20250514", "/v1/projects/", "text/event-stream", anthropic_pieces(),
                   kComment}});
}

TEST_F(StreamBound, AnthropicMessages) {
  auto provider = registered("anthropic");
  ASSERT_TRUE(provider);
  expect_bounded(*provider, server_,
                 {{"messages", "claude-sonnet-4-5", "/v1/messages", "text/event-stream", anthropic_pieces(), kComment}});
}

// A success labelled an event stream whose body is something else, such as
// a proxy's error line, is a failed reply named by what the body holds, on
// every reader of an event stream: read as one, it would pass for an empty
// answer.
TEST_F(StreamBound, EveryEventStreamReaderNamesABodyThatIsNone) {
  const std::string line = "upstream connect error or disconnect/reset before headers. reset reason: connection failure";
  struct Case {
    const char* name;
    std::shared_ptr<provider_types::Provider> provider;
    const char* model;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"ollama", registered("ollama"), "qwen3", "/v1/chat/completions"},
      {"anthropic", registered("anthropic"), "claude-sonnet-4-5", "/v1/messages"},
      {"google", registered("google"), "gemini-2.5-flash", "/v1beta/models/"},
      {"vertex gemini", vertex(), "gemini-2.5-flash", "/v1beta1/"},
      {"vertex anthropic", vertex(), "claude-sonnet-4@20250514", "/v1/projects/"},
      {"bedrock mantle", bedrock(), "openai.gpt-5.5", "/openai/v1/responses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.provider);
    server_.route("POST", c.path, {FakeReply::text(200, line + "\n", "text/event-stream")});
    const Outcome out = read_turn(*c.provider, c.model);
    ASSERT_TRUE(out.error) << out.text;
    EXPECT_EQ(out.error->display(),
              "Network error: Stream decode error: the reply is labelled an event stream, but its content does not "
              "read as server-sent events: " +
                  line);
  }
}

}  // namespace
}  // namespace nuvex::providers
