// The Ollama provider against a loopback server: creation from the settings
// and from provider files, the adapted Chat Completions body with the
// capability probe before it, retries, the stall guard, listing and limits.

#include "providers/ollama.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_provider_server.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "provider_types/formats/body_lines.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/declarative/custom_providers.hpp"
#include "providers/init/create.hpp"
#include "providers/init/registry_cell.hpp"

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

constexpr const char* kChat = "/v1/chat/completions";
constexpr const char* kShow = "/api/show";
constexpr const char* kTags = "/api/tags";

std::vector<Message> hello() { return {Message::user().with_text("hi")}; }

FakeReply hello_reply() { return FakeReply::sse(fakes::chat_event("Hel") + fakes::chat_event("lo") + fakes::kChatEnd); }

FakeReply capabilities(std::vector<std::string> words) {
  return FakeReply::json(200, {{"capabilities", words}, {"details", {{"family", "qwen3"}}}});
}

struct Drained {
  std::vector<std::string> texts;
  std::string error;
  std::optional<std::chrono::seconds> silent_for;
};
Drained drain(provider_types::MessageStream stream) {
  Drained out;
  while (auto item = stream.next()) {
    if (!*item) {
      out.error = item->error().display();
      out.silent_for = item->error().silent_for();
      break;
    }
    if ((*item)->first) {
      std::string text = (*item)->first->as_concat_text();
      if (!text.empty()) out.texts.push_back(std::move(text));
    }
  }
  return out;
}

// The settings and secrets of every test live in a temp root; the variables
// this provider reads start unset, and retries do not wait.
class OllamaTest : public fakes::SettingsRootTest {
 protected:
  OllamaTest()
      : SettingsRootTest({"OLLAMA_HOST", "OLLAMA_TIMEOUT", "OLLAMA_STREAM_TIMEOUT", "NUVEX_STREAM_TIMEOUT",
                          "OLLAMA_STREAM_USAGE", "NUVEX_INPUT_LIMIT", "HTTP_PROXY", "http_proxy", "ALL_PROXY"}) {}

  // Built the way the registry builds it, aimed at the server.
  std::shared_ptr<OllamaProvider> created() const {
    ScopedEnv host("OLLAMA_HOST", server_.origin().c_str());
    auto made = OllamaProviderDef::from_env({}, std::nullopt);
    EXPECT_TRUE(made) << made.error().full_message();
    return made ? std::static_pointer_cast<OllamaProvider>(*made) : nullptr;
  }

  static void write_custom(std::string_view name, const Json& extra) {
    Json file = {{"name", name},
                 {"engine", "ollama"},
                 {"display_name", "Mine"},
                 {"api_key_env", "MINE_KEY"},
                 {"models", Json::array({{{"name", "m1"}}})}};
    for (const auto& [key, value] : extra.items()) file[key] = value;
    std::filesystem::create_directories(declarative::custom_providers_dir());
    fakes::write_file(declarative::custom_providers_dir() / fmt::format("{}.json", name), file.dump());
    ASSERT_TRUE(init::refresh_custom_providers());
  }

  ScopedEnv no_backoff_{"NUVEX_PROVIDER_SKIP_BACKOFF", "true"};
  FakeProviderServer server_;
};

