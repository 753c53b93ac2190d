// Confirmations and elicitations answered by a person at a terminal: this binary runs
// again as a child on a pseudo-terminal of its own, plays the reply there
// and checks what became of the turn; the parent types the answer.

#include <unistd.h>

#include "fakes/process_probe.hpp"
#include "fakes/pty.hpp"
#include "reply_fixture.hpp"

namespace nuvex::cli::reply_testing {
namespace {

using conversation::Role;

// How long a wait may last before it counts as a hang: the child starts a
// test binary, a model server and an MCP server, on a machine that may be
// busy with other tests.
constexpr fakes::PtyProcess::Ms kPatience{90000};

std::string self_exe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The child side; NUVEX_REPLY_CHILD names the answer the parent gives.
TEST_F(ReplyTest, ChildAnswersAConfirmationOnItsTerminal) {
  const char* answer = std::getenv("NUVEX_REPLY_CHILD");
  if (answer == nullptr) GTEST_SKIP() << "run as a child only";
  start({OpenAiReply::tool_call("call_1", "fake__echo", R"({"message":"hi"})"), OpenAiReply::text("understood")},
        "text", NuvexMode::Approve);
  add_fake_extension();
  auto result = cli->process_message(Message::user().with_text("run it"), base::CancellationToken(), true);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(tool_calls_received().empty());

  const auto& last = cli->messages().messages().back();
  if (std::string_view(answer) == "deny") {
    // The turn went on: the model heard of the refusal and answered.
    EXPECT_EQ(server->calls().size(), 2u);
    EXPECT_EQ(last.as_concat_text(), "understood");
    return;
  }
  // Cancelled: the reply ended with the cancellation as the call's result,
  // kept in the conversation and in the store.
  EXPECT_EQ(server->calls().size(), 1u);
  EXPECT_EQ(last.role, Role::User);
  ASSERT_EQ(last.content.size(), 1u);
  const auto* response = last.content[0].as<conversation::ToolResponse>();
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->id, "call_1");
  ASSERT_FALSE(response->tool_result);
  EXPECT_EQ(response->tool_result.error().code, -32600);
  EXPECT_EQ(response->tool_result.error().message, "Tool call cancelled by user");
  auto stored = sessions->get_session(session.id, true, {});
  ASSERT_TRUE(stored && stored->conversation);
  bool kept = false;
  for (const auto& m : stored->conversation->messages())
    for (const auto& block : m.content)
      if (const auto* r = block.as<conversation::ToolResponse>(); r && r->id == "call_1" && !r->tool_result)
        kept |= r->tool_result.error().message.find("Tool call cancelled by user") != std::string::npos;
  EXPECT_TRUE(kept);
}

TEST(ConfirmationOnATerminal, CancelEndsTheReplyAndDenyLetsTheTurnGoOn) {
  struct Case {
    std::string answer;
    std::string keys;
  };
  for (const auto& c : {Case{"cancel", "\x1b[B\x1b[B\x1b[B\r"}, Case{"deny", "\x1b[B\x1b[B\r"}}) {
    SCOPED_TRACE(c.answer);
    fakes::PtyProcess child(
        {{self_exe(), "--gtest_filter=ReplyTest.ChildAnswersAConfirmationOnItsTerminal", "--gtest_color=no"},
         100,
         30,
         {{"NUVEX_REPLY_CHILD", c.answer}}});
    ASSERT_TRUE(child.expect("Cancel - Cancel the AI response and tool call", kPatience)) << child.output();
    child.write(c.keys);
    auto status = child.wait(kPatience);
    ASSERT_TRUE(status) << child.output();
    EXPECT_EQ(fakes::PtyProcess::exit_code(*status), 0) << child.output();
    EXPECT_NE(child.output().find("[  PASSED  ] 1 test"), std::string::npos) << child.output();
    EXPECT_EQ(child.output().find("Tool call cancelled. Returning to chat...") != std::string::npos,
              c.answer == "cancel")
        << child.output();
  }
}

}  // namespace
}  // namespace nuvex::cli::reply_testing

