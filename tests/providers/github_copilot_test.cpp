#include "providers/github_copilot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/private_file.hpp"
#include "fakes/copilot_routes.hpp"
#include "fakes/device_code_server.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "platform/browser.hpp"
#include "providers/init/create.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {
namespace {

using base::Json;
using conversation::Message;
using fakes::CopilotRoutes;
using fakes::FakeProviderServer;
using fakes::FakeReply;
using provider_types::ModelConfig;
using provider_types::ProviderError;
using testing::ScopedEnv;
namespace gc = github_copilot;
namespace fs = std::filesystem;

std::vector<Message> hello() { return {Message::user().with_text("hi")}; }

std::string drain(provider_types::MessageStream stream) {
  std::string text;
  while (auto item = stream.next()) {
    if (!*item) return "error: " + item->error().display();
    if ((*item)->first) text += (*item)->first->as_concat_text();
  }
  return text;
}

TEST(CopilotUrls, HostsAndTokenUrlsBecomeTheThreeAddresses) {
  struct Case {
    const char* host;
    std::optional<std::string> token_url;
    const char* device, *access, *exchange;  // device empty: refused with `exchange` as the message
  };
  const Case cases[] = {
      {"github.com", "https://ignored.example/t", "https://github.com/login/device/code",
       "https://github.com/login/oauth/access_token", "https://api.github.com/copilot_internal/v2/token"},
      {"ghe.example.com", std::nullopt, "https://ghe.example.com/login/device/code",
       "https://ghe.example.com/login/oauth/access_token", "https://api.ghe.example.com/copilot_internal/v2/token"},
      {"ghe.example.com", "https://tokens.example.com/x//", "https://ghe.example.com/login/device/code",
       "https://ghe.example.com/login/oauth/access_token", "https://tokens.example.com/x"},
      {"http://127.0.0.1:8080", std::nullopt, "http://127.0.0.1:8080/login/device/code",
       "http://127.0.0.1:8080/login/oauth/access_token", "http://127.0.0.1:8080/copilot_internal/v2/token"},
      {"http://localhost:9", "http://[::1]:7/tok", "http://localhost:9/login/device/code",
       "http://localhost:9/login/oauth/access_token", "http://[::1]:7/tok"},
      {"10.0.0.5:8443", std::nullopt, "https://10.0.0.5:8443/login/device/code",
       "https://10.0.0.5:8443/login/oauth/access_token", "https://10.0.0.5:8443/copilot_internal/v2/token"},
      {"http://ghe.example.com", std::nullopt, "", "", "GitHub Copilot host must use HTTPS unless it targets loopback"},
      {"http://127.0.0.1.example.com", std::nullopt, "", "",
       "GitHub Copilot host must use HTTPS unless it targets loopback"},
      {"ftp://ghe.example.com", std::nullopt, "", "", "GitHub Copilot host must use HTTPS unless it targets loopback"},
      {"ghe.example.com", "http://tokens.example.com/t", "", "",
       "GitHub Copilot token URL must use HTTPS unless it targets loopback"},
      {"ghe.example.com", "not a url", "", "", "GitHub Copilot token URL must use HTTPS unless it targets loopback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto urls = gc::GithubCopilotUrls::create(c.host, c.token_url);
    if (!*c.device) {
      ASSERT_FALSE(urls);
      EXPECT_EQ(urls.error().message(), c.exchange);
      continue;
    }
    ASSERT_TRUE(urls) << urls.error().message();
    EXPECT_EQ(urls->device_code_url, c.device);
    EXPECT_EQ(urls->access_token_url, c.access);
    EXPECT_EQ(urls->copilot_token_url, c.exchange);
  }
}

class CopilotTest : public fakes::SettingsRootTest {
 protected:
  CopilotTest()
      : SettingsRootTest({"GITHUB_COPILOT_TOKEN", "GITHUB_COPILOT_HOST", "GITHUB_COPILOT_CLIENT_ID",
                          "GITHUB_COPILOT_TOKEN_URL", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "DISPLAY",
                          "WAYLAND_DISPLAY"}) {}

  std::shared_ptr<GithubCopilotProvider> created() {
    auto made = GithubCopilotProvider::from_env({}, std::nullopt);
    EXPECT_TRUE(made) << made.error().full_message();
    return made ? std::static_pointer_cast<GithubCopilotProvider>(*made) : nullptr;
  }
  fs::path cache_file() const { return gc::DiskCache(gc::normalize_host(server_.origin())).path(); }

  FakeProviderServer server_;
  ScopedEnv host_{"GITHUB_COPILOT_HOST", server_.origin().c_str()};
  ScopedEnv github_token_{"GITHUB_COPILOT_TOKEN", "gho_github"};
};

TEST_F(CopilotTest, CachePathsFollowTheHost) {
  EXPECT_EQ(gc::token_cache_path("https://github.com//"), config_file("githubcopilot/info.json"));
  EXPECT_EQ(gc::token_cache_path("https://ghe.example.com:8443/"),
            config_file("githubcopilot/ghe.example.com.8443/info.json"));
  EXPECT_EQ(gc::token_cache_path("http://127.0.0.1:8080"), config_file("githubcopilot/http...127.0.0.1.8080/info.json"));
}

TEST(CopilotEndpoint, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    const char* url;
    std::optional<bool> https;  // none: refused with `message`
    const char* message;
  };
  const Case cases[] = {
      {"https://api.example.com", true, ""},
      {"https://10.1.2.3:9/x", true, ""},
      {"http://127.0.0.1:4000", false, ""},
      {"http://LOCALHOST/", false, ""},
      {"http://[::1]:9", false, ""},
      {"http://api.example.com", std::nullopt, "GitHub Copilot API endpoint must use HTTPS unless it targets loopback"},
      {"ftp://127.0.0.1", std::nullopt, "GitHub Copilot API endpoint must use HTTPS unless it targets loopback"},
      {"not a url", std::nullopt, "Invalid GitHub Copilot API endpoint"},
  };
  for (const auto& c : cases) {
    auto got = gc::validate_copilot_api_endpoint(c.url);
    if (c.https) {
      ASSERT_TRUE(got) << c.url;
      EXPECT_EQ(*got, *c.https) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().text(), c.message) << c.url;
    }
  }
}

