// The Anthropic provider against a loopback Messages API: creation from the
// settings and from provider files, the request and its stream, the one
// resend after a thinking-signature rejection, listing and limits.

#include "providers/anthropic.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fakes/anthropic_sse.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/memory_request_logger.hpp"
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

using conversation::Message;
using fakes::FakeProviderServer;
using fakes::FakeReply;
using provider_types::ModelConfig;
using provider_types::ProviderError;
using testing::ScopedEnv;
namespace anthropic = formats::anthropic;

constexpr const char* kMessages = "/v1/messages";
constexpr const char* kModels = "/v1/models";

std::vector<Message> hello() { return {Message::user().with_text("hi")}; }

// The texts of a drained stream, and its error text when it ended in one.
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

AnthropicProvider provider_at(const FakeProviderServer& server) {
  auto client = ApiClient::new_with_tls(server.origin(), {AuthMethod::ApiKey{"x-api-key", "k"}}, std::nullopt).value();
  return AnthropicProviderBuilder(std::move(client)).build();
}

// The settings and secrets of every test live in a temp root; the variables
// these providers read start unset.
class AnthropicTest : public fakes::SettingsRootTest {
 protected:
  AnthropicTest()
      : SettingsRootTest({"ANTHROPIC_API_KEY", "ANTHROPIC_HOST", "ANTHROPIC_TIMEOUT",
                          "ANTHROPIC_PREFIX_MISMATCH_BEHAVIOR", "HTTP_PROXY", "http_proxy", "ALL_PROXY"}) {}

  static void write_custom(std::string_view name, const base::Json& extra) {
    base::Json file = {{"name", name},
                       {"engine", "anthropic"},
                       {"display_name", "Mine"},
                       {"api_key_env", "MINE_KEY"},
                       {"models", base::Json::array({{{"name", "m1"}}})}};
    for (const auto& [key, value] : extra.items()) file[key] = value;
    std::filesystem::create_directories(declarative::custom_providers_dir());
    fakes::write_file(declarative::custom_providers_dir() / fmt::format("{}.json", name), file.dump());
    ASSERT_TRUE(init::refresh_custom_providers());
  }

  FakeProviderServer server_;
};

TEST_F(AnthropicTest, ATurnThroughTheRegistryStreamsChunkByChunkWithTheMessagesRequest) {
  server_.route(
      "POST", kMessages,
      {FakeReply::sse(fakes::anthropic_start() + fakes::anthropic_text_block(0, {"Hel"}))
           .then(fakes::anthropic_text_block(1, {"lo"}) + fakes::anthropic_end(), std::chrono::milliseconds(300))});
  ScopedEnv host("ANTHROPIC_HOST", server_.origin().c_str());
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant");
  auto provider = init::create("anthropic", {});
  ASSERT_TRUE(provider) << provider.error().full_message();

  auto stream = session_context::with_session_id(
      "sess-1", [&] { return (*provider)->stream(ModelConfig("claude-sonnet-4-5"), "be brief", hello(), {}, {}); });
  ASSERT_TRUE(stream) << stream.error().display();
  auto first = stream->next();
  ASSERT_TRUE(first && *first && (*first)->first);
  EXPECT_EQ((*first)->first->as_concat_text(), "Hel");
  // The second chunk is still on its way: the text above came off the wire as it arrived.
  EXPECT_EQ(server_.count("POST", kMessages), 1u);
  auto rest = drain(std::move(*stream));
  EXPECT_EQ(rest.error, "");
  EXPECT_EQ(rest.texts, std::vector<std::string>{"lo"});

  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, kMessages);
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-ant");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].header("agent-session-id"), "sess-1");
  EXPECT_EQ(seen[0].header("anthropic-beta"), "<absent>");
  EXPECT_EQ(seen[0].json["stream"], true);
  EXPECT_EQ(seen[0].json["model"], "claude-sonnet-4-5");
}

