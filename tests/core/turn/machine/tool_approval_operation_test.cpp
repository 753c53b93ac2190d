// The approval pass over the agent's real inspectors and a permission file
// in a temp settings root.

#include "core/turn/machine/tool_approval_operation.hpp"

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "tool_ops_fixture.hpp"

namespace nuvex::turn::machine {
namespace {

using namespace testing_support;
using conversation::NuvexMode;
using Level = config::StoredPermissionLevel;

class ToolApprovalTest : public ToolOpsTest {
 protected:
  // `ends_run`: the answer is expected to end the run (it asks a question,
  // or one waits).
  std::optional<NuvexStepResult> run(const Conversation& conversation, bool ends_run = false) {
    Events events;
    auto result = op->run(session, conversation, events.channel.emitter);
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_TRUE(events.drain().empty());  // the pass never emits
    if (result && *result) {
      EXPECT_EQ((*result)->done, ends_run);
    }
    return result ? *result : std::nullopt;
  }

  // Nothing written, and the run ends there.
  void expect_run_ends(const Conversation& conversation) {
    auto result = run(conversation, true);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->effects.empty());
  }

  // Applies one answer and checks it was one.
  Conversation step(const Conversation& conversation) {
    auto result = run(conversation);
    EXPECT_TRUE(result);
    return result ? applied(conversation, *result) : conversation;
  }

  std::string permission_file() const { return base::read_file(permission_manager->file_path()).value_or(""); }

  std::shared_ptr<ToolApprovalOperation> op = ToolApprovalOperation::for_agent(agent);
};

Json mark_of(const Conversation& conversation, const std::string& id) {
  for (const auto& message : conversation.messages())
    for (const auto& block : message.content)
      if (const auto* r = block.as<conversation::ToolRequest>(); r && r->id == id && r->meta)
        return r->meta->value("nuvex.executable", Json());
  return Json();
}

TEST_F(ToolApprovalTest, AStoredRequestWithoutAMarkIsAskedAboutInApproveModeAndRunsOnlyOnceAllowed) {
  agent->mode_slot()->set(NuvexMode::Approve);
  // As an imported or edited conversation holds it: no mark, no notes.
  Conversation conversation({kickoff(), request("r", call("dev__shell", Json{{"command", "ls"}}))});

  // The question ends the run.
  auto first = run(conversation, true);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->effects.size(), 2u);
  conversation = applied(conversation, *first);
  EXPECT_EQ(mark_of(conversation, "r"), Json(false));
  const auto asked = appended(*first);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].role, conversation::Role::Assistant);
  EXPECT_TRUE(asked[0].metadata.user_visible);
  EXPECT_FALSE(asked[0].metadata.agent_visible);
  const auto* action = asked[0].content.at(0).as<conversation::ActionRequired>();
  ASSERT_TRUE(action);
  const auto& confirmation = std::get<conversation::ToolConfirmationAction>(action->data);
  EXPECT_EQ(confirmation.id, "r");
  EXPECT_EQ(confirmation.tool_name, "dev__shell");
  EXPECT_EQ(confirmation.arguments, (Json{{"command", "ls"}}));

  // Waiting for the user: nothing to write, and the run stops until the
  // answer is in.
  expect_run_ends(conversation);

  conversation.messages().push_back(answer("r", Permission::AllowOnce));
  auto allowed = run(conversation);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->effects.size(), 1u);
  conversation = applied(conversation, *allowed);
  EXPECT_EQ(mark_of(conversation, "r"), Json(true));
  // Applied: the same answer changes nothing more.
  EXPECT_FALSE(run(conversation));
  EXPECT_EQ(permission_file().find("dev__shell"), std::string::npos);
}

TEST_F(ToolApprovalTest, InAutoModeApprovedRequestsAreMarkedOnceAndNotInspectedAgain) {
  Conversation conversation(
      {kickoff(), request("r", call("dev__shell"), std::nullopt, std::vector<std::string>{"dev__shell"})});
  auto result = run(conversation);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->effects.size(), 1u);
  EXPECT_TRUE(appended(*result).empty());
  conversation = applied(conversation, *result);
  EXPECT_EQ(mark_of(conversation, "r"), Json(true));
  EXPECT_FALSE(run(conversation));
}

TEST_F(ToolApprovalTest, TheUsersNeverAllowIsARefusalWithoutAQuestion) {
  ASSERT_TRUE(permission_manager->update_user_permission("dev__shell", Level::NeverAllow));
  Conversation conversation({kickoff(), request("r", call("dev__shell"))});
  auto result = run(conversation);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->effects.size(), 1u);
  EXPECT_EQ(mark_of(applied(conversation, *result), "r"), Json(false));
}