TEST(CopilotRecords, TheExchangeReplyKeepsItsOtherMembersAfterTheNamedOnes) {
  auto info = gc::read_token_info(
      R"({"sku":"pro","token":"t","endpoints":{"proxy":"p","api":"https://a"},"refresh_in":10,"expires_at":99,"x":[1]})");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(base::to_compact(gc::to_json(*info)),
            R"({"token":"t","expires_at":99,"refresh_in":10,"endpoints":{"api":"https://a","proxy":"p"},"sku":"pro","x":[1]})");
  for (const char* bad : {R"({"token":"t","expires_at":1,"endpoints":{"api":"a"}})",
                          R"({"token":"t","expires_at":1,"refresh_in":"soon","endpoints":{"api":"a"}})",
                          R"({"token":"t","expires_at":1,"refresh_in":1,"endpoints":{}})", "[]", "<html>"})
    EXPECT_FALSE(gc::read_token_info(bad)) << bad;

  struct StateCase {
    const char* text;
    const char* error;
  };
  const StateCase states[] = {
      {R"({"info":{}})", "missing field `expires_at`"},
      {R"({"expires_at":"2030-01-01T00:00:00Z"})", "missing field `info`"},
      {R"({"expires_at":5,"info":{}})", "invalid type: integer `5`, expected an RFC 3339 date and time"},
      {"[1]", "invalid type: sequence, expected struct CopilotState"},
  };
  for (const auto& c : states) {
    auto read = gc::read_state(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message(), c.error) << c.text;
  }
  const gc::CopilotState state = gc::state_from_reply(*info, std::chrono::system_clock::time_point{} +
                                                                  std::chrono::seconds(1893456000));
  EXPECT_EQ(base::to_compact(gc::to_json(state)).substr(0, 40), R"({"expires_at":"2030-01-01T00:00:10Z","in)");
  auto again = gc::read_state(base::to_compact(gc::to_json(state)));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->expires_at, state.expires_at);
  EXPECT_EQ(gc::to_json(again->info), gc::to_json(state.info));

  // A day at most, and never in the past.
  const auto now = std::chrono::system_clock::now();
  info->refresh_in = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(gc::state_from_reply(*info, now).expires_at, now + std::chrono::seconds(86400));
  info->refresh_in = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(gc::state_from_reply(*info, now).expires_at, now);
}