TEST_F(OllamaTest, ATurnThroughTheRegistryProbesTheModelThenStreamsWithTheLimitsUnderOptions) {
  server_.route("POST", kShow, {capabilities({"completion", "thinking", "tools"})});
  server_.route("POST", kChat,
                {FakeReply::sse(fakes::chat_event("Hel"))
                     .then(fakes::chat_event("lo") + fakes::kChatEnd, std::chrono::milliseconds(300))});
  ScopedEnv host("OLLAMA_HOST", server_.origin().c_str());
  ScopedEnv limit("NUVEX_INPUT_LIMIT", "32768");
  auto provider = init::create("ollama", {});
  ASSERT_TRUE(provider) << provider.error().full_message();

  ModelConfig config = ModelConfig("qwen3").with_thinking_effort(ThinkingEffort::Max);
  config.max_tokens = 512;
  auto stream = session_context::with_session_id(
      "sess-1", [&] { return (*provider)->stream(config, "be brief", hello(), {}, {}); });
  ASSERT_TRUE(stream) << stream.error().display();
  auto first = stream->next();
  ASSERT_TRUE(first && *first && (*first)->first);
  EXPECT_EQ((*first)->first->as_concat_text(), "Hel");
  const auto rest = drain(std::move(*stream));
  EXPECT_EQ(rest.error, "");
  EXPECT_EQ(rest.texts, std::vector<std::string>{"lo"});

  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, kShow);
  EXPECT_EQ(seen[0].json, Json({{"model", "qwen3"}}));
  EXPECT_EQ(seen[1].path, kChat);
  EXPECT_EQ(seen[1].header("agent-session-id"), "sess-1");
  EXPECT_EQ(seen[1].header("Authorization"), "<absent>");
  const Json& body = seen[1].json;
  EXPECT_EQ(body["model"], "qwen3");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], Json({{"include_usage", true}}));
  EXPECT_EQ(body["options"], Json({{"num_predict", 512}, {"num_ctx", 32768}}));
  EXPECT_FALSE(body.contains("max_tokens")) << seen[1].body;
  EXPECT_FALSE(body.contains("max_completion_tokens")) << seen[1].body;
  EXPECT_EQ(body["reasoning_effort"], "high");
}

TEST_F(OllamaTest, TheBodyEditsMoveLimitsUnderOptionsAndSetTheEffort) {
  struct Case {
    const char* name;
    Json body;
    OllamaRequestOptions options;
    std::optional<std::string_view> effort;
    Json expected;
  };
  const OllamaRequestOptions plain;
  const OllamaRequestOptions quiet{.input_limit = std::nullopt, .stream_timeout_secs = 120, .stream_usage = false};
  const OllamaRequestOptions window{.input_limit = 4096, .stream_timeout_secs = 120, .stream_usage = true};
  const Json usage = {{"include_usage", true}};
  const std::vector<Case> cases = {
      {"usage kept", {{"stream_options", usage}}, plain, std::nullopt, {{"stream_options", usage}}},
      {"usage dropped", {{"stream_options", usage}}, quiet, std::nullopt, Json::object()},
      {"effort replaces the formatter's", {{"reasoning_effort", "low"}}, plain, "none", {{"reasoning_effort", "none"}}},
      {"no effort removes the formatter's", {{"reasoning_effort", "medium"}}, plain, std::nullopt, Json::object()},
      {"completion limit first",
       {{"max_completion_tokens", 10}, {"max_tokens", 20}},
       plain,
       std::nullopt,
       {{"options", {{"num_predict", 10}}}}},
      {"a num_predict of the parameters wins",
       {{"max_tokens", 20}, {"options", {{"num_predict", 5}, {"num_ctx", 1}}}},
       window,
       std::nullopt,
       {{"options", {{"num_predict", 5}, {"num_ctx", 4096}}}}},
      {"options that are no object take nothing",
       {{"max_tokens", 20}, {"options", "x"}},
       window,
       std::nullopt,
       {{"options", "x"}}},
  };
  for (const auto& c : cases) {
    Json body = c.body;
    apply_ollama_options(body, c.options, c.effort);
    EXPECT_EQ(body, c.expected) << c.name;
  }
}

