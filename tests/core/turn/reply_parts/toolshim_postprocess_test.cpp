#include "core/turn/reply_parts/toolshim_postprocess.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "core/toolshim/tools_fixture.hpp"
#include "fakes/fake_ollama.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::turn::reply_parts {
namespace {

using base::Json;
using conversation::Message;
using nuvex::testing::ScopedEnv;
using toolshim::testing::tools_named;

const auto kTools = tools_named({"developer__shell", "todo__write"});

std::vector<std::string> texts(const Message& m) {
  std::vector<std::string> out;
  for (const auto& block : m.content)
    if (const auto* t = block.as<mcp::TextContent>()) out.push_back(t->text);
  return out;
}

std::vector<std::string> requested_tools(const Message& m) {
  std::vector<std::string> out;
  for (const auto& block : m.content)
    if (const auto* r = block.as<conversation::ToolRequest>()) out.push_back(r->tool_call->name);
  return out;
}

std::vector<std::string> warnings(const base::log::Capture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.level == base::log::Level::Warn) out.push_back(r.message);
  return out;
}

mcp::CallToolRequestParams shell_call() {
  mcp::CallToolRequestParams call;
  call.name = "developer__shell";
  return call;
}

class ToolshimPostprocessTest : public fakes::SettingsRootTest {
 protected:
  ToolshimPostprocessTest()
      : SettingsRootTest({"OLLAMA_HOST", "NUVEX_TOOLSHIM_BACKEND", "NUVEX_TOOLSHIM_MODEL", "LOCAL_LLM_MODEL",
                          "NUVEX_TOOLSHIM_OLLAMA_MODEL"}) {}

  // Points OLLAMA_HOST at the server for the rest of the test.
  void use(const fakes::FakeOllama& server) { host_.emplace("OLLAMA_HOST", server.origin().c_str()); }

  std::optional<ScopedEnv> host_;
};

TEST_F(ToolshimPostprocessTest, RecognisedCallsNeverReachTheInterpreter) {
  auto server = fakes::FakeOllama::replying(R"({"tool_calls": []})");
  use(server);
  const Message markup = Message::assistant().with_text(
      R"(Checking.<|tool_calls_section_begin|><|tool_call_begin|>shell<|tool_call_argument_begin|>{"command": "ls"}<|tool_call_end|><|tool_calls_section_end|>)");
  const Message from_markup = toolshim_postprocess(markup, kTools, {});
  EXPECT_EQ(texts(from_markup), std::vector<std::string>{"Checking."});
  EXPECT_EQ(requested_tools(from_markup), std::vector<std::string>{"developer__shell"});

  const Message written = Message::assistant()
                              .with_text("I'll write the list.")
                              .with_text(R"({"name": "todo.write", "arguments": {"items": []}})");
  const Message from_json = toolshim_postprocess(written, kTools, {});
  EXPECT_EQ(texts(from_json), std::vector<std::string>{"I'll write the list."});
  EXPECT_EQ(requested_tools(from_json), std::vector<std::string>{"todo__write"});

  // An unconvertible execute call cancels every call of the text.
  const Message execute = Message::assistant().with_text(
      R"(<|tool_call_begin|>shell<|tool_call_argument_begin|>{"command": "ls"}<|tool_call_end|>)"
      R"j(<|tool_call_begin|>execute<|tool_call_argument_begin|>{"code": "run()"}<|tool_call_end|>)j");
  EXPECT_TRUE(requested_tools(toolshim_postprocess(execute, kTools, {})).empty());
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(ToolshimPostprocessTest, ProseGoesToTheInterpreter) {
  auto server = fakes::FakeOllama::replying(R"({"tool_calls": [{"name": "noop", "arguments": {}}]})");
  use(server);
  const Message prose = Message::assistant().with_id("msg_p").with_text("Nothing to run.");
  EXPECT_EQ(toolshim_postprocess(prose, kTools, {}), prose);
  EXPECT_EQ(server.seen().size(), 1u);

  // An answer with a request of its own is never interpreted.
  const Message native = Message::assistant().with_text("Running.").with_tool_request("t1", shell_call());
  EXPECT_EQ(toolshim_postprocess(native, kTools, {}), native);
  EXPECT_EQ(server.seen().size(), 1u);

  // Nothing to look at.
  EXPECT_EQ(toolshim_postprocess(Message::assistant().with_text("  "), kTools, {}).content.size(), 1u);
  EXPECT_EQ(toolshim_postprocess(prose, {}, {}), prose);
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(ToolshimPostprocessTest, InterpreterCallsAreAddedAndTheirTextCleaned) {
  auto server = fakes::FakeOllama::replying(
      R"({"tool_calls": [{"name": "developer__shell", "arguments": {"command": "ls"}}, {"name": "noop", "arguments": {}}]})");
  use(server);
  const Message answer = Message::assistant().with_text("Using tool: shell with ls").with_text("Let me look.");
  const Message out = toolshim_postprocess(answer, kTools, {});
  EXPECT_EQ(texts(out), std::vector<std::string>{"Let me look."});
  EXPECT_EQ(requested_tools(out), std::vector<std::string>{"developer__shell"});
}

TEST_F(ToolshimPostprocessTest, DownServerWarnsAndSanitises) {
  int port = 0;
  {
    fakes::LoopbackServer gone([](httplib::Server&, const base::CancellationToken&) {});
    port = gone.port();
  }
  host_.emplace("OLLAMA_HOST", fmt::format("127.0.0.1:{}", port).c_str());
  const Message answer = Message::assistant()
                             .with_id("msg_down")
                             .with_text("I would run it <|tool_call_begin|>")
                             .with_text("Using tool: something");
  base::log::Capture logs;
  const Message out = toolshim_postprocess(answer, kTools, {});
  EXPECT_EQ(out.id, answer.id);
  EXPECT_EQ(texts(out), std::vector<std::string>{"I would run it"});
  EXPECT_TRUE(requested_tools(out).empty());
  const auto warned = warnings(logs);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].starts_with("Toolshim augmentation failed, skipping tool augmentation: ")) << warned[0];
  EXPECT_NE(warned[0].find("onnect"), std::string::npos) << warned[0];
}

TEST_F(ToolshimPostprocessTest, UnbuildableInterpreterWarnsEvenWithoutTools) {
  ScopedEnv backend("NUVEX_TOOLSHIM_BACKEND", "local");
  const Message answer = Message::assistant().with_text("<|tool_calls_section_begin|>x").with_text("kept");
  base::log::Capture logs;
  EXPECT_EQ(texts(toolshim_postprocess(answer, {}, {})), std::vector<std::string>{"kept"});
  EXPECT_EQ(warnings(logs),
            std::vector<std::string>{
                "Toolshim augmentation failed, skipping tool augmentation: Request failed: Local toolshim "
                "backend requires NUVEX_TOOLSHIM_MODEL or LOCAL_LLM_MODEL to be set"});
}

}  // namespace
}  // namespace nuvex::turn::reply_parts