TEST_F(CopilotTest, ATurnExchangesOnceCachesTheTokenAndSendsTheEditorHeaders) {
  CopilotRoutes::install(server_);
  auto provider = created();
  ASSERT_TRUE(provider);
  auto stream = provider->stream(ModelConfig("gpt-4.1"), "be brief", hello(), {}, {});
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_EQ(drain(std::move(*stream)), "Hello");

  auto exchanges = server_.seen("GET", CopilotRoutes::kExchange);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].header("authorization"), "bearer gho_github");
  EXPECT_EQ(exchanges[0].header("editor-version"), "vscode/1.85.1");
  EXPECT_EQ(exchanges[0].header("editor-plugin-version"), "copilot/1.155.0");
  EXPECT_EQ(exchanges[0].header("user-agent"), "GithubCopilot/1.155.0");
  auto chats = server_.seen("POST", "/api/chat/completions");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].header("Authorization"), "Bearer cop-1");
  EXPECT_EQ(chats[0].header("X-Initiator"), "user");
  EXPECT_EQ(chats[0].header("Copilot-Vision-Request"), "<absent>");
  EXPECT_EQ(chats[0].header("editor-version"), "vscode/1.85.1");
  EXPECT_EQ(chats[0].json["stream"], true);

  // The cache file: private, compact, the state's two keys.
  const auto file = cache_file();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = base::read_file(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find('\n'), std::string::npos);
  Json stored = Json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : stored.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"expires_at", "info"}));
  EXPECT_EQ(stored["info"]["sku"], "free_limited_copilot");

  // A new process reads the file and exchanges nothing.
  auto again = created()->stream(ModelConfig("gpt-4.1"), "", hello(), {}, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(drain(std::move(*again)), "Hello");
  EXPECT_EQ(server_.count("GET", CopilotRoutes::kExchange), 1u);
}

TEST_F(CopilotTest, ARejectedTokenIsExchangedOnceMoreAndTheRequestRepeatedOnce) {
  CopilotRoutes::install(server_, {200, 200});
  server_.route("POST", "/api/chat/completions",
                {FakeReply::json(401, {{"error", {{"message", "token expired"}}}}),
                 FakeReply::sse(fakes::chat_event("ok") + fakes::kChatEnd)});
  auto provider = created();
  auto stream = provider->stream(ModelConfig("gpt-4o"), "", hello(), {}, {});
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_EQ(drain(std::move(*stream)), "ok");
  EXPECT_EQ(server_.count("GET", CopilotRoutes::kExchange), 2u);
  auto chats = server_.seen("POST", "/api/chat/completions");
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].header("Authorization"), "Bearer cop-1");
  EXPECT_EQ(chats[1].header("Authorization"), "Bearer cop-2");

  // Refused twice: the second answer is the caller's to map.
  server_.route("POST", "/api/chat/completions", {FakeReply::json(403, {{"error", {{"message", "no seat"}}}})});
  auto refused = created()->stream(ModelConfig("gpt-4o"), "", hello(), {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProviderError::Kind::Authentication);
}

TEST_F(CopilotTest, ExchangeFailuresAreRetriedUnlessRefused) {
  struct Case {
    std::vector<int> statuses;
    std::size_t exchanges;
    const char* error;  // empty: a token
  };
  const Case cases[] = {
      {{500, 502, 200}, 3, ""},
      {{500}, 3, "Request failed: HTTP status error (status: 500 Internal Server Error"},
      {{403}, 1, "Authentication error: GitHub Copilot token request failed (403 Forbidden)"},
      {{401}, 1, "Authentication error: GitHub Copilot token request failed (401 Unauthorized)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statuses.front());
    FakeProviderServer server;
    CopilotRoutes::install(server, c.statuses);
    ScopedEnv host("GITHUB_COPILOT_HOST", server.origin().c_str());
    auto got = created()->credentials().get_api_info({});
    EXPECT_EQ(server.count("GET", CopilotRoutes::kExchange), c.exchanges);
    if (!*c.error) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->first, "cop-3");
      EXPECT_EQ(got->second, server.url("/api"));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().display().starts_with(c.error)) << got.error().display();
    }
  }
}