TEST_F(AnthropicTest, TheBetaHeaderCarriesTheBindingTokenOnlyWhenTheBodyBindsBlocks) {
  const base::Json binds = {{"thinking", {{"block_binding", {{"prefix_mismatch_behavior", "drop_block"}}}}}};
  const base::Json plain = base::Json::object();
  struct Case {
    std::optional<std::pair<std::string, std::string>> extra;  // a request header of the model config
    std::optional<std::string> client_default;
    const base::Json* body;
    std::optional<std::string> expected;
  };
  const std::string token = "thinking-binding-controls-2026-08-01";
  const std::vector<Case> cases = {
      {std::pair{"Anthropic-Beta", "a, ,b"}, std::nullopt, &binds, "a,b," + token},
      {std::pair{"anthropic-beta", "a," + token}, std::nullopt, &binds, "a," + token},
      {std::pair{"anthropic-beta", "THINKING-binding-controls-2026-08-01"}, std::nullopt, &binds,
       "THINKING-binding-controls-2026-08-01," + token},
      {std::nullopt, "d1", &binds, "d1," + token},
      {std::pair{"anthropic-beta", "x"}, "d1", &plain, "x"},
      {std::nullopt, std::nullopt, &plain, std::nullopt},
      {std::pair{"anthropic-beta", " , ,"}, std::nullopt, &plain, std::nullopt},
  };
  for (const auto& c : cases) {
    auto client = ApiClient::new_with_tls("http://127.0.0.1:9", {}, std::nullopt).value();
    if (c.client_default) client = std::move(client).with_header("anthropic-beta", *c.client_default).value();
    ModelConfig config("claude-sonnet-4-5");
    if (c.extra) config.request_headers = std::map<std::string, std::string>{*c.extra};
    EXPECT_EQ(anthropic_beta_header_value(client, config, *c.body), c.expected)
        << (c.extra ? c.extra->second : "") << " / " << c.client_default.value_or("");
  }

  // Sent on the wire when the body binds blocks.
  server_.route("POST", kMessages, {FakeReply::sse(fakes::anthropic_text_reply("ok"))});
  ModelConfig thinking("claude-sonnet-4-5");
  thinking.max_tokens = 8192;
  thinking.request_params.emplace(
      base::Json({{"preserve_thinking_context", true}, {"prefix_mismatch_behavior", "drop_block"}})
          .get_ref<const base::Json::object_t&>());
  auto stream = provider_at(server_).stream(thinking, "", hello(), {}, {});
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_EQ(drain(std::move(*stream)).texts, (std::vector<std::string>{"o", "k"}));
  EXPECT_EQ(server_.seen()[0].header("anthropic-beta"), token);
}

