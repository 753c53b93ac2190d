#include "core/toolshim/interpreter.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "core/toolshim/local_interpreter.hpp"
#include "core/toolshim/ollama_interpreter.hpp"
#include "core/toolshim/tools_fixture.hpp"
#include "fakes/fake_ollama.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::toolshim {
namespace {

using base::Json;
using nuvex::testing::ScopedEnv;
using provider_types::ProviderError;
using testing::tools_named;

const auto kTools = tools_named({"developer__shell"});

constexpr std::string_view kTwoSpacePrompt =
    "If there is detectable JSON-formatted tool requests, write them into valid JSON tool calls in the following "
    "format:\n"
    "{\n"
    "  \"tool_calls\": [\n"
    "    {\n"
    "      \"name\": \"tool_name\",\n"
    "      \"arguments\": {\n"
    "        \"param1\": \"value1\",\n"
    "        \"param2\": \"value2\"\n"
    "      }\n"
    "    }\n"
    "  ]\n"
    "}\n"
    "\n"
    "Otherwise, if no JSON tool requests are provided, use the no-op tool:\n"
    "{\n"
    "  \"tool_calls\": [\n"
    "    {\n"
    "    \"name\": \"noop\",\n"
    "      \"arguments\": {\n"
    "      }\n"
    "    }]\n"
    "}\n"
    "\n"
    "Request: I will run ls now.\n"
    "\n";

std::vector<std::pair<std::string, Json>> named(const ToolCalls& calls) {
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& c : calls) out.emplace_back(c.name, c.arguments.value_or(Json()));
  return out;
}

TEST(ToolshimBackend, ReadsTheEnvironment) {
  struct Case {
    const char* value;
    std::optional<ToolshimBackend> backend;  // none: the error below
  };
  const Case cases[] = {
      {nullptr, ToolshimBackend::Ollama},    {"   ", ToolshimBackend::Ollama},
      {" OLLAMA ", ToolshimBackend::Ollama}, {" LLAMA.CPP ", ToolshimBackend::Local},
      {"llama_cpp", ToolshimBackend::Local}, {"Local", ToolshimBackend::Local},
      {" LM-Studio ", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env("NUVEX_TOOLSHIM_BACKEND", c.value);
    const auto backend = get_toolshim_backend();
    if (c.backend) {
      EXPECT_EQ(backend, *c.backend) << (c.value ? c.value : "unset");
    } else {
      ASSERT_FALSE(backend);
      EXPECT_EQ(backend.error(),
                ProviderError::request_failed(
                    "Invalid NUVEX_TOOLSHIM_BACKEND value 'lm-studio'. Expected one of: ollama, local, llama.cpp"));
    }
  }
}

TEST(InterpreterRequestText, IndentsByTheInterpretersWidth) {
  EXPECT_EQ(interpreter_request_text("I will run ls now.", 2), kTwoSpacePrompt);
  const std::string four = interpreter_request_text("x", 4);
  EXPECT_NE(four.find("\n    \"tool_calls\": [\n        {\n            \"name\": \"tool_name\",\n"), std::string::npos);
  EXPECT_NE(four.find("\n        \"name\": \"noop\",\n            \"arguments\": {\n            }\n        }]\n}\n"),
            std::string::npos);
  EXPECT_TRUE(four.ends_with("}\n\nRequest: x\n\n"));
}

TEST(ProcessInterpreterResponse, ReadsCallsFromTheMessageContent) {
  auto reply = [](std::string_view content) { return Json{{"message", {{"content", content}}}}; };
  struct Case {
    Json reply;
    std::vector<std::pair<std::string, Json>> calls;
  };
  const Case cases[] = {
      {reply(R"({"tool_calls": [{"name": "noop", "arguments": {}}]})"), {{"noop", Json::object()}}},
      {reply(R"({"tool_calls": [{"name": 7, "arguments": "ls"}, {"name": "shell"}, 3,
                                 {"name": "shell", "arguments": {"command": "ls"}}]})"),
       {{"", Json::object()}, {"shell", {{"command", "ls"}}}}},
      {reply("not json"), {}},
      {reply(R"({"tool_calls": {"name": "shell"}})"), {}},
      {reply("[1]"), {}},
      {Json{{"message", {{"content", 5}}}}, {}},
      {Json{{"message", "text"}}, {}},
      {Json{{"response", "x"}}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(named(OllamaInterpreter::process_interpreter_response(c.reply)), c.calls) << c.reply.dump();
}

class OllamaInterpreterTest : public fakes::SettingsRootTest {
 protected:
  OllamaInterpreterTest() : SettingsRootTest({"OLLAMA_HOST", "NUVEX_TOOLSHIM_OLLAMA_MODEL"}) {}
};

TEST_F(OllamaInterpreterTest, NormalisesTheHost) {
  const std::pair<const char*, std::string_view> cases[] = {
      {nullptr, "http://localhost:11434/"},
      {"ollama.lan", "http://ollama.lan:11434/"},
      {"https://ollama.example.com", "https://ollama.example.com/"},
      {"ollama.lan:80", "http://ollama.lan:80/"},
      {"http://10.0.0.2:8080/base", "http://10.0.0.2:8080/base"},
  };
  for (const auto& [host, base_url] : cases) {
    ScopedEnv env("OLLAMA_HOST", host);
    const auto interpreter = OllamaInterpreter::create();
    ASSERT_TRUE(interpreter) << interpreter.error().display();
    EXPECT_EQ(interpreter->base_url(), base_url) << (host ? host : "unset");
  }
}

TEST_F(OllamaInterpreterTest, RefusesAHostThatIsNoUrl) {
  ScopedEnv env("OLLAMA_HOST", "http://exa mple:11434");
  const auto interpreter = OllamaInterpreter::create();
  ASSERT_FALSE(interpreter);
  EXPECT_EQ(interpreter.error().kind(), ProviderError::Kind::RequestFailed);
  EXPECT_TRUE(interpreter.error().text().starts_with("Invalid base URL: ")) << interpreter.error().text();
}

TEST_F(OllamaInterpreterTest, PostsOneStructuredChatRequest) {
  auto server = fakes::FakeOllama::replying(R"({"tool_calls": [{"name": "shell", "arguments": {"command": "ls"}}]})");
  ScopedEnv host("OLLAMA_HOST", (server.origin() + "/").c_str());  // no "//api/chat"
  ScopedEnv model("NUVEX_TOOLSHIM_OLLAMA_MODEL", "qwen2.5");
  const auto interpreter = OllamaInterpreter::create();
  ASSERT_TRUE(interpreter);

  base::log::Capture logs;
  const auto calls = interpreter->interpret_to_tool_calls("I will run ls now.", kTools, {});
  ASSERT_TRUE(calls) << calls.error().display();
  EXPECT_EQ(named(*calls), (std::vector<std::pair<std::string, Json>>{{"shell", {{"command", "ls"}}}}));

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/chat");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  const Json& body = seen[0].json;
  EXPECT_EQ(body["model"], "qwen2.5");
  EXPECT_EQ(body["messages"],
            (Json::array({{{"role", "system"}, {"content", ""}}, {{"role", "user"}, {"content", kTwoSpacePrompt}}})));
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["format"].dump(),
            R"({"type":"object","properties":{"tool_calls":{"type":"array","items":{"type":"object","properties":)"
            R"({"name":{"type":"string","description":"The name of the tool to call"},"arguments":{"type":"object",)"
            R"("description":"The arguments to pass to the tool"}},"required":["name","arguments"]}}},)"
            R"("required":["tool_calls"]})");
  EXPECT_EQ(body.items().begin().key(), "model");
  EXPECT_FALSE(body.contains("tools"));

  // Payload and reply carry the conversation's text: never above debug.
  bool logged_payload = false;
  for (const auto& record : logs.records()) {
    if (record.message.starts_with("Tool interpreter payload: ") ||
        record.message.starts_with("Tool interpreter response is ")) {
      logged_payload = true;
      EXPECT_EQ(record.level, base::log::Level::Debug) << record.message;
    }
  }
  EXPECT_TRUE(logged_payload);
}