TEST_F(CopilotTest, WhatTheExchangeNeedsAndWhatItMustNotBe) {
  {
    ScopedEnv no_token("GITHUB_COPILOT_TOKEN", nullptr);
    auto got = created()->credentials().get_api_info({});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ProviderError::Kind::NotConfigured);
    EXPECT_EQ(server_.count("GET", CopilotRoutes::kExchange), 0u);
  }
  // An API address in the clear to another machine is refused, and nothing is cached.
  server_.route("GET", CopilotRoutes::kExchange,
                {FakeReply::json(200, CopilotRoutes::exchange_reply("http://api.example.com", "cop-x"))});
  auto got = created()->credentials().get_api_info({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "GitHub Copilot API endpoint must use HTTPS unless it targets loopback");
  EXPECT_FALSE(fs::exists(cache_file()));

  // A plain-http host elsewhere fails creation before any token is sent.
  ScopedEnv remote("GITHUB_COPILOT_HOST", "http://ghe.example.com");
  auto made = GithubCopilotProvider::from_env({}, std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "GitHub Copilot host must use HTTPS unless it targets loopback");
}

TEST_F(CopilotTest, NeitherTokenReachesTheLogEvenAtTrace) {
  CopilotRoutes::install(server_);
  base::log::Capture capture;
  auto stream = created()->stream(ModelConfig("gpt-4.1"), "", hello(), {}, {});
  ASSERT_TRUE(stream);
  drain(std::move(*stream));
  ASSERT_FALSE(capture.records().empty());  // the attempt was noted
  for (const auto& record : capture.records()) {
    std::string all = record.message;
    for (const auto& [k, v] : record.fields) all += " " + k + "=" + v;
    EXPECT_EQ(all.find("gho_github"), std::string::npos) << all;
    EXPECT_EQ(all.find("cop-1"), std::string::npos) << all;
  }
}

TEST_F(CopilotTest, TheGithubTokenNeverFollowsARedirectToAnotherOrigin) {
  FakeProviderServer elsewhere;
  CopilotRoutes::install(elsewhere);
  server_.route("GET", CopilotRoutes::kExchange,
                {FakeReply::text(302, "").header("Location", elsewhere.url(CopilotRoutes::kExchange))});
  (void)created()->credentials().get_api_info({});
  auto followed = elsewhere.seen("GET", CopilotRoutes::kExchange);
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].header("authorization"), "<absent>");
  EXPECT_EQ(followed[0].header("editor-version"), "vscode/1.85.1");
}

TEST_F(CopilotTest, InvalidatingKeepsANewerTokenAndForgetsTheRejectedOne) {
  CopilotRoutes::install(server_, {200, 200});
  auto first = created();
  ASSERT_TRUE(first->credentials().get_api_info({}));  // cop-1, on disk
  auto second = created();
  ASSERT_TRUE(second->credentials().get_api_info({}));  // cop-1, from disk
  ASSERT_TRUE(second->credentials().invalidate_token("cop-1"));
  EXPECT_FALSE(fs::exists(cache_file()));
  auto renewed = second->credentials().get_api_info({});
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->first, "cop-2");
  // The first instance still holds cop-1; told it was rejected, it adopts the
  // newer token the disk holds and leaves the file.
  ASSERT_TRUE(first->credentials().invalidate_token("cop-1"));
  EXPECT_TRUE(fs::exists(cache_file()));
  EXPECT_EQ(first->credentials().get_api_info({})->first, "cop-2");
  // A token no longer current changes nothing.
  ASSERT_TRUE(first->credentials().invalidate_token("cop-old"));
  EXPECT_EQ(server_.count("GET", CopilotRoutes::kExchange), 2u);

  // A corrupt file is no cache, and the next exchange replaces it.
  ASSERT_TRUE(base::write_private_file(cache_file(), "{not json"));
  CopilotRoutes::install(server_, {200});
  EXPECT_EQ(created()->credentials().get_api_info({})->first, "cop-1");
  EXPECT_TRUE(gc::read_state(*base::read_file(cache_file())));
}