TEST_F(OllamaTest, TheProbeDecidesEffortAndImagesAndOnlyAnAnswerIsCached) {
  struct Case {
    const char* name;
    FakeReply show;
    std::optional<ThinkingEffort> effort;
    std::optional<bool> reasoning;
    const char* reasoning_effort;  // nullptr: no member
    bool images;
    std::size_t probes;  // over two turns
  };
  const std::vector<Case> cases = {
      {"off even without thinking", capabilities({"completion"}), ThinkingEffort::Off, false, "none", false, 1},
      {"no thinking asks for no effort", capabilities({"completion"}), ThinkingEffort::Medium, true, nullptr, false, 1},
      {"vision sends images", capabilities({"vision", "completion"}), std::nullopt, std::nullopt, nullptr, true, 1},
      // Without an answer each turn asks twice, and the configuration decides.
      {"no answer falls back to the configuration", FakeReply::text(404, "no"), ThinkingEffort::Low, true, "low", false,
       4},
      {"no answer and no reasoning", FakeReply::text(404, "no"), ThinkingEffort::High, false, nullptr, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProviderServer server;
    server.route("POST", kShow, {c.show});
    server.route("POST", kChat, {hello_reply()});
    auto client = ApiClient::new_with_tls(server.origin(), {}, std::nullopt).value();
    const OllamaProvider provider = OllamaProviderBuilder(std::move(client)).build();
    ModelConfig config("qwen3");
    if (c.effort) config = std::move(config).with_thinking_effort(*c.effort);
    config.supports_vision = false;
    config.reasoning = c.reasoning;
    const std::vector<Message> picture = {
        Message::user().with_text("what is this").with_image("aGVsbG8=", "image/png")};
    for (int turn = 0; turn < 2; ++turn) {
      auto stream = provider.stream(config, "", picture, {}, {});
      ASSERT_TRUE(stream) << stream.error().display();
      EXPECT_EQ(drain(std::move(*stream)).texts, (std::vector<std::string>{"Hel", "lo"}));
    }
    const auto chats = server.seen("POST", kChat);
    ASSERT_EQ(chats.size(), 2u);
    const Json& body = chats[1].json;
    if (c.reasoning_effort) {
      EXPECT_EQ(body["reasoning_effort"], c.reasoning_effort) << chats[1].body;
    } else {
      EXPECT_FALSE(body.contains("reasoning_effort")) << chats[1].body;
    }
    EXPECT_EQ(chats[1].body.contains("image_url"), c.images) << chats[1].body;
    EXPECT_EQ(server.count("POST", kShow), c.probes);
  }
}

TEST_F(OllamaTest, ARefusedRequestIsFinalWhileABusyServerIsAskedAgain) {
  server_.route("POST", kChat, {FakeReply::json(404, {{"error", {{"message", "model not found"}}}})});
  auto provider = created();
  auto refused = provider->stream(ModelConfig("llama3"), "", hello(), {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProviderError::Kind::RequestFailed);
  EXPECT_TRUE(refused.error().text().starts_with("Resource not found (404)")) << refused.error().display();
  EXPECT_EQ(server_.count("POST", kChat), 1u);

  server_.route("POST", kChat,
                {FakeReply::json(429, {{"error", {{"message", "busy"}}}}),
                 FakeReply::json(503, {{"error", {{"message", "loading"}}}}), hello_reply()});
  auto retried = provider->stream(ModelConfig("llama3"), "", hello(), {}, {});
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(drain(std::move(*retried)).texts, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(server_.count("POST", kChat), 1u + 3u);

  server_.route("POST", kChat, {FakeReply::json(429, {{"error", {{"message", "busy"}}}})});
  auto exhausted = provider->stream(ModelConfig("llama3"), "", hello(), {}, {});
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().kind(), ProviderError::Kind::RateLimitExceeded);
  EXPECT_EQ(server_.count("POST", kChat), 4u + 11u);
}

TEST_F(OllamaTest, ASilenceAfterTheFirstLineEndsTheStreamWithTheStallText) {
  // The first line may be slow to come; only the silence after it counts.
  server_.route("POST", kChat,
                {FakeReply::sse_chunks({fakes::chat_event("Hel")}, std::chrono::milliseconds(1500))
                     .then(fakes::chat_event("lo") + fakes::kChatEnd, std::chrono::seconds(2))});
  ScopedEnv stall("OLLAMA_STREAM_TIMEOUT", "1");
  auto stream = created()->stream(ModelConfig("llama3"), "", hello(), {}, {});
  ASSERT_TRUE(stream) << stream.error().display();
  const auto drained = drain(std::move(*stream));
  EXPECT_EQ(drained.texts, std::vector<std::string>{"Hel"});
  EXPECT_EQ(drained.error,
            "Network error: Stream decode error: Ollama stream stalled: no data received for 1s. This may indicate the "
            "model is "
            "overwhelmed by the request payload. Try a smaller model, reduce the number of tools, or increase the "
            "timeout via OLLAMA_STREAM_TIMEOUT, NUVEX_STREAM_TIMEOUT, or OLLAMA_TIMEOUT in your config.");
  // A retry of the call after it is told as one after a silence.
  EXPECT_EQ(drained.silent_for, std::optional(std::chrono::seconds(1)));

  server_.route("POST", kChat,
                {FakeReply::sse("data: " + std::string(formats::BodyLines::kMaxLine + 1, 'a') + "\n\n")});
  auto long_line = created()->stream(ModelConfig("llama3"), "", hello(), {}, {});
  ASSERT_TRUE(long_line);
  EXPECT_TRUE(drain(std::move(*long_line)).error.contains("Stream decode error: line longer than 16777216 bytes"));
}

TEST_F(OllamaTest, ListingReadsTheTagsAndReportsItsErrors) {
  struct Case {
    FakeReply reply;
    std::string expected;  // the names joined by ",", or the error kind and text
  };
  const std::vector<Case> cases = {
      {FakeReply::json(200, {{"models", {{{"name", "b"}}, {{"name", "a"}}, {{"size", 1}}, {{"name", 7}}}}}), "a,b"},
      {FakeReply::json(200, {{"models", Json::array()}}), ""},
      {FakeReply::text(404, "404 page not found"), "EndpointNotFound: Ollama models endpoint not found"},
      {FakeReply::json(500, {{"error", "boom"}}),
       "RequestFailed: Failed to fetch models: HTTP 500 Internal Server Error"},
      {FakeReply::json(200, {{"models", "qwen3"}}), "RequestFailed: No models array in response"},
      {FakeReply::json(200, Json::object()), "RequestFailed: No models array in response"},
      {FakeReply::text(200, "<html>", "text/html"), "RequestFailed: Failed to parse response: "},
  };
  for (const auto& c : cases) {
    FakeProviderServer server;
    server.route("GET", kTags, {c.reply});
    auto client = ApiClient::new_with_tls(server.origin(), {}, std::nullopt).value();
    auto listed = fetch_ollama_model_names(client, {});
    std::string got;
    if (listed) {
      got = fmt::format("{}", fmt::join(*listed, ","));
    } else {
      const auto kind = listed.error().kind();
      got = std::string(kind == ProviderError::Kind::EndpointNotFound ? "EndpointNotFound"
                        : kind == ProviderError::Kind::RequestFailed  ? "RequestFailed"
                                                                      : "other") +
            ": " + listed.error().text();
    }
    EXPECT_TRUE(got.starts_with(c.expected)) << got << " for " << c.reply.body();
  }
}

TEST_F(OllamaTest, StaticModelsStandInOnlyForAMissingEndpointAndTheLimitsComeInOrder) {
  std::vector<provider_types::ModelInfo> models(2);
  models[0].name = "zeta";
  models[0].context_limit = 50000;
  models[1].name = "alpha";
  auto client = [&] { return ApiClient::new_with_tls(server_.origin(), {}, std::nullopt).value(); };
  const OllamaProvider fixed = OllamaProviderBuilder(client()).custom_models(models).dynamic_models(false).build();
  const OllamaProvider dynamic = OllamaProviderBuilder(client()).custom_models(models).build();

  EXPECT_EQ(fixed.fetch_supported_models({}).value(), (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(server_.count("", "/"), 0u);
  server_.route("GET", kTags, {FakeReply::text(404, "not here"), FakeReply::json(500, {{"error", "down"}})});
  EXPECT_EQ(dynamic.fetch_supported_models({}).value(), (std::vector<std::string>{"zeta", "alpha"}));
  auto failed = dynamic.fetch_supported_models({});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Failed to fetch models: HTTP 500")) << failed.error().display();

  const OllamaRequestOptions window{.input_limit = 8192, .stream_timeout_secs = 120, .stream_usage = true};
  const OllamaProvider limited = OllamaProviderBuilder(client()).custom_models(models).options(window).build();
  EXPECT_EQ(limited.get_context_limit("zeta", 1234, {}), 1234u);
  EXPECT_EQ(limited.get_context_limit("zeta", std::nullopt, {}), 50000u);
  EXPECT_EQ(limited.get_context_limit("alpha", std::nullopt, {}), 8192u);
  EXPECT_EQ(limited.get_context_limit("qwen3-coder:30b", std::nullopt, {}), 8192u);
  EXPECT_EQ(fixed.get_context_limit("no-such-model", std::nullopt, {}), 128000u);
}

TEST_F(OllamaTest, TheHostBecomesABaseUrlWithThePortOnlyForABareLocalName) {
  struct Case {
    const char* host;      // nullptr: unset
    std::string expected;  // the base URL, or the start of the error
  };
  const std::vector<Case> cases = {
      {nullptr, "http://localhost:11434/"},
      {"localhost", "http://localhost:11434/"},
      {"127.0.0.1", "http://127.0.0.1:11434/"},
      {"http://127.0.0.1", "http://127.0.0.1/"},
      {"http://localhost", "http://localhost/"},
      {"localhost:8080", "http://localhost:8080/"},
      {"ollama.internal", "http://ollama.internal/"},
      {"https://ollama.example.com:443", "https://ollama.example.com:443/"},
      {"[::1]", "http://[::1]/"},
      {"::1", "Invalid base URL: "},
      {"bad host", "Invalid base URL: "},
  };
  for (const auto& c : cases) {
    ScopedEnv host("OLLAMA_HOST", c.host);
    auto made = OllamaProviderDef::from_env({}, std::nullopt);
    const std::string got =
        made ? static_cast<const OllamaProvider&>(**made).api_client().base_url() : made.error().message();
    EXPECT_TRUE(got.starts_with(c.expected)) << (c.host ? c.host : "<unset>") << " gave " << got;
  }

  ScopedEnv timeout("OLLAMA_TIMEOUT", "soon");  // not a number: the default, not an error
  auto made = OllamaProviderDef::from_env({}, std::nullopt);
  ASSERT_TRUE(made);
  EXPECT_EQ(static_cast<const OllamaProvider&>(**made).api_client().timeout(), std::chrono::seconds(600));
}

TEST_F(OllamaTest, TheRequestSettingsFallBackInOrderAndNeverFail) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    OllamaRequestOptions expected;
  };
  const std::vector<Case> cases = {
      {{}, {std::nullopt, 120, true}},
      {{{"NUVEX_INPUT_LIMIT", "32768"}, {"OLLAMA_STREAM_USAGE", "false"}}, {32768, 120, false}},
      {{{"NUVEX_INPUT_LIMIT", "0"}, {"OLLAMA_STREAM_USAGE", "true"}}, {std::nullopt, 120, true}},
      {{{"NUVEX_INPUT_LIMIT", "lots"}, {"OLLAMA_STREAM_USAGE", "maybe"}}, {std::nullopt, 120, false}},
      {{{"OLLAMA_STREAM_TIMEOUT", "0"}, {"NUVEX_STREAM_TIMEOUT", "45"}, {"OLLAMA_TIMEOUT", "30"}},
       {std::nullopt, 45, true}},
      {{{"OLLAMA_STREAM_TIMEOUT", "later"}, {"OLLAMA_TIMEOUT", "30"}}, {std::nullopt, 30, true}},
      {{{"OLLAMA_TIMEOUT", "0"}}, {std::nullopt, 120, true}},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [key, value] : c.env) set.push_back(std::make_unique<ScopedEnv>(key, value));
    const auto got = options_from_config();
    EXPECT_EQ(got, c.expected) << "input " << got.input_limit.value_or(0) << ", timeout " << got.stream_timeout_secs
                               << ", usage " << got.stream_usage << " for case " << (&c - cases.data());
  }
}

TEST_F(OllamaTest, ProviderFilesOnTheEngineSendTheirCredentialsAndSessionHeader) {
  const fakes::TempDir dir("nuvex-ollama-auth");
  const auto script = dir.path() / "token.sh";
  fakes::write_file(script, "#!/bin/sh\nprintf 'from-command'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  server_.route("POST", kChat, {hello_reply()});
  ScopedEnv secret("MINE_KEY", "file-key");
  ScopedEnv stall("OLLAMA_STREAM_TIMEOUT", "7");

  struct Case {
    std::string name;
    Json extra;
    std::string authorization, session_header;
  };
  const std::vector<Case> cases = {
      {"mine_key", {{"headers", {{"x-extra", "1"}}}}, "Bearer file-key", "agent-session-id"},
      {"mine_command",
       {{"api_key_env", ""}, {"auth", {{"command", script.string()}}}},
       "Bearer from-command",
       "agent-session-id"},
      {"mine_session", {{"session_id_header_override", "X-My-Session"}}, "Bearer file-key", "x-my-session"},
      {"mine_keyless", {{"api_key_env", "UNSET_KEY"}, {"requires_auth", false}}, "<absent>", "agent-session-id"},
      {"mine_empty_key", {{"api_key_env", ""}}, "<absent>", "agent-session-id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json extra = c.extra;
    extra["base_url"] = server_.origin();
    write_custom(c.name, extra);
    auto provider = init::create(c.name, {});
    ASSERT_TRUE(provider) << provider.error().full_message();
    EXPECT_EQ((*provider)->get_name(), c.name);
    // The file's providers share the built-in one's request settings.
    EXPECT_EQ(std::static_pointer_cast<OllamaProvider>(*provider)->options().stream_timeout_secs, 7u);
    auto stream = session_context::with_session_id(
        "sess-f", [&] { return (*provider)->stream(ModelConfig("m1"), "", hello(), {}, {}); });
    ASSERT_TRUE(stream) << stream.error().display();
    EXPECT_EQ(drain(std::move(*stream)).texts, (std::vector<std::string>{"Hel", "lo"}));
    const auto request = server_.seen("POST", kChat).back();
    EXPECT_EQ(request.header("Authorization"), c.authorization);
    EXPECT_EQ(request.header(c.session_header.c_str()), "sess-f");
    if (c.name == "mine_key") {
      EXPECT_EQ(request.header("x-extra"), "1");
    }
  }
}

TEST_F(OllamaTest, ProviderFilesThatCannotWorkOnTheEngineAreRefused) {
  ScopedEnv secret("MINE_KEY", "file-key");
  struct Case {
    Json extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"models", Json::array()}, {"dynamic_models", false}},
       "Provider 'mine_bad' has dynamic_models: false but no static models listed; at least one entry in `models` is "
       "required."},
      {{{"supports_streaming", false}},
       "Ollama provider does not support non-streaming mode. All Ollama models support streaming. Please remove "
       "'supports_streaming: false' from your provider configuration."},
      {{{"api_key_env", "UNSET_KEY"}}, "missing required key UNSET_KEY: "},
      {{{"base_url", "http://bad host"}}, "Invalid base URL 'http://bad host': "},
      {{{"session_id_header_override", "bad header"}}, "invalid HTTP header name: bad header"},
  };
  for (const auto& c : cases) {
    Json extra = {{"base_url", server_.origin()}};
    for (const auto& [key, value] : c.extra.items()) extra[key] = value;
    write_custom("mine_bad", extra);
    auto provider = init::create("mine_bad", {});
    ASSERT_FALSE(provider) << c.error;
    EXPECT_TRUE(provider.error().message().starts_with(c.error)) << provider.error().message();
  }
}

