// The OpenRouter provider against a loopback router: creation from the
// settings, the Chat Completions request with the router's own fields and
// headers, the one resend when reasoning cannot be switched off, and the
// model listing.

#include "providers/openrouter.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/fake_provider_server.hpp"
#include "fakes/memory_request_logger.hpp"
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
using provider_types::ThinkingEffort;
using testing::ScopedEnv;

constexpr const char* kChat = "/api/v1/chat/completions";
constexpr const char* kModels = "/api/v1/models";

std::vector<Message> hello() { return {Message::user().with_text("hi")}; }

FakeReply hello_reply() { return FakeReply::sse(fakes::chat_event("Hel") + fakes::chat_event("lo") + fakes::kChatEnd); }

struct Drained {
  std::vector<std::string> texts;
  std::string error;
};
Drained drain(provider_types::MessageStream stream) {
  Drained out;
  while (auto item = stream.next()) {
    if (!*item) {
      out.error = item->error().display();
      break;
    }
    if ((*item)->first) {
      std::string text = (*item)->first->as_concat_text();
      if (!text.empty()) out.texts.push_back(std::move(text));
    }
  }
  return out;
}

ModelConfig with_params(ModelConfig config, const Json& params) {
  config.request_params.emplace(params.get_ref<const Json::object_t&>());
  return config;
}

// The settings and secrets of every test live in a temp root; the variables
// this provider reads start unset.
class OpenRouterTest : public fakes::SettingsRootTest {
 protected:
  OpenRouterTest()
      : SettingsRootTest({"OPENROUTER_API_KEY", "OPENROUTER_HOST", "OPENROUTER_PARAMETERS", "HTTP_PROXY", "http_proxy",
                          "ALL_PROXY"}) {}

  // Built the way the registry builds it, aimed at `server`.
  static std::shared_ptr<OpenRouterProvider> created(const FakeProviderServer& server) {
    ScopedEnv host("OPENROUTER_HOST", server.origin().c_str());
    ScopedEnv key("OPENROUTER_API_KEY", "sk-or");
    auto made = OpenRouterProviderDef::from_env({}, std::nullopt);
    EXPECT_TRUE(made) << made.error().full_message();
    return made ? std::static_pointer_cast<OpenRouterProvider>(*made) : nullptr;
  }

  FakeProviderServer server_;
};

TEST_F(OpenRouterTest, ATurnThroughTheRegistryStreamsChunkByChunkWithTheRoutersRequest) {
  server_.route("POST", kChat,
                {FakeReply::sse(fakes::chat_event("Hel"))
                     .then(fakes::chat_event("lo") + fakes::kChatEnd, std::chrono::milliseconds(300))});
  ScopedEnv host("OPENROUTER_HOST", server_.origin().c_str());
  ScopedEnv key("OPENROUTER_API_KEY", "sk-or");
  // The router's own fields stay the router's; the rest reach the body and
  // win over the session's values.
  ScopedEnv parameters("OPENROUTER_PARAMETERS",
                       R"({"top_p":0.2,"provider":{"sort":"price"},"transforms":[],"usage":{"include":false}})");
  auto provider = init::create("openrouter", {});
  ASSERT_TRUE(provider) << provider.error().full_message();

  const ModelConfig config = with_params(ModelConfig("x-ai/grok-code-fast-1"), {{"top_p", 0.7}});
  auto stream = session_context::with_session_id(
      "sess-1", [&] { return (*provider)->stream(config, "be brief", hello(), {}, {}); });
  ASSERT_TRUE(stream) << stream.error().display();
  auto first = stream->next();
  ASSERT_TRUE(first && *first && (*first)->first);
  EXPECT_EQ((*first)->first->as_concat_text(), "Hel");
  // The rest is still on its way: the text above came off the wire as it arrived.
  EXPECT_EQ(server_.count("POST", kChat), 1u);
  const auto rest = drain(std::move(*stream));
  EXPECT_EQ(rest.error, "");
  EXPECT_EQ(rest.texts, std::vector<std::string>{"lo"});

  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& request = seen[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, kChat);
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-or");
  EXPECT_EQ(request.header("HTTP-Referer"), "https://nuvex.dev");
  EXPECT_EQ(request.header("X-Title"), "nuvex");
  EXPECT_EQ(request.header("X-OpenRouter-Categories"), "cli-agent,productivity");
  EXPECT_EQ(request.header("agent-session-id"), "sess-1");
  const Json& body = request.json;
  EXPECT_EQ(body["model"], "x-ai/grok-code-fast-1");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["user"], "sess-1");
  EXPECT_EQ(body["session_id"], "sess-1");
  EXPECT_EQ(body["transforms"], Json::array({"middle-out"}));
  EXPECT_EQ(body["usage"], Json({{"include", true}}));
  EXPECT_EQ(body["top_p"], 0.2);
  EXPECT_EQ(body["provider"], Json({{"sort", "price"}}));
  EXPECT_FALSE(request.body.contains("cache_control")) << request.body;
}