TEST_F(CopilotTest, TheModelPicksTheRouteAndTheConversationTheFlags) {
  CopilotRoutes::install(server_);
  // Two choices, the tool call in the second.
  server_.route(
      "POST", "/api/chat/completions",
      {FakeReply::json(200, {{"model", "claude-sonnet-4.5"},
                             {"choices",
                              {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "thinking aloud"}}}},
                               {{"index", 1},
                                {"message",
                                 {{"role", "assistant"},
                                  {"content", nullptr},
                                  {"tool_calls",
                                   {{{"id", "call_1"},
                                     {"type", "function"},
                                     {"function", {{"name", "shell"}, {"arguments", "{\"command\":\"ls\"}"}}}}}}}}}}}})});
  auto provider = created();

  auto responses = provider->stream(ModelConfig("gpt-5-mini"), "", hello(), {}, {});
  ASSERT_TRUE(responses) << responses.error().display();
  EXPECT_EQ(drain(std::move(*responses)), "Hello");
  auto sent = server_.seen("POST", "/api/responses");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json["stream"], true);

  auto single = provider->stream(ModelConfig("claude-sonnet-4.5"), "", hello(), {}, {});
  ASSERT_TRUE(single) << single.error().display();
  auto item = single->next();
  ASSERT_TRUE(item && *item && (*item)->first);
  EXPECT_TRUE((*item)->first->is_tool_call());
  auto chats = server_.seen("POST", "/api/chat/completions");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_FALSE(chats[0].json.contains("stream") && chats[0].json["stream"] == true) << chats[0].body;

  // The agent's own calls, and turns that answer a tool, are the agent's.
  mcp::CallToolResult with_image;
  with_image.content.push_back(mcp::ImageContent{.data = "aGk=", .mime_type = "image/png", .meta = {}, .annotations = {}});
  const std::vector<Message> tool_turn = {
      Message::user().with_text("look"),
      Message::assistant().with_tool_request("call_1", conversation::ToolCall{}),
      Message::user().with_tool_response("call_1", with_image)};
  server_.route("POST", "/api/chat/completions", {FakeReply::sse(fakes::chat_event("x") + fakes::kChatEnd)});
  auto answered = provider->stream(ModelConfig("gpt-4.1"), "", tool_turn, {}, {});
  ASSERT_TRUE(answered);
  drain(std::move(*answered));
  ASSERT_TRUE(provider->complete(ModelConfig("gpt-4.1"), "", hello(), {}, {}));
  chats = server_.seen("POST", "/api/chat/completions");
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_EQ(chats[1].header("X-Initiator"), "agent");
  EXPECT_EQ(chats[1].header("Copilot-Vision-Request"), "true");
  EXPECT_EQ(chats[2].header("X-Initiator"), "agent");
  EXPECT_EQ(chats[2].header("Copilot-Vision-Request"), "<absent>");
}

TEST(CopilotRoutes, ModelNamesPickTheRoute) {
  using gc::Route;
  const std::pair<const char*, Route> cases[] = {
      {"gpt-5-mini", Route::Responses},         {"gpt-5.2-codex", Route::Responses},
      {"o3", Route::Responses},                 {"gpt-4.1", Route::StreamedChat},
      {"gpt-4.1-mini", Route::StreamedChat},    {"gpt-4o", Route::StreamedChat},
      {"gemini-2.5-pro", Route::StreamedChat},  {"grok-code-fast-1", Route::StreamedChat},
      {"gpt-4", Route::SingleChat},             {"claude-sonnet-4.5", Route::SingleChat},
  };
  for (const auto& [name, route] : cases) EXPECT_EQ(gc::route_for(name), route) << name;
}