TEST_F(ToolApprovalTest, OfTwoNewRequestsOnlyTheOneNeedingApprovalIsAskedAbout) {
  agent->mode_slot()->set(NuvexMode::Approve);
  ASSERT_TRUE(permission_manager->update_user_permission("dev__read_file", Level::AlwaysAllow));
  Message two = request("ask", call("dev__shell"));
  two = std::move(two).with_tool_request("ok", call("dev__read_file", Json{{"path", "a"}}));
  Conversation conversation({kickoff(), two});
  auto result = run(conversation, true);
  ASSERT_TRUE(result);
  conversation = applied(conversation, *result);
  EXPECT_EQ(mark_of(conversation, "ask"), Json(false));
  EXPECT_EQ(mark_of(conversation, "ok"), Json(true));
  const auto asked = appended(*result);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(
      std::get<conversation::ToolConfirmationAction>(asked[0].content[0].as<conversation::ActionRequired>()->data).id,
      "ask");
}

// An answer that came while the run still stepped: it is applied, but the
// other call's question still waits, so nothing runs and the model is not
// called until that answer is in too.
TEST_F(ToolApprovalTest, OneOfTwoQuestionsAnsweredStillEndsTheRun) {
  agent->mode_slot()->set(NuvexMode::Approve);
  Message two = request("a", call("dev__shell"), false);
  two = std::move(two).with_tool_request_with_metadata("b", call("dev__shell", Json{{"command", "ls"}}), std::nullopt,
                                                       Json{{"nuvex.executable", false}});
  Conversation conversation({kickoff(), two, question("a"), question("b"), answer("a", Permission::AllowOnce)});
  auto first = run(conversation);
  ASSERT_TRUE(first);
  conversation = applied(conversation, *first);
  EXPECT_EQ(mark_of(conversation, "a"), Json(true));
  expect_run_ends(conversation);

  conversation.messages().push_back(answer("b", Permission::DenyOnce));
  EXPECT_FALSE(run(conversation));
}

TEST_F(ToolApprovalTest, AlwaysDenyStoresTheRuleAndLeavesTheRefusalAsItIs) {
  Conversation conversation(
      {kickoff(), request("r", call("dev__shell"), false), question("r"), answer("r", Permission::AlwaysDeny)});
  EXPECT_FALSE(run(conversation));
  EXPECT_EQ(permission_manager->get_user_permission("dev__shell"), Level::NeverAllow);
  EXPECT_NE(permission_file().find("never_allow:\n    - dev__shell"), std::string::npos) << permission_file();
}

TEST_F(ToolApprovalTest, AlwaysAllowStoresTheRuleOnce) {
  Conversation conversation(
      {kickoff(), request("r", call("dev__shell"), false), question("r"), answer("r", Permission::AlwaysAllow)});
  conversation = step(conversation);
  EXPECT_EQ(mark_of(conversation, "r"), Json(true));
  EXPECT_EQ(permission_manager->get_user_permission("dev__shell"), Level::AlwaysAllow);

  // Marked true now: a rule changed since is not written over.
  ASSERT_TRUE(permission_manager->update_user_permission("dev__shell", Level::AskBefore));
  EXPECT_FALSE(run(conversation));
  EXPECT_EQ(permission_manager->get_user_permission("dev__shell"), Level::AskBefore);
}

TEST_F(ToolApprovalTest, ChatModeMarksNothingEvenForAnsweredQuestions) {
  agent->mode_slot()->set(NuvexMode::Chat);
  Conversation conversation({kickoff(), request("new", call("dev__shell")), request("r", call("dev__shell"), false),
                             question("r"), answer("r", Permission::AllowOnce)});
  EXPECT_FALSE(run(conversation));
}

TEST_F(ToolApprovalTest, AnUnparsableCallIsNeverInspected) {
  Conversation conversation({kickoff(), unparsable("b")});
  EXPECT_FALSE(run(conversation));
}

TEST_F(ToolApprovalTest, ANewTurnWithoutAKickoffFailsTheStep) {
  Events events;
  auto result = op->run(session, Conversation({Message::assistant().with_text("hi")}), events.channel.emitter);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "state machine conversation has no kickoff message");
}

// Inspectors without a permission inspector approve nothing unasked, and no
// answer becomes a standing rule.
TEST_F(ToolApprovalTest, WithoutAPermissionInspectorEveryRequestIsAskedAbout) {
  ToolApprovalOperation bare(agent->mode_slot(), std::make_shared<tool_inspection::ToolInspectionManager>(),
                             permission_manager);
  Events events;
  Conversation conversation({kickoff(), request("r", call("dev__shell"))});
  auto result = bare.run(session, conversation, events.channel.emitter);
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE((*result)->done);
  conversation = applied(conversation, **result);
  EXPECT_EQ(mark_of(conversation, "r"), Json(false));
  EXPECT_EQ(appended(**result).size(), 1u);

  conversation.messages().push_back(answer("r", Permission::AlwaysAllow));
  result = bare.run(session, conversation, events.channel.emitter);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(mark_of(applied(conversation, **result), "r"), Json(true));
  EXPECT_EQ(permission_manager->get_user_permission("dev__shell"), std::nullopt);
}

}  // namespace
}  // namespace nuvex::turn::machine