TEST_F(OpenRouterTest, TheModelNameDecidesCacheBreakpointsAndTheGeminiRewrites) {
  auto call = mcp::CallToolRequestParams{{}, "shell", Json::object(), {}, {}};
  const Json details = Json::array({{{"type", "reasoning.text"}, {"text", "kept"}}});
  mcp::CallToolResult result;
  result.content.push_back(mcp::TextContent{R"({"$ref":"#/a"})", std::nullopt, std::nullopt});
  const std::vector<Message> conversation = {
      Message::user().with_text("list the schema"),
      Message::assistant().with_tool_request_with_metadata("call_1", call, Json{{"reasoning_details", details}},
                                                           std::nullopt),
      Message::user().with_tool_response("call_1", result),
  };
  struct Case {
    std::string model;
    bool cache_disabled;
    std::optional<std::string> session;
    bool breakpoints, gemini_rewrites;
  };
  const std::vector<Case> cases = {
      {"anthropic/claude-sonnet-4", false, "s1", true, false},
      {"anthropic/claude-sonnet-4", true, "s1", false, false},
      {"x-ai/grok-code-fast-1", false, std::nullopt, false, false},
      {"google/gemini-2.5-pro", false, "s1", false, true},
      {"google/gemma-3-27b-it", false, "s1", false, false},
      {"Google/gemini-2.5-pro", false, "s1", false, false},
  };
  server_.route("POST", kChat, {hello_reply()});
  auto provider = created(server_);
  ASSERT_TRUE(provider);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + (c.cache_disabled ? " without cache" : "") + (c.session ? "" : " without session"));
    ModelConfig config(c.model);
    if (c.cache_disabled) config = std::move(config).with_prompt_cache_disabled();
    auto stream = session_context::with_session_id(
        c.session, [&] { return provider->stream(config, "system", conversation, {}, {}); });
    ASSERT_TRUE(stream) << stream.error().display();
    EXPECT_EQ(drain(std::move(*stream)).error, "");

    const auto request = server_.seen().back();
    EXPECT_EQ(request.body.contains("cache_control"), c.breakpoints) << request.body;
    EXPECT_EQ(request.json.contains("user"), c.session.has_value());
    EXPECT_EQ(request.json.contains("session_id"), c.session.has_value());
    std::string tool_text;
    const Json* assistant = nullptr;
    for (const auto& m : request.json["messages"]) {
      if (m["role"] == "assistant") assistant = &m;
      if (m["role"] != "tool") continue;
      // A cache breakpoint turns the content into one marked text part.
      const Json& content = m["content"];
      tool_text = content.is_string() ? content.get<std::string>() : content.at(0).at("text").get<std::string>();
    }
    ASSERT_NE(assistant, nullptr) << request.body;
    if (c.gemini_rewrites) {
      EXPECT_TRUE(tool_text.starts_with("[OpenRouter/Gemini compatibility: interpret `dollar_ref`")) << tool_text;
      EXPECT_TRUE(tool_text.ends_with(R"({"dollar_ref":"#/a"})")) << tool_text;
      EXPECT_EQ(assistant->value("reasoning_details", Json()), details);
    } else {
      EXPECT_EQ(tool_text, R"({"$ref":"#/a"})");
      EXPECT_FALSE(assistant->contains("reasoning_details"));
    }
  }
}

TEST_F(OpenRouterTest, ReasoningThatCannotBeSwitchedOffIsAskedForOnceAtLowEffort) {
  ScopedEnv skip_backoff("NUVEX_PROVIDER_SKIP_BACKOFF", "true");
  auto& logger = fakes::process_request_logger();
  const auto mandatory = FakeReply::json(
      400, {{"error", {{"message", "Reasoning is mandatory for this endpoint and cannot be disabled."}}}});
  const auto busy = FakeReply::json(429, {{"error", {{"message", "slow down"}}}});
  const Json off = {{"enabled", false}};
  const Json low = {{"effort", "low"}};
  struct Case {
    const char* name;
    ThinkingEffort effort;
    std::vector<FakeReply> replies;
    std::vector<Json> reasoning;  // sent by each request, in order
    std::size_t log_entries;
    bool streams;
  };
  const std::vector<Case> cases = {
      {"resent at low effort", ThinkingEffort::Off, {mandatory, hello_reply()}, {off, low}, 2, true},
      {"the resend's refusal stands", ThinkingEffort::Off, {mandatory, mandatory, hello_reply()}, {off, low}, 2, false},
      {"reasoning was not switched off", ThinkingEffort::High, {mandatory, hello_reply()}, {Json()}, 1, false},
      {"other failures only retry", ThinkingEffort::Off, {busy, hello_reply()}, {off, off}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProviderServer server;
    server.route("POST", kChat, c.replies);
    auto provider = created(server);
    ASSERT_TRUE(provider);
    const std::size_t entries_before = logger.entries().size();

    const ModelConfig config = ModelConfig("anthropic/claude-sonnet-4").with_thinking_effort(c.effort);
    auto stream = provider->stream(config, "", hello(), {}, {});
    const auto seen = server.seen("POST", kChat);
    ASSERT_EQ(seen.size(), c.reasoning.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (c.reasoning[i].is_null()) {
        EXPECT_NE(seen[i].json.value("reasoning", Json()), off) << seen[i].body;
      } else {
        EXPECT_EQ(seen[i].json.value("reasoning", Json()), c.reasoning[i]) << seen[i].body;
      }
      EXPECT_FALSE(seen[i].json.contains("reasoning_effort")) << seen[i].body;
    }
    ASSERT_EQ(stream.has_value(), c.streams) << (stream ? "" : stream.error().display());
    if (stream) {
      EXPECT_EQ(drain(std::move(*stream)).texts, (std::vector<std::string>{"Hel", "lo"}));
    } else {
      EXPECT_EQ(stream.error().kind(), ProviderError::Kind::RequestFailed);
      EXPECT_TRUE(stream.error().text().contains("Reasoning is mandatory")) << stream.error().display();
    }

    const auto entries = logger.entries();
    ASSERT_EQ(entries.size() - entries_before, c.log_entries);
    if (c.log_entries == 2) {
      // The refused request's entry ends with its error; the resend has its own.
      const auto& refused = entries[entries_before].records;
      ASSERT_FALSE(refused.empty());
      EXPECT_TRUE(refused.back().contains("Reasoning is mandatory")) << refused.back();
      EXPECT_TRUE(entries[entries_before + 1].records.front().contains(R"("effort":"low")"));
    }
    for (std::size_t i = entries_before; i < entries.size(); ++i) EXPECT_FALSE(entries[i].open);
  }
}

TEST_F(OpenRouterTest, CreationReadsTheParametersAsAnObjectOrATextHoldingOne) {
  struct Case {
    const char* value;     // nullptr: unset
    std::string expected;  // the parameters as JSON, "none", or the error text
  };
  const std::string not_object = "OPENROUTER_PARAMETERS must be a JSON object";
  const std::vector<Case> cases = {
      {nullptr, "none"},
      {R"({"top_p":0.9})", R"({"top_p":0.9})"},
      {R"("{\"top_p\":0.9}")", R"({"top_p":0.9})"},
      {"{}", "{}"},
      {"[1]", not_object},
      {R"("[1]")", not_object},
      {"7", not_object},
      {"null", not_object},
      {"true", not_object},
  };
  ScopedEnv key("OPENROUTER_API_KEY", "sk-or");
  for (const auto& c : cases) {
    ScopedEnv parameters("OPENROUTER_PARAMETERS", c.value);
    auto made = OpenRouterProviderDef::from_env({}, std::nullopt);
    std::string got;
    if (!made) {
      got = made.error().message();
    } else {
      const auto& read = static_cast<const OpenRouterProvider&>(**made).configured_parameters();
      got = read ? Json(*read).dump() : "none";
    }
    EXPECT_EQ(got, c.expected) << (c.value ? c.value : "<unset>");
  }

  {
    // Not JSON at all: the parse error, not the shape error.
    ScopedEnv parameters("OPENROUTER_PARAMETERS", "{top_p: 0.9");
    auto made = OpenRouterProviderDef::from_env({}, std::nullopt);
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().message(), not_object);
    EXPECT_FALSE(made.error().message().empty());
  }

  // A mapping in the settings file reads as the object it is.
  ASSERT_TRUE(config::Config::global().set_param("OPENROUTER_PARAMETERS", Json{{"temperature", 0.1}}));
  auto from_file = OpenRouterProviderDef::from_env({}, std::nullopt);
  ASSERT_TRUE(from_file) << from_file.error().full_message();
  const auto& provider = static_cast<const OpenRouterProvider&>(**from_file);
  EXPECT_EQ(Json(provider.configured_parameters().value()), Json({{"temperature", 0.1}}));
  EXPECT_EQ(provider.api_client().base_url(), "https://openrouter.ai");

  // Set-up screens read the declaration; the provider's own descriptor has no set-up.
  const auto declared = OpenRouterProviderDef::metadata();
  ASSERT_TRUE(declared.setup.has_value());
  EXPECT_EQ(declared.setup->setup_method, canonical::ProviderSetupMethod::SingleApiKey);
  EXPECT_EQ(declared.setup->category, canonical::ProviderSetupCategory::Model);
  EXPECT_EQ(declared.setup_steps.size(), 3u);
  EXPECT_FALSE(OpenRouterProvider::metadata().setup.has_value());
  EXPECT_TRUE(OpenRouterProvider::metadata().setup_steps.empty());

  ScopedEnv no_key("OPENROUTER_API_KEY", nullptr);
  auto missing = OpenRouterProviderDef::from_env({}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().contains("OPENROUTER_API_KEY")) << missing.error().message();
}

TEST_F(OpenRouterTest, ListingAsksTheModelsEndpointOnceAndTrustsOnlyASuccessfulReply) {
  const Json listing = {{"data",
                         {{{"id", "b/m"}, {"supported_parameters", {"tools"}}},
                          {{"id", "a/m"}, {"supported_parameters", {"tools", "reasoning"}}},
                          {{"id", "c/m"}},
                          {{"id", 7}, {"supported_parameters", {"tools"}}}}}};
  struct Case {
    FakeReply reply;
    bool tool_shim;
    std::string expected;  // the ids joined by ",", or the error kind and text
  };
  const std::vector<Case> cases = {
      {FakeReply::json(200, listing), false, "a/m,b/m"},
      {FakeReply::json(200, listing), true, "a/m,b/m,c/m"},
      {FakeReply::json(200, {{"data", Json::array()}}), false, ""},
      // A proxy's error page that happens to hold a list is still an error.
      {FakeReply::json(502, listing), false, "RequestFailed: OpenRouter API returned an error: HTTP 502"},
      {FakeReply::json(401, {{"error", {{"message", "No auth credentials found"}, {"code", 401}}}}), false,
       "RequestFailed: OpenRouter API returned an error: No auth credentials found"},
      {FakeReply::json(200, {{"error", {{"code", 401}}}}), false,
       "RequestFailed: OpenRouter API returned an error: unknown error"},
      {FakeReply::json(200, {{"data", Json::object()}}), false, "UsageError: Missing data field in JSON response"},
      {FakeReply::text(200, "<html>maintenance</html>", "text/html"), false,
       "RequestFailed: Failed to parse OpenRouter API response as JSON: "},
  };
  auto kind_name = [](ProviderError::Kind kind) {
    switch (kind) {
      case ProviderError::Kind::RequestFailed: return "RequestFailed";
      case ProviderError::Kind::UsageError: return "UsageError";
      default: return "other";
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body());
    FakeProviderServer server;
    server.route("GET", kModels, {c.reply});
    auto provider = created(server);
    ASSERT_TRUE(provider);
    const provider_types::Provider& as_provider = *provider;
    auto listed = session_context::with_session_id(
        "sess-l", [&] { return as_provider.fetch_recommended_models(c.tool_shim, {}); });
    std::string got;
    if (listed) got = fmt::format("{}", fmt::join(*listed, ","));
    else got = std::string(kind_name(listed.error().kind())) + ": " + listed.error().text();
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
    if (c.expected.empty()) {
      EXPECT_EQ(got, "");
    }

    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, kModels);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-or");
    EXPECT_EQ(seen[0].header("HTTP-Referer"), "https://nuvex.dev");
    EXPECT_EQ(seen[0].header("X-Title"), "nuvex");
    EXPECT_EQ(seen[0].header("X-OpenRouter-Categories"), "cli-agent,productivity");
    EXPECT_EQ(seen[0].header("agent-session-id"), "sess-l");
  }

  // The supported list is empty and costs no request.
  auto provider = created(server_);
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->fetch_supported_models({}).value(), std::vector<std::string>{});
  EXPECT_EQ(server_.count("", "/"), 0u);

  // Nothing listening.
  auto client = ApiClient::new_with_tls("http://127.0.0.1:9", {}, std::nullopt).value();
  OpenRouterProvider unreachable(std::move(client), std::nullopt, nullptr);
  auto failed = unreachable.fetch_recommended_models(false, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ProviderError::Kind::RequestFailed);
  EXPECT_TRUE(failed.error().text().starts_with("Failed to fetch models from OpenRouter API: "))
      << failed.error().text();
}

}  // namespace
}  // namespace nuvex::providers