TEST(CopilotFlags, TheLastMessageAndImagesDecide) {
  mcp::CallToolResult image_result;
  image_result.content.push_back(mcp::ImageContent{.data = "aGk=", .mime_type = "image/png", .meta = {}, .annotations = {}});
  struct Case {
    const char* what;
    std::vector<Message> messages;
    bool user, vision;
  };
  const std::vector<Case> cases = {
      {"empty", {}, true, false},
      {"text", hello(), true, false},
      {"tool result last",
       {Message::user().with_text("hi"), Message::user().with_tool_response("c", mcp::CallToolResult{})}, false, false},
      {"image typed", {Message::user().with_image("aGk=", "image/png")}, true, true},
      {"image in a tool result", {Message::user().with_tool_response("c", image_result), Message::user().with_text("go")},
       true, true},
      {"failed tool result",
       {Message::user().with_tool_response("c", std::unexpected(mcp::ErrorData{.code = 1, .message = "x", .data = {}}))}, false,
       false},
  };
  for (const auto& c : cases) {
    auto flags = gc::request_flags(c.messages);
    EXPECT_EQ(flags.user_initiated, c.user) << c.what;
    EXPECT_EQ(flags.vision, c.vision) << c.what;
  }
  base::TaskLocal<bool>::Scope agent(gc::IS_AGENT_CALL, true);
  EXPECT_FALSE(gc::request_flags(hello()).user_initiated);
}

