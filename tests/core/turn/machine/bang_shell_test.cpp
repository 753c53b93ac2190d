// A "!" prompt in a state-machine turn: a ready-made request for the shell
// tool, and the end of the turn once the call's answer is in.

#include "core/turn/machine/bang_shell.hpp"

#include <gtest/gtest.h>

#include "command_ops_fixture.hpp"
#include "core/tools/register.hpp"
#include "core/turn/machine/tool_approval_operation.hpp"
#include "core/turn/machine/tool_execution_operation.hpp"
#include "core/turn/machine/unknown_tool.hpp"

namespace nuvex::turn::machine {
namespace {

using conversation::Message;

TEST(BangCommand, WhatIsACommand) {
  struct Case {
    std::string_view prompt;
    std::optional<std::string> command;
  };
  const std::vector<Case> cases = {
      {"!ls -la", "ls -la"},       {"  !   ls -la  ", "ls -la  "},  // trailing white space stays part of it
      {"\n!\techo hi", "echo hi"}, {"!", std::nullopt},
      {"!   ", std::nullopt},      {"run !ls", std::nullopt},
      {"ls", std::nullopt},        {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bang_command(c.prompt), c.command) << c.prompt;
}

class BangShellTest : public testing_support::CommandOpsTest {
 protected:
  std::vector<std::shared_ptr<NuvexOperation>> ops() { return {std::make_shared<BangShellOperation>()}; }
};

TEST_F(BangShellTest, TheCommandBecomesAShellRequestAndItsAnswerEndsTheTurn) {
  const auto first = run_turn("! echo bang", ops());
  ASSERT_TRUE(first.outcome) << first.outcome.error().full_message();
  auto messages = stored();
  ASSERT_EQ(messages.size(), 2u);
  const auto* request = messages[1].content.at(0).as<conversation::ToolRequest>();
  ASSERT_NE(request, nullptr);
  ASSERT_TRUE(request->tool_call);
  EXPECT_EQ(request->tool_call->name, "shell");
  EXPECT_EQ(request->tool_call->arguments, base::Json::parse(R"({"command":"echo bang"})"));
  // "bang_shell_" and a version-7 UUID.
  ASSERT_EQ(request->id.size(), 11u + 36u) << request->id;
  EXPECT_TRUE(request->id.starts_with("bang_shell_")) << request->id;
  EXPECT_EQ(request->id[11 + 14], '7') << request->id;
  ASSERT_EQ(first.events.size(), 1u);
  // Nothing answers the request here, and the model is not asked to.
  EXPECT_TRUE(provider->calls().empty());

  // The call's answer arrives (as the execution operation would store it):
  // the next step ends the turn without a model call or a new message.
  mcp::CallToolResult result;
  result.content.push_back(mcp::TextContent{"bang\n", std::nullopt, std::nullopt});
  store(Message::user().with_tool_response(request->id, result));
  const auto second = run_turn("", ops());
  ASSERT_TRUE(second.outcome);
  EXPECT_EQ(stored().size(), 3u);
  EXPECT_TRUE(second.events.empty());
  EXPECT_TRUE(provider->calls().empty());
}

TEST_F(BangShellTest, ARefusalAlsoEndsTheTurn) {
  ASSERT_TRUE(run_turn("!rm -rf /tmp/nothing", ops()).outcome);
  const auto messages = stored();
  const auto* request = messages.at(1).content.at(0).as<conversation::ToolRequest>();
  ASSERT_NE(request, nullptr);
  mcp::CallToolResult refused;
  refused.content.push_back(mcp::TextContent{"The user declined to run this tool.", std::nullopt, std::nullopt});
  refused.is_error = true;
  store(Message::user().with_tool_response(request->id, refused));
  ASSERT_TRUE(run_turn("", ops()).outcome);
  EXPECT_EQ(stored().size(), 3u);
  EXPECT_TRUE(provider->calls().empty());
}

TEST_F(BangShellTest, OrdinaryPromptsReachTheModel) {
  for (std::string_view prompt : {"!", "!  ", "say !hi"}) {
    const std::size_t calls = provider->calls().size();
    ASSERT_TRUE(run_turn(prompt, ops()).outcome) << prompt;
    EXPECT_EQ(provider->calls().size(), calls + 1) << prompt;
    EXPECT_EQ(stored().back().as_concat_text(), "model answer") << prompt;
  }
}

// With the Developer extension in auto mode the request is approved and
// run by the tool operations, and the turn ends on its output.
TEST_F(BangShellTest, TheDeveloperShellRunsTheCommandAndTheModelIsNeverAsked) {
  tools::register_all();
  auto added = agent->add_extension(config::ExtensionConfig::Platform{.name = "developer"}, session.id);
  ASSERT_TRUE(added) << added.error().display();
  const auto turn =
      run_turn("!echo bang", {std::make_shared<BangShellOperation>(), ToolApprovalOperation::for_agent(agent),
                              ToolExecutionOperation::for_agent(agent, session.id),
                              std::make_shared<UnknownToolOperation>(agent->hook_manager())});
  ASSERT_TRUE(turn.outcome) << turn.outcome.error().full_message();
  EXPECT_TRUE(provider->calls().empty());
  const auto messages = stored();
  ASSERT_EQ(messages.size(), 3u);
  const auto* request = messages[1].content.at(0).as<conversation::ToolRequest>();
  ASSERT_NE(request, nullptr);
  const auto* response = messages[2].content.at(0).as<conversation::ToolResponse>();
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->id, request->id);
  ASSERT_TRUE(response->tool_result);
  EXPECT_FALSE(response->tool_result->is_error.value_or(false));
  std::string output;
  for (const auto& item : response->tool_result->content)
    if (const auto* text = std::get_if<mcp::TextContent>(&item)) output += text->text;
  EXPECT_NE(output.find("bang"), std::string::npos) << output;
}

TEST_F(BangShellTest, ACancelledTurnBuildsNoRequest) {
  base::CancellationToken token;
  token.cancel();
  ASSERT_TRUE(run_turn("!ls", ops(), token).outcome);
  EXPECT_EQ(stored().size(), 1u);
}

}  // namespace
}  // namespace nuvex::turn::machine