namespace nuvex::cli::reply_testing {
namespace {

// The child side of an elicitation answered at the terminal.
TEST_F(ReplyTest, ChildAnswersAnElicitationOnItsTerminal) {
  if (std::getenv("NUVEX_REPLY_ELICIT_CHILD") == nullptr) GTEST_SKIP() << "run as a child only";
  mcp_script.set(base::Json::parse(R"({
    "tools": [{"name": "echo", "inputSchema": {"type": "object", "properties": {"message": {"type": "string"}}}}],
    "calls": {"echo": {"requests": [{"method": "elicitation/create", "echo_meta": true,
      "params": {"message": "Your name?", "requestedSchema": {"type": "object",
                 "properties": {"name": {"type": "string"}}, "required": ["name"]}}}]}}})"));
  start({OpenAiReply::tool_call("call_1", "fake__echo", R"({"message":"hi"})"), OpenAiReply::text("understood")});
  add_fake_extension();
  auto result = cli->process_message(Message::user().with_text("ask me"), base::CancellationToken(), true);
  ASSERT_TRUE(result) << result.error().message();

  // The answer is part of the conversation and reached the server.
  std::optional<conversation::ElicitationAction> kept;
  for (const auto& m : cli->messages())
    for (const auto& block : m.content)
      if (const auto* action = block.as<conversation::ActionRequired>())
        if (const auto* response = std::get_if<conversation::ElicitationResponseAction>(&action->data))
          kept = response->action;
  // The server reads the answer on its own time: once the reply is cut
  // short, possibly after the reply has returned.
  std::optional<base::Json> received;
  const bool answered = fakes::eventually(
      [&] {
        for (const auto& m : mcp_script.received())
          if (m.contains("result") && m["result"].contains("action")) received = m["result"];
        return received.has_value();
      },
      kPatience);
  ASSERT_TRUE(answered);

  if (std::string_view(std::getenv("NUVEX_REPLY_ELICIT_CHILD")) == "cancel") {
    // Ctrl-C ended the question and the reply; nothing more was asked of the model.
    EXPECT_EQ(kept, conversation::ElicitationAction::Cancel);
    EXPECT_EQ((*received)["action"], "cancel");
    EXPECT_EQ(server->calls().size(), 1u);
    return;
  }
  // The tool finished with the answer and the model answered.
  EXPECT_EQ(kept, conversation::ElicitationAction::Accept);
  EXPECT_EQ((*received)["action"], "accept");
  EXPECT_EQ((*received)["content"], (base::Json{{"name", "Ada"}}));
  EXPECT_EQ(tool_calls_received().size(), 1u);
  EXPECT_EQ(server->calls().size(), 2u);
  EXPECT_EQ(cli->messages().messages().back().as_concat_text(), "understood");
}

TEST(ElicitationOnATerminal, ATypedAnswerLetsTheTurnGoOnAndCtrlCEndsTheReply) {
  struct Case {
    std::string name;
    std::string keys;
  };
  for (const auto& c : {Case{"accept", "Ada\n"}, Case{"cancel", "\x03"}}) {
    SCOPED_TRACE(c.name);
    fakes::PtyProcess child(
        {{self_exe(), "--gtest_filter=ReplyTest.ChildAnswersAnElicitationOnItsTerminal", "--gtest_color=no"},
         100,
         30,
         {{"NUVEX_REPLY_ELICIT_CHILD", c.name}}});
    ASSERT_TRUE(child.expect("Your name?", kPatience)) << child.output();
    ASSERT_TRUE(child.expect("name*: ", kPatience)) << child.output();
    child.write(c.keys);
    auto status = child.wait(kPatience);
    ASSERT_TRUE(status) << child.output();
    EXPECT_EQ(fakes::PtyProcess::exit_code(*status), 0) << child.output();
    EXPECT_EQ(child.output().find("Information request cancelled.") != std::string::npos, c.name == "cancel")
        << child.output();
  }
}

}  // namespace
}  // namespace nuvex::cli::reply_testing