TEST(CopilotReplies, PromoteTheToolCallChoiceAndReadModelLists) {
  const Json text = {{"message", {{"content", "a"}}}};
  const Json call1 = {{"message", {{"tool_calls", {{{"id", "1"}}}}}}};
  const Json call2 = {{"message", {{"tool_calls", {{{"id", "2"}}}}}}};
  const Json empty_calls = {{"message", {{"tool_calls", Json::array()}}}};
  struct Case {
    Json in, out;
  };
  const Case cases[] = {
      {{{"choices", {text, call1, call2}}}, {{"choices", {call1, text, call2}}}},
      {{{"choices", {call1, text}}}, {{"choices", {call1, text}}}},
      {{{"choices", {text, empty_calls}}}, {{"choices", {text, empty_calls}}}},
      {{{"choices", "nope"}}, {{"choices", "nope"}}},
      {{{"id", 1}}, {{"id", 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(gc::promote_tool_choice(c.in), c.out) << c.in.dump();

  EXPECT_EQ(*gc::model_names({{"data", {{{"id", "b"}}, "a", 3, nullptr, {{"name", "x"}}, {{"id", "a"}}}}}),
            (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_TRUE(gc::model_names({{"data", Json::array()}})->empty());
  auto missing = gc::model_names({{"models", Json::array()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Missing 'data' array in GitHub Copilot models response");
}

TEST_F(CopilotTest, TheModelListSendsTheIntegrationHeaderNotTheEditorOnes) {
  CopilotRoutes::install(server_);
  auto names = created()->fetch_supported_models({});
  ASSERT_TRUE(names) << names.error().display();
  EXPECT_EQ(*names, (std::vector<std::string>{"claude-sonnet-4.5", "gpt-4.1"}));
  auto seen = server_.seen("GET", "/api/models");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Copilot-Integration-Id"), "vscode-chat");
  EXPECT_EQ(seen[0].header("editor-version"), "<absent>");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer cop-1");
}

class CopilotSignInTest : public fakes::SettingsRootTest {
 protected:
  CopilotSignInTest()
      : SettingsRootTest({"GITHUB_COPILOT_TOKEN", "GITHUB_COPILOT_HOST", "GITHUB_COPILOT_CLIENT_ID",
                          "GITHUB_COPILOT_TOKEN_URL", "DISPLAY", "WAYLAND_DISPLAY"}) {
    platform::set_browser_opener([](std::string_view) -> base::Result<void> { return {}; });
  }
  ~CopilotSignInTest() override { platform::set_browser_opener({}); }
};

TEST_F(CopilotSignInTest, AFreshSignInStoresTheGithubTokenAndAFailedOneSaysWhy) {
  struct Case {
    std::vector<fakes::PollAnswer> polls;
    const char* error;  // empty: signed in
  };
  const Case cases[] = {
      {{fakes::PollAnswer::Pending, fakes::PollAnswer::Token}, ""},
      {{fakes::PollAnswer::AccessDenied}, "Authentication error: OAuth flow failed: authorization failed: access_denied"},
      {{fakes::PollAnswer::BadGateway},
       "Authentication error: OAuth flow failed: token poll HTTP 502 Bad Gateway: " },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fakes::DeviceCodeScript script;
    script.polls = c.polls;
    fakes::DeviceCodeServer server(script);
    ScopedEnv host("GITHUB_COPILOT_HOST", server.origin().c_str());
    ScopedEnv client("GITHUB_COPILOT_CLIENT_ID", "Iv1.test");
    auto provider = GithubCopilotProvider::from_env({}, std::nullopt);
    ASSERT_TRUE(provider);
    ::testing::internal::CaptureStderr();
    auto done = (*provider)->configure_oauth({});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Please visit " + server.url("/device") + " and enter code WDJB-MJHT\n");
    auto device = server.device_requests();
    ASSERT_EQ(device.size(), 1u);
    EXPECT_EQ(device[0].body, R"({"client_id":"Iv1.test","scope":"read:user"})");
    EXPECT_EQ(device[0].header("editor-plugin-version"), "copilot/1.155.0");
    EXPECT_EQ(device[0].header("accept"), "application/json");
    auto stored = config::Config::global().get_secret<std::string>("GITHUB_COPILOT_TOKEN");
    if (!*c.error) {
      ASSERT_TRUE(done) << done.error().display();
      ASSERT_TRUE(stored);
      EXPECT_EQ(*stored, "gho_device_token");
      ASSERT_TRUE(config::Config::global().delete_secret("GITHUB_COPILOT_TOKEN"));
    } else {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().display().starts_with(c.error)) << done.error().display();
      EXPECT_FALSE(stored);
    }
  }
}

// What the code host sends is shown as its text: a code with terminal
// controls reaches standard error without them, and a page the sign-in rule
// refuses is reported as that rule with its address.
TEST_F(CopilotSignInTest, TheHostsCodeIsShownCleanedAndARefusedPageIsNamed) {
  ScopedEnv client("GITHUB_COPILOT_CLIENT_ID", "Iv1.test");
  {
    fakes::DeviceCodeScript script;
    script.device_answer["user_code"] = "AB\x1b]0;PWNTITLE\a\x1b[2JCD";
    script.polls = {fakes::PollAnswer::Token};
    fakes::DeviceCodeServer server(script);
    ScopedEnv host("GITHUB_COPILOT_HOST", server.origin().c_str());
    auto provider = GithubCopilotProvider::from_env({}, std::nullopt);
    ASSERT_TRUE(provider);
    ::testing::internal::CaptureStderr();
    auto done = (*provider)->configure_oauth({});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Please visit " + server.url("/device") + " and enter code ABCD\n");
    ASSERT_TRUE(done) << done.error().display();
  }
  fakes::DeviceCodeScript script;
  script.device_answer["verification_uri"] = "file:///etc/passwd";
  fakes::DeviceCodeServer server(script);
  ScopedEnv host("GITHUB_COPILOT_HOST", server.origin().c_str());
  ASSERT_TRUE(config::Config::global().delete_secret("GITHUB_COPILOT_TOKEN"));
  auto provider = GithubCopilotProvider::from_env({}, std::nullopt);
  ASSERT_TRUE(provider);
  ::testing::internal::CaptureStderr();
  auto done = (*provider)->configure_oauth({});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(),
            "Authentication error: OAuth flow failed: verification_uri \"file:///etc/passwd\" must use HTTPS unless it "
            "targets loopback");
}

TEST_F(CopilotSignInTest, AGithubTokenTheExchangeStillTakesNeedsNoSignIn) {
  FakeProviderServer server;
  CopilotRoutes::install(server);
  ScopedEnv host("GITHUB_COPILOT_HOST", server.origin().c_str());
  ScopedEnv token("GITHUB_COPILOT_TOKEN", "gho_still_good");
  auto provider = GithubCopilotProvider::from_env({}, std::nullopt);
  ASSERT_TRUE(provider);
  ASSERT_TRUE((*provider)->configure_oauth({}));
  EXPECT_EQ(server.count("GET", CopilotRoutes::kExchange), 1u);
  EXPECT_EQ(server.count("POST", "/login/device/code"), 0u);
}

}  // namespace
}  // namespace nuvex::providers
