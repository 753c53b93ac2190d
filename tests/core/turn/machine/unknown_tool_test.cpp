#include "core/turn/machine/unknown_tool.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "core/hooks/hook_manager.hpp"
#include "core/otel/tool_span.hpp"
#include "core/turn/machine/tool_execution_operation.hpp"
#include "fakes/scripted_hooks.hpp"
#include "tool_ops_fixture.hpp"

namespace nuvex::turn::machine {
namespace {

using namespace testing_support;
using hooks::HookEvent;
using Script = fakes::ScriptedHookRule::Script;

class UnknownToolTest : public ToolOpsTest {
 protected:
  UnknownToolTest() {
    previous_sink_ = otel::set_tool_span_sink([this](const otel::ToolSpan& span) {
      std::lock_guard lock(spans_mu_);
      spans_.push_back(span);
    });
  }
  ~UnknownToolTest() override { otel::set_tool_span_sink(std::move(previous_sink_)); }

  std::optional<NuvexStepResult> run(const Conversation& conversation, const hooks::HookManager& hooks = {}) {
    UnknownToolOperation op(std::make_shared<const hooks::HookManager>(hooks));
    Events events;
    auto result = op.run(session, conversation, events.channel.emitter);
    EXPECT_TRUE(result) << result.error().message();
    if (!result || !*result) return std::nullopt;
    EXPECT_FALSE((*result)->done);
    const auto shown = events.drain();
    EXPECT_EQ(shown.size(), 1u);
    return *result;
  }

  std::vector<ResponseSeen> answered(const Conversation& conversation, const hooks::HookManager& hooks = {}) {
    auto result = run(conversation, hooks);
    if (!result) return {};
    const auto messages = appended(*result);
    EXPECT_EQ(messages.size(), 1u);
    return messages.empty() ? std::vector<ResponseSeen>{} : responses_of(messages[0]);
  }

  std::vector<otel::ToolSpan> spans() {
    std::lock_guard lock(spans_mu_);
    return spans_;
  }

 private:
  std::mutex spans_mu_;
  std::vector<otel::ToolSpan> spans_;
  otel::ToolSpanSink previous_sink_;
};

bool marked_unclaimed(const ResponseSeen& seen) {
  return seen.metadata && seen.metadata->value("nuvex.unclaimed_tool", false);
}

TEST_F(UnknownToolTest, AnOfferedToolNobodyServesIsNotAvailableAfterTheHooksSawTheCall) {
  fakes::ScriptedHooks scripted;
  auto pre = scripted.add(HookEvent::PreToolUse, Script("pre"));
  auto before = scripted.add(HookEvent::BeforeShellExecution, Script("before"));
  auto failure = scripted.add(HookEvent::PostToolUseFailure, Script("failure"));
  const auto seen = answered(Conversation({kickoff(), request("r", call("gone__shell", Json{{"command", "ls"}}), true,
                                                              std::vector<std::string>{"gone__shell"})}),
                             scripted.manager());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "Tool 'gone__shell' is not available.");
  EXPECT_TRUE(seen[0].is_error);
  EXPECT_TRUE(marked_unclaimed(seen[0]));
  EXPECT_EQ(pre->payloads().size(), 1u);
  EXPECT_EQ(before->payloads().size(), 1u);
  ASSERT_EQ(failure->payloads().size(), 1u);
  EXPECT_EQ(failure->payloads()[0]["tool_call_id"], "r");
  const auto recorded = spans();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].name, "execute_tool");
  EXPECT_EQ(recorded[0].error_type, "tool_not_available");
}

TEST_F(UnknownToolTest, ACallOfAToolNotOfferedWithItsRequestRunsNoHook) {
  fakes::ScriptedHooks scripted;
  auto pre = scripted.add(HookEvent::PreToolUse, Script("pre"));
  const auto seen = answered(
      Conversation({kickoff(), request("r", call("dev__shell"), true, std::vector<std::string>{"dev__read_file"})}),
      scripted.manager());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "Tool 'dev__shell' is not available.");
  EXPECT_TRUE(marked_unclaimed(seen[0]));
  EXPECT_TRUE(pre->payloads().empty());
}