TEST_F(AnthropicTest, AThinkingSignatureRejectionIsResentOnceWithoutThinkingUnlessTheBodyAsksForAnError) {
  const auto rejection = FakeReply::json(
      400,
      fakes::anthropic_error("invalid_request_error", "messages.1.content.0: Invalid `signature` in `thinking` block"));
  const std::vector<Message> history = {Message::user().with_text("q"),
                                        Message::assistant().with_thinking("pondering", "sig").with_text("a"),
                                        Message::user().with_text("again")};
  auto has_thinking = [](const base::Json& body) {
    return body.dump().find("\"thinking\",") != std::string::npos ||
           body.dump().find("\"type\":\"thinking\"") != std::string::npos;
  };
  struct Case {
    const char* behavior;
    std::vector<FakeReply> replies;
    std::size_t requests;
    bool streams;
  };
  const std::vector<Case> cases = {
      {"drop_block", {rejection, FakeReply::sse(fakes::anthropic_text_reply("fine"))}, 2, true},
      {"off", {rejection, FakeReply::sse(fakes::anthropic_text_reply("fine"))}, 2, true},
      {"drop_block", {rejection}, 2, false},  // the resend's own rejection is returned
      {"error", {rejection, FakeReply::sse(fakes::anthropic_text_reply("fine"))}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {} replies", c.behavior, c.replies.size()));
    FakeProviderServer server;
    server.route("POST", kMessages, c.replies);
    ModelConfig config("claude-sonnet-4-5");
    config.max_tokens = 8192;
    config.request_params.emplace(
        base::Json({{"preserve_thinking_context", true}, {"prefix_mismatch_behavior", c.behavior}})
            .get_ref<const base::Json::object_t&>());
    auto stream = provider_at(server).stream(config, "", history, {}, {});
    const auto seen = server.seen();
    EXPECT_EQ(seen.size(), c.requests);
    ASSERT_EQ(stream.has_value(), c.streams) << (stream ? "" : stream.error().display());
    if (stream) {
      EXPECT_EQ(drain(std::move(*stream)).texts, (std::vector<std::string>{"fi", "ne"}));
    } else {
      EXPECT_TRUE(stream.error().text().find("signature") != std::string::npos) << stream.error().display();
    }
    EXPECT_TRUE(has_thinking(seen[0].json["messages"])) << seen[0].body;
    if (seen.size() > 1) {
      EXPECT_FALSE(has_thinking(seen[1].json["messages"])) << seen[1].body;
    }
  }
}

TEST_F(AnthropicTest, ALineLongerThanTheCapEndsTheStreamWithADecodeError) {
  server_.route("POST", kMessages,
                {FakeReply::sse(fakes::anthropic_start() +
                                "data: " + std::string(formats::BodyLines::kMaxLine + 1, 'a') + "\n\n")});
  auto stream = provider_at(server_).stream(ModelConfig("claude-sonnet-4-5"), "", hello(), {}, {});
  ASSERT_TRUE(stream);
  const auto drained = drain(std::move(*stream));
  EXPECT_TRUE(drained.error.contains("Stream decode error: line longer than 16777216 bytes")) << drained.error;
}

// The log entry of a reply whose start names what the service did to the
// input keeps that beside the usage it came with, and only then.
TEST(StreamAnthropic, LogsTheInputTransformationsJustBeforeTheUsageThatCarriesThem) {
  const base::Json transformations = base::Json::array({{{"type", "thinking_dropped"}, {"path", "/messages/1"}}});
  const std::string with_them = fakes::anthropic_event({{"type", "message_start"},
                                                        {"message",
                                                         {{"id", "msg_1"},
                                                          {"model", "claude-sonnet-4-5"},
                                                          {"input_transformations", transformations},
                                                          {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}}}});
  for (const bool transformed : {true, false}) {
    SCOPED_TRACE(transformed);
    fakes::MemoryRequestLogger logger;
    {
      net::StreamingResponse response;
      response.status = 200;
      const std::string body = (transformed ? with_them : fakes::anthropic_start()) +
                               fakes::anthropic_text_block(0, {"hi"}) + fakes::anthropic_end();
      response.body = base::Stream<base::Result<std::string>>::from_vector({base::Result<std::string>(body)});
      auto stream = stream_anthropic(std::move(response), logger.start().value());
      while (auto item = stream.next()) ASSERT_TRUE(item->has_value()) << item->error().display();
    }
    const auto entries = logger.entries();
    ASSERT_EQ(entries.size(), 1u);
    const auto& records = entries[0].records;
    ASSERT_EQ(records.size(), transformed ? 3u : 2u);
    EXPECT_EQ(base::Json::parse(records[0])["data"]["content"][0]["text"], "hi");
    if (transformed) {
      EXPECT_EQ(base::Json::parse(records[1]),
                (base::Json{{"data", {{"input_transformations", transformations}}}, {"usage", nullptr}}));
    }
    const auto last = base::Json::parse(records.back());
    EXPECT_TRUE(last["data"].is_null());
    EXPECT_EQ(last["usage"]["input_tokens"], 3);
  }
}

TEST_F(AnthropicTest, ListingReadsTheModelsEndpointAndReportsItsErrorsByKind) {
  struct Case {
    FakeReply reply;
    std::string expected;  // the ids joined by ",", or the error kind and text
  };
  auto error_body = [](const char* type) { return fakes::anthropic_error(type, "nope"); };
  const std::vector<Case> cases = {
      {FakeReply::json(200, {{"data", {{{"id", "b"}}, {{"id", "B"}}, {{"id", 3}}, {{"name", "x"}}, {{"id", "a"}}}}}),
       "B,a,b"},
      {FakeReply::json(404, {{"error", {{"message", "no models here"}}}}), "EndpointNotFound: no models here"},
      {FakeReply::text(404, "<html>gone</html>", "text/html"), "EndpointNotFound: models endpoint not found"},
      {FakeReply::json(200, base::Json::object()),
       "RequestFailed: response is not a models payload (missing 'data' array)"},
      {FakeReply::text(200, "<html>", "text/html"), "EndpointNotFound"},
      {FakeReply::json(200, error_body("overloaded_error")), "ServerError: nope"},
      {FakeReply::json(200, error_body("api_error")), "ServerError: nope"},
      {FakeReply::json(200, error_body("permission_error")), "Authentication: nope"},
      {FakeReply::json(200, error_body("rate_limit_error")), "RateLimitExceeded: nope"},
      {FakeReply::json(200, error_body("billing_error")), "CreditsExhausted: nope"},
      {FakeReply::json(200, error_body("odd")), "RequestFailed: nope"},
      {FakeReply::json(200, {{"error", {{"type", "api_error"}}}}), "ServerError: unknown error"},
  };
  auto kind_name = [](ProviderError::Kind kind) {
    switch (kind) {
      case ProviderError::Kind::EndpointNotFound: return "EndpointNotFound";
      case ProviderError::Kind::RequestFailed: return "RequestFailed";
      case ProviderError::Kind::ServerError: return "ServerError";
      case ProviderError::Kind::Authentication: return "Authentication";
      case ProviderError::Kind::RateLimitExceeded: return "RateLimitExceeded";
      case ProviderError::Kind::CreditsExhausted: return "CreditsExhausted";
      default: return "other";
    }
  };
  for (const auto& c : cases) {
    FakeProviderServer server;
    server.route("GET", kModels, {c.reply});
    auto listed = provider_at(server).fetch_supported_models({});
    std::string got;
    if (listed) got = fmt::format("{}", fmt::join(*listed, ","));
    else got = std::string(kind_name(listed.error().kind())) + ": " + listed.error().text();
    EXPECT_TRUE(got.starts_with(c.expected)) << got << " for " << c.reply.body();
    ASSERT_EQ(server.count("GET", kModels), 1u);
    EXPECT_EQ(server.seen()[0].header("x-api-key"), "k");
  }
}

TEST_F(AnthropicTest, ConfiguredModelsStandInOnlyForAMissingEndpointAndSetTheLimits) {
  std::vector<provider_types::ModelInfo> models(2);
  models[0].name = "zeta";
  models[0].context_limit = 50000;
  models[1].name = "alpha";
  auto client = [&] { return ApiClient::new_with_tls(server_.origin(), {}, std::nullopt).value(); };
  AnthropicProvider fixed = AnthropicProviderBuilder(client()).custom_models(models).dynamic_models(false).build();
  AnthropicProvider dynamic = AnthropicProviderBuilder(client()).custom_models(models).build();

  EXPECT_EQ(fixed.fetch_supported_models({}).value(), (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(server_.count("", "/"), 0u);
  server_.route("GET", kModels, {FakeReply::text(404, "not here"), FakeReply::json(500, {{"error", "down"}})});
  EXPECT_EQ(dynamic.fetch_supported_models({}).value(), (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_FALSE(dynamic.fetch_supported_models({}));

  EXPECT_EQ(fixed.get_context_limit("zeta", std::nullopt, {}), 50000u);
  EXPECT_EQ(fixed.get_context_limit("zeta", 1234, {}), 1234u);
  EXPECT_EQ(provider_at(server_).get_context_limit("no-such-model", std::nullopt, {}), 128000u);

  auto refreshed = provider_at(server_).refresh_credentials({});
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().kind(), ProviderError::Kind::Authentication);
  EXPECT_EQ(refreshed.error().text(), "credential refresh not supported");
}

TEST_F(AnthropicTest, SettingsDecideThePrefixMismatchBehaviourAndCreationErrors) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string expected;
  };
  const std::vector<Case> cases = {
      {nullptr, "drop_block"},
      {"off", "none"},
      {"Drop_Block", "drop_block"},
      {"ERROR", "error"},
      {"OFF", "invalid ANTHROPIC_PREFIX_MISMATCH_BEHAVIOR: unknown PrefixMismatchBehavior: 'off'"},
  };
  ScopedEnv key("ANTHROPIC_API_KEY", "k");
  ScopedEnv timeout("ANTHROPIC_TIMEOUT", "soon");  // not a number: the default, not an error
  for (const auto& c : cases) {
    ScopedEnv behavior("ANTHROPIC_PREFIX_MISMATCH_BEHAVIOR", c.value);
    auto made = AnthropicProviderDef::from_env({}, std::nullopt);
    std::string got;
    if (!made) {
      got = made.error().message();
    } else {
      const auto& options = static_cast<const AnthropicProvider&>(**made).format_options();
      got = options.prefix_mismatch_behavior ? std::string(anthropic::to_string(*options.prefix_mismatch_behavior))
                                             : "none";
      EXPECT_EQ(static_cast<const AnthropicProvider&>(**made).api_client().timeout(), std::chrono::seconds(600));
    }
    EXPECT_EQ(got, c.expected) << (c.value ? c.value : "<unset>");
  }
  ScopedEnv no_key("ANTHROPIC_API_KEY", nullptr);
  auto missing = AnthropicProviderDef::from_env({}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().find("ANTHROPIC_API_KEY") != std::string::npos) << missing.error().message();
}

TEST_F(AnthropicTest, ProviderFilesOnTheEngineSendTheirHeadersAndCredentials) {
  const fakes::TempDir dir("nuvex-anthropic-auth");
  const auto script = dir.path() / "token.sh";
  fakes::write_file(script, "#!/bin/sh\nprintf 'from-command'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  server_.route("POST", kMessages, {FakeReply::sse(fakes::anthropic_text_reply("hi"))});
  ScopedEnv secret("MINE_KEY", "file-key");

  struct Case {
    std::string name;
    base::Json extra;
    std::string key, version, session_header;
  };
  const std::vector<Case> cases = {
      {"mine_plain",
       {{"headers", {{"anthropic-version", "2099-01-01"}, {"x-extra", "1"}}}},
       "file-key",
       "2099-01-01",
       "agent-session-id"},
      {"mine_command",
       {{"api_key_env", ""}, {"auth", {{"command", script.string()}}}},
       "from-command",
       "2023-06-01",
       "agent-session-id"},
      {"mine_session", {{"session_id_header_override", "X-My-Session"}}, "file-key", "2023-06-01", "x-my-session"},
      {"mine_keyless",
       {{"api_key_env", "UNSET_KEY"}, {"requires_auth", false}},
       "<absent>",
       "2023-06-01",
       "agent-session-id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json extra = c.extra;
    extra["base_url"] = server_.origin();
    write_custom(c.name, extra);
    auto provider = init::create(c.name, {});
    ASSERT_TRUE(provider) << provider.error().full_message();
    auto stream = session_context::with_session_id(
        "sess-f", [&] { return (*provider)->stream(ModelConfig("m1"), "", hello(), {}, {}); });
    ASSERT_TRUE(stream) << stream.error().display();
    EXPECT_EQ(drain(std::move(*stream)).texts, (std::vector<std::string>{"h", "i"}));
    const auto request = server_.seen().back();
    EXPECT_EQ(request.path, kMessages);
    EXPECT_EQ(request.header("x-api-key"), c.key);
    EXPECT_EQ(request.header("anthropic-version"), c.version);
    EXPECT_EQ(request.header(c.session_header.c_str()), "sess-f");
  }
}

TEST_F(AnthropicTest, ProviderFilesThatCannotWorkOnTheEngineAreRefused) {
  ScopedEnv secret("MINE_KEY", "file-key");
  struct Case {
    base::Json extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"models", base::Json::array()}, {"dynamic_models", false}},
       "Provider 'mine_bad' has dynamic_models: false but no static models listed; at least one entry in `models` is "
       "required."},
      {{{"supports_streaming", false}},
       "Anthropic provider does not support non-streaming mode. All Claude models support streaming. Please remove "
       "'supports_streaming: false' from your provider configuration."},
      {{{"api_key_env", "UNSET_KEY"}}, "missing required key UNSET_KEY: "},
  };
  for (const auto& c : cases) {
    base::Json extra = c.extra;
    extra["base_url"] = server_.origin();
    write_custom("mine_bad", extra);
    auto provider = init::create("mine_bad", {});
    ASSERT_FALSE(provider) << c.error;
    EXPECT_TRUE(provider.error().message().starts_with(c.error)) << provider.error().message();
  }
}

TEST_F(AnthropicTest, BuiltInDefinitionsOnTheEngineCreateProviders) {
  ScopedEnv key("MINIMAX_API_KEY", "mm");
  auto provider = init::create("minimax", {});
  ASSERT_TRUE(provider) << provider.error().full_message();
  EXPECT_EQ((*provider)->get_name(), "minimax");
  EXPECT_EQ((*provider)->get_context_limit("MiniMax-M1", std::nullopt, {}), 1000000u);
}

}  // namespace
}  // namespace nuvex::providers