TEST_F(OllamaInterpreterTest, EmptyToolListSendsNothing) {
  auto server = fakes::FakeOllama::replying("{}");
  ScopedEnv host("OLLAMA_HOST", server.origin().c_str());
  const auto calls = OllamaInterpreter::create()->interpret_to_tool_calls("run ls", {}, {});
  ASSERT_TRUE(calls);
  EXPECT_TRUE(calls->empty());
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(OllamaInterpreterTest, ReportsErrorStatusesAndUnreadableBodies) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {404, R"({"error":"model 'mistral-nemo' not found"})",
       R"(Ollama structured API returned error status 404 Not Found: {"error":"model 'mistral-nemo' not found"})"},
      {200, "<html>", "Failed to parse Ollama structured API response: "},
  };
  for (const auto& c : cases) {
    fakes::FakeOllama server(c.status, c.body);
    ScopedEnv host("OLLAMA_HOST", server.origin().c_str());
    const auto calls = OllamaInterpreter::create()->interpret_to_tool_calls("run ls", kTools, {});
    ASSERT_FALSE(calls);
    EXPECT_EQ(calls.error().kind(), ProviderError::Kind::RequestFailed);
    EXPECT_TRUE(calls.error().text().starts_with(c.text)) << calls.error().text();
  }
}

class LocalInterpreterTest : public fakes::SettingsRootTest {
 protected:
  LocalInterpreterTest() : SettingsRootTest({"NUVEX_TOOLSHIM_MODEL", "LOCAL_LLM_MODEL"}) {}
};

TEST_F(LocalInterpreterTest, TakesTheModelFromEnvironmentThenSettings) {
  {
    ScopedEnv blank("NUVEX_TOOLSHIM_MODEL", "   ");
    const auto missing = LocalInterpreter::create();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              ProviderError::request_failed(
                  "Local toolshim backend requires NUVEX_TOOLSHIM_MODEL or LOCAL_LLM_MODEL to be set"));
    ScopedEnv setting("LOCAL_LLM_MODEL", " qwen ");
    EXPECT_EQ(LocalInterpreter::create()->model(), "qwen");
  }
  ScopedEnv env("NUVEX_TOOLSHIM_MODEL", " llama3 ");
  ScopedEnv setting("LOCAL_LLM_MODEL", "qwen");
  EXPECT_EQ(LocalInterpreter::create()->model(), "llama3");
}

TEST_F(LocalInterpreterTest, FailsWithoutALocalProvider) {
  ScopedEnv env("NUVEX_TOOLSHIM_MODEL", "llama3");
  const auto interpreter = LocalInterpreter::create();
  ASSERT_TRUE(interpreter);
  EXPECT_TRUE(interpreter->interpret_to_tool_calls("run ls", {}, {})->empty());

  const auto calls = interpreter->interpret_to_tool_calls("run ls", kTools, {});
  ASSERT_FALSE(calls);
  EXPECT_EQ(calls.error().kind(), ProviderError::Kind::RequestFailed);
  EXPECT_TRUE(calls.error().text().starts_with("Failed to create local interpreter provider: "))
      << calls.error().text();
}

}  // namespace
}  // namespace nuvex::toolshim
