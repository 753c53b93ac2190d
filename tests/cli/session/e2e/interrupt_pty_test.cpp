// Ctrl-C typed on the terminal while a reply waits on two tool calls: the
// reply ends, the calls are answered as cut off, and the next model call
// hears of it.

#include <gtest/gtest.h>

#include "cli/session/e2e/session_pty.hpp"

namespace nuvex::cli {
namespace {

using fakes::OpenAiReply;
using testing::TerminalSession;

constexpr std::string_view kQuestion = "Yes \u2014 what would you like me to do?";
constexpr std::string_view kReason = "Interrupted by the user to make a correction";

TEST(InterruptOnATerminal, CtrlCDuringTwoRunningToolCallsAnswersBothAndAsksWhatToDo) {
  // Each call would take a minute.
  fakes::FakeMcpScript mcp(base::Json::parse(R"({"tools": [{"name": "echo", "description": "Echoes",
      "inputSchema": {"type": "object", "properties": {}}}], "calls": {"echo": {"delay_ms": 60000}}})"));
  TerminalSession s({OpenAiReply::tool_calls({{{"call_a", "fake__echo", "{}"}}, {{"call_b", "fake__echo", "{}"}}}),
                     OpenAiReply::text("Sure.")});
  s.start({"--with-extension", testing::fake_mcp_extension("fake", mcp)});
  ASSERT_TRUE(s.enter("do two things")) << s.screen();

  // Both calls are running in the server.
  auto running = [&] {
    std::size_t calls = 0;
    for (const auto& m : mcp.received()) calls += m.value("method", "") == "tools/call";
    return calls;
  };
  const auto until = std::chrono::steady_clock::now() + TerminalSession::kPatience;
  while (running() < 2 && std::chrono::steady_clock::now() < until) s.pty().read_for(std::chrono::milliseconds(20));
  ASSERT_EQ(running(), 2u) << s.screen();

  s.type("\x03");
  ASSERT_TRUE(s.shows(kQuestion)) << s.screen();
  // The prompt comes back with the hint of an interrupted reply.
  ASSERT_TRUE(s.shows("Interrupted, what should nuvex work on instead?")) << s.screen();
  s.type("only the first\r");
  ASSERT_TRUE(s.shows("Sure.")) << s.screen();
  EXPECT_EQ(s.exit(), 0) << s.screen();

  // The next model call carries the calls, one cut-off answer each, the
  // question and the new line, in that order.
  const auto calls = s.model().calls();
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> roles;
  std::vector<std::string> answered;
  std::string question;
  for (const auto& m : calls[1].json["messages"]) {
    const std::string role = m.value("role", "");
    if (role == "system") continue;
    roles.push_back(role);
    if (role == "tool") {
      answered.push_back(m.value("tool_call_id", ""));
      EXPECT_NE(m.dump().find(kReason), std::string::npos) << m.dump();
    }
    if (role == "assistant" && m.contains("content") && m["content"].is_string()) question = m["content"];
  }
  // Turn context may add user messages of its own.
  std::erase_if(roles, [](const std::string& r) { return r == "user"; });
  EXPECT_EQ(roles, (std::vector<std::string>{"assistant", "tool", "tool", "assistant"})) << calls[1].body;
  EXPECT_EQ(answered, (std::vector<std::string>{"call_a", "call_b"}));
  EXPECT_EQ(question, kQuestion);
  EXPECT_NE(calls[1].json["messages"].back().dump().find("only the first"), std::string::npos) << calls[1].body;
}

}  // namespace
}  // namespace nuvex::cli
