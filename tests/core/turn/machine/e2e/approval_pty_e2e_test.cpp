// Approve mode at a terminal with NUVEX_STATE_MACHINE=1: the person's answer
// to each question decides the call, and the machine's turn goes on from it.

#include <gtest/gtest.h>

#include "cli/session/e2e/session_pty.hpp"
#include "fakes/fake_mcp_script.hpp"

namespace nuvex::turn::machine {
namespace {

using cli::testing::TerminalSession;
using fakes::OpenAiReply;

constexpr std::string_view kQuestion = "Nuvex would like to call the above tool, do you allow?";
constexpr std::string_view kDown = "\x1b[B";
constexpr std::string_view kRequest = "Tool approval request";

std::string tool_answer(const fakes::SeenRequest& call, std::string_view id) {
  for (const auto& message : call.json["messages"])
    if (message.value("role", "") == "tool" && message.value("tool_call_id", "") == id)
      return message["content"].dump();
  return {};
}

TEST(MachineApprovalOnATerminal, AllowDenyAndAlwaysAllow) {
  struct Case {
    std::string name;
    int downs;  // arrow presses before Enter
    std::string heard;
    std::size_t tool_runs;
    // Questions in all, over two turns that each call the tool once.
    std::size_t asked;
  };
  const std::vector<Case> cases = {
      {"allow", 0, "hi", 2, 2},
      {"always allow", 1, "hi", 2, 1},
      {"deny", 2, "The user has declined to run this tool", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeMcpScript mcp(base::Json::parse(R"({"tools": [{"name": "echo", "description": "Echoes",
        "inputSchema": {"type": "object", "properties": {"message": {"type": "string"}}}}]})"));
    TerminalSession s(
        {OpenAiReply::tool_call("call_1", "env__echo", R"({"message":"hi"})"), OpenAiReply::text("first done"),
         OpenAiReply::tool_call("call_2", "env__echo", R"({"message":"again"})"), OpenAiReply::text("second done")});
    std::string extension = "env";
    for (const auto& [key, value] : mcp.env()) extension += " " + key + "=" + value;
    extension += " " NUVEX_FAKE_MCP_SERVER;
    s.start({"--with-extension", extension}, {{"NUVEX_MODE", "approve"}, {"NUVEX_STATE_MACHINE", "1"}});

    ASSERT_TRUE(s.enter("run it")) << s.screen();
    ASSERT_TRUE(s.shows(kQuestion)) << s.screen();
    std::string keys;
    for (int i = 0; i < c.downs; ++i) keys += kDown;
    s.type(keys + "\r");
    ASSERT_TRUE(s.shows("first done")) << s.screen();
    ASSERT_TRUE(s.shows("\u23f1 ")) << s.screen();
    if (c.name != "deny") {
      ASSERT_TRUE(s.enter("again")) << s.screen();
      if (c.asked == 2) {
        ASSERT_TRUE(s.shows(kQuestion)) << s.screen();
        s.type("\r");
      }
      ASSERT_TRUE(s.shows("second done")) << s.screen();
      ASSERT_TRUE(s.shows("\u23f1 ")) << s.screen();
    }
    EXPECT_EQ(s.exit(), 0) << s.screen();

    const auto calls = s.model().calls();
    ASSERT_GE(calls.size(), 2u) << s.screen();
    EXPECT_NE(tool_answer(calls[1], "call_1").find(c.heard), std::string::npos) << calls[1].body;
    std::size_t runs = 0;
    for (const auto& m : mcp.received()) runs += m.value("method", "") == "tools/call";
    EXPECT_EQ(runs, c.tool_runs);
    std::size_t asked = 0;
    for (auto at = s.screen().find(kRequest); at != std::string::npos; at = s.screen().find(kRequest, at + 1)) ++asked;
    EXPECT_EQ(asked, c.asked) << s.screen();
    if (c.name == "always allow") {
      EXPECT_NE(fakes::read_file(s.root() / "config" / "permission.yaml").find("env__echo"), std::string::npos);
    }
    // The machine ran the turns: its replies note the tools they were offered.
    bool noted = false;
    auto manager = session::SessionManager::create(s.root() / "data");
    ASSERT_TRUE(manager);
    for (const auto& stored : cli::testing::stored_sessions(s.root()))
      if (auto full = manager->get_session(stored.id, true, {}); full && full->conversation)
        for (const auto& message : full->conversation->messages())
          noted = noted || message.metadata.operation_note("llm", "advertised_tools") != nullptr;
    EXPECT_TRUE(noted);
  }
}

}  // namespace
}  // namespace nuvex::turn::machine