TEST_F(UnknownToolTest, AHookDenialIsTheAnswerWithoutAMarker) {
  fakes::ScriptedHooks scripted;
  scripted.add(HookEvent::PreToolUse, Script("guard").denying("not here"));
  const auto seen = answered(Conversation({kickoff(), request("r", call("x__y"), true)}), scripted.manager());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].protocol_error);
  EXPECT_FALSE(marked_unclaimed(seen[0]));
}

TEST_F(UnknownToolTest, TheFinalOutputToolWithoutARecipeResponseIsNotDefined) {
  const auto seen = answered(Conversation({kickoff(), request("f", call("recipe__final_output"), true)}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].protocol_error);
  EXPECT_EQ(seen[0].text, "Final output tool not defined");
  EXPECT_FALSE(marked_unclaimed(seen[0]));
  EXPECT_EQ(spans().at(0).error_type, "final_output_not_defined");
}

TEST_F(UnknownToolTest, ARecipeWithAResponseLeavesItsFinalOutputToTheRecipeOperation) {
  session.recipe = Json{{"title", "t"}, {"response", {{"json_schema", {{"type", "object"}}}}}};
  EXPECT_FALSE(run(Conversation({kickoff(), request("f", call("recipe__final_output"), true)})));
  // Not offered, it is nobody's.
  const auto seen = answered(Conversation(
      {kickoff(), request("f", call("recipe__final_output"), true, std::vector<std::string>{"dev__shell"})}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(marked_unclaimed(seen[0]));
}

TEST_F(UnknownToolTest, EveryRemainingCallIsAnsweredInOneMessageInOrder) {
  Message three = request("a", call("x__one"), true);
  three = std::move(three).with_tool_request_with_metadata("b", call("x__two"), std::nullopt,
                                                           Json{{"nuvex.executable", false}});
  three = std::move(three).with_tool_request("c", std::unexpected(mcp::ErrorData{-32602, "bad", std::nullopt}));
  three = std::move(three).with_tool_request_with_metadata("d", call("x__three"), Json{{"k", "v"}},
                                                           Json{{"nuvex.executable", true}});
  const auto seen = answered(Conversation({kickoff(), three}));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].text, "Tool 'x__one' is not available.");
  EXPECT_EQ(seen[1].text, DECLINED_RESPONSE);
  EXPECT_FALSE(marked_unclaimed(seen[1]));
  EXPECT_EQ(seen[2].text, invalid_call_text(mcp::ErrorData{-32602, "bad", std::nullopt}.display()));
  EXPECT_EQ(seen[3].metadata, (Json{{"k", "v"}, {"nuvex.unclaimed_tool", true}}));
  // An unparsable call's span names no tool.
  bool unknown_span = false;
  for (const auto& span : spans())
    unknown_span = unknown_span || (span.tool_name == "unknown" && span.tool_call_id == "c");
  EXPECT_TRUE(unknown_span);
}

TEST_F(UnknownToolTest, UndecidedCallsWaitForTheApprovalOutsideChatMode) {
  EXPECT_FALSE(run(Conversation({kickoff(), request("r", call("x__y"))})));
  EXPECT_FALSE(run(Conversation({kickoff(), Message::assistant().with_text("nothing to do")})));

  session.nuvex_mode = conversation::NuvexMode::Chat;
  const auto seen = answered(Conversation({kickoff(), request("r", call("x__y"))}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, CHAT_MODE_ANSWER);
  EXPECT_FALSE(seen[0].is_error);
}

// What the model is told next: the marker turns into the list of the tools
// it is offered, and never reaches it.
TEST_F(UnknownToolTest, TheNextRequestListsTheOfferedToolsInPlaceOfTheMarker) {
  Conversation conversation({kickoff(), request("r", call("x__y"), true, std::vector<std::string>{"x__y"})});
  auto result = run(conversation);
  ASSERT_TRUE(result);
  conversation = applied(conversation, *result);
  const std::vector<mcp::Tool> offered = {fakes::FakeMcpClient::tool("dev__shell"), fakes::FakeMcpClient::tool("a__b")};
  const auto sent = without_unclaimed_marks(conversation.messages(), available_tools_hint(offered));
  const auto seen = responses_of(sent.back());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "Tool 'x__y' is not available.Available tools: [a__b, dev__shell].");
  EXPECT_FALSE(marked_unclaimed(seen[0]));
}

}  // namespace
}  // namespace nuvex::turn::machine