TEST_F(OllamaTest, AProviderFileWithoutStaticModelsListsTheServersAndItsBaseUrlGetsTheLocalPort) {
  server_.route("GET", kTags, {FakeReply::json(200, {{"models", {{{"name", "llama3:8b"}}}}})});
  ScopedEnv secret("MINE_KEY", "file-key");
  write_custom("mine_dynamic", {{"base_url", server_.origin()}, {"models", Json::array()}});
  auto provider = init::create("mine_dynamic", {});
  ASSERT_TRUE(provider) << provider.error().full_message();
  EXPECT_EQ((*provider)->fetch_supported_models({}).value(), std::vector<std::string>{"llama3:8b"});

  struct Case {
    const char* base_url;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"localhost", "http://localhost:11434/"},
      {"localhost/ollama", "http://localhost:11434/ollama"},
      {"127.0.0.1:9000", "http://127.0.0.1:9000/"},
      {"http://localhost", "http://localhost/"},
      {"gpu-box", "http://gpu-box/"},
  };
  for (const auto& c : cases) {
    declarative::DeclarativeProviderConfig config;
    config.name = "mine";
    config.engine = declarative::ProviderEngine::Ollama;
    config.base_url = c.base_url;
    auto builder = OllamaProviderDef::from_declarative_config(config, std::nullopt, [](std::string_view key) {
      return config::ConfigResult<std::string>(std::unexpected(config::ConfigError::not_found(std::string(key))));
    });
    ASSERT_TRUE(builder) << builder.error().message();
    EXPECT_EQ(builder->api_client().base_url(), c.expected) << c.base_url;
  }
}

}  // namespace
}  // namespace nuvex::providers
