// In approve mode a person answers each tool call at the terminal: what each
// choice does to the call, and what the model hears of it next.

#include <gtest/gtest.h>

#include "cli/session/e2e/session_pty.hpp"
#include "fakes/fake_mcp_script.hpp"

namespace nuvex::cli {
namespace {

using fakes::OpenAiReply;
using testing::TerminalSession;

constexpr std::string_view kQuestion = "Nuvex would like to call the above tool, do you allow?";
constexpr std::string_view kDown = "\x1b[B";
// Shown once above each question.
constexpr std::string_view kRequest = "Tool approval request";

// The content of the tool message answering `id` in a model call; empty
// when there is none.
std::string tool_answer(const fakes::SeenRequest& call, std::string_view id) {
  for (const auto& message : call.json["messages"])
    if (message.value("role", "") == "tool" && message.value("tool_call_id", "") == id)
      return message["content"].dump();
  return {};
}

TEST(ConfirmationOnATerminal, EachChoiceDecidesTheCallAndWhatTheModelHears) {
  struct Case {
    std::string name;
    int downs;              // arrow presses before Enter
    std::string follow_up;  // typed after the first turn
    std::string heard;      // in the tool message of the next model call, when one is expected
    std::size_t tool_runs;
    std::size_t asked;  // questions shown in all
  };
  const std::vector<Case> cases = {
      {"allow", 0, "again", "hi", 2, 2},
      {"always allow", 1, "again", "hi", 2, 1},
      {"deny", 2, "", "The user has declined to run this tool", 0, 1},
      {"cancel", 3, "next", "", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeMcpScript mcp(base::Json::parse(R"({"tools": [{"name": "echo", "description": "Echoes",
        "inputSchema": {"type": "object", "properties": {"message": {"type": "string"}}}}]})"));
    TerminalSession s({OpenAiReply::tool_call("call_1", "env__echo", R"({"message":"hi"})"),
                       OpenAiReply::text("first done"),
                       OpenAiReply::tool_call("call_2", "env__echo", R"({"message":"again"})"),
                       OpenAiReply::text("second done")});
    std::string extension = "env";
    for (const auto& [key, value] : mcp.env()) extension += " " + key + "=" + value;
    extension += " " NUVEX_FAKE_MCP_SERVER;
    s.start({"--with-extension", extension}, {{"NUVEX_MODE", "approve"}});

    ASSERT_TRUE(s.enter("run it")) << s.screen();
    ASSERT_TRUE(s.shows(kQuestion)) << s.screen();
    ASSERT_TRUE(s.shows("Cancel - Cancel the AI response and tool call")) << s.screen();
    std::string keys;
    for (int i = 0; i < c.downs; ++i) keys += kDown;
    s.type(keys + "\r");
    if (c.name == "cancel") {
      ASSERT_TRUE(s.shows("Tool call cancelled. Returning to chat...")) << s.screen();
    } else {
      ASSERT_TRUE(s.shows("first done")) << s.screen();
    }
    ASSERT_TRUE(s.shows("\u23f1 ")) << s.screen();
    if (!c.follow_up.empty()) {
      ASSERT_TRUE(s.enter(c.follow_up)) << s.screen();
      if (c.asked == 2) {
        ASSERT_TRUE(s.shows(kQuestion)) << s.screen();
        ASSERT_TRUE(s.shows("Cancel - Cancel the AI response and tool call")) << s.screen();
        s.type("\r");
      }
      ASSERT_TRUE(s.shows("\u23f1 ")) << s.screen();
    }
    EXPECT_EQ(s.exit(), 0) << s.screen();

    // The call after the answer carries it back to the model.
    const auto calls = s.model().calls();
    ASSERT_GE(calls.size(), 2u) << s.screen();
    if (!c.heard.empty()) {
      EXPECT_NE(tool_answer(calls[1], "call_1").find(c.heard), std::string::npos) << calls[1].body;
    }
    std::size_t runs = 0;
    for (const auto& m : mcp.received()) runs += m.value("method", "") == "tools/call";
    EXPECT_EQ(runs, c.tool_runs);
    // Only "always" spares the next call of the tool its question.
    std::size_t asked = 0;
    for (auto at = s.screen().find(kRequest); at != std::string::npos; at = s.screen().find(kRequest, at + 1)) ++asked;
    EXPECT_EQ(asked, c.asked) << s.screen();
    if (c.name == "always allow") {
      EXPECT_NE(fakes::read_file(s.root() / "config" / "permission.yaml").find("env__echo"), std::string::npos);
    }
    if (c.name == "cancel") {
      // The cancelled reply asked nothing more of the model; the next line did.
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_NE(calls[1].json["messages"].back().dump().find("next"), std::string::npos) << calls[1].body;
    }
  }
}

}  // namespace
}  // namespace nuvex::cli
