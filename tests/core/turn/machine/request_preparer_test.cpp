#include "core/turn/machine/request_preparer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/agents/extension_manager/manager.hpp"
#include "core/agents/prompt_manager.hpp"
#include "core/turn/persist_fixture.hpp"

namespace nuvex::turn::machine {
namespace {

using conversation::Message;
using conversation::NuvexMode;

mcp::Tool tool(std::string name, std::optional<std::string_view> meta = std::nullopt) {
  mcp::Tool t;
  t.name = std::move(name);
  if (meta) t.meta = base::Json::parse(*meta);
  return t;
}

mcp::CallToolRequestParams shell_call() {
  mcp::CallToolRequestParams call;
  call.name = "developer__shell";
  return call;
}

std::vector<std::string> names(const std::vector<mcp::Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

class RequestPreparerTest : public turn::testing_support::PersistTest {
 protected:
  RequestPreparerTest() : session(new_session()), slot(agent->confirmation_coordinator()->session(session.id)) {}

  NuvexInferenceRequestPreparer preparer(std::size_t context_limit = 128000) {
    return NuvexInferenceRequestPreparer(agent, slot, context_limit);
  }

  session::Session loaded() {
    auto s = sessions->get_session(session.id, true, {});
    EXPECT_TRUE(s) << s.error().full_message();
    return *s;
  }

  void store(Message message) { ASSERT_TRUE(sessions->add_message(session.id, message, {})); }

  std::shared_ptr<agents::extension_manager::ExtensionLease> sentinel() {
    auto lease = std::make_shared<agents::extension_manager::ExtensionLease>(
        agent->extensions()->lease_in(session.id, work.path()));
    slot->set_extension_lease(lease);
    return lease;
  }

  agent_engine::InferenceRequest prepare(const conversation::Conversation& conversation,
                                         agent_engine::InferenceInput input, std::size_t context_limit = 128000) {
    auto request = preparer(context_limit).prepare(loaded(), conversation, std::move(input));
    EXPECT_TRUE(request) << request.error().full_message();
    return request ? std::move(*request) : agent_engine::InferenceRequest{};
  }

  session::Session session;
  std::shared_ptr<agents::SessionToolConfirmationState> slot;
  // A kickoff at a fixed time, so every step of the turn shows the same time.
  conversation::Conversation kickoff{{[] {
    auto m = Message::user().with_text("go").with_id("msg_kick");
    m.created = 1'766'900'000;
    return m;
  }()}};
};

// The model call runs on the step's session (the run's loads give it as
// stored), under a lease taken anew unless calls still wait for responses.
TEST_F(RequestPreparerTest, PrepareSessionRefreshesTheLeaseExceptWhileCallsWaitForResponses) {
  store(Message::user().with_text("go").with_id("msg_kick"));
  auto before = sentinel();
  auto fresh = preparer().prepare_session(loaded());
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(*fresh);
  ASSERT_TRUE(slot->extension_lease());
  EXPECT_NE(slot->extension_lease(), before);
  EXPECT_EQ(slot->extension_lease()->session_id, session.id);

  store(Message::assistant().with_tool_request("call_1", shell_call()).with_id("msg_req"));
  before = sentinel();
  ASSERT_TRUE(preparer().prepare_session(loaded()));
  EXPECT_EQ(slot->extension_lease(), before);

  mcp::CallToolResult result;
  store(Message::user().with_tool_response("call_1", result).with_id("msg_resp"));
  ASSERT_TRUE(preparer().prepare_session(loaded()));
  EXPECT_NE(slot->extension_lease(), before);
}

// The lease the turn started with serves its first model call only.
TEST_F(RequestPreparerTest, TheTurnsLeaseServesTheFirstCall) {
  store(Message::user().with_text("go").with_id("msg_kick"));
  auto turns = std::make_shared<agents::extension_manager::ExtensionLease>(
      agent->extensions()->lease_in(session.id, work.path()));
  NuvexInferenceRequestPreparer with_lease(agent, slot, 128000, turns);
  sentinel();
  ASSERT_TRUE(with_lease.prepare_session(loaded()));
  EXPECT_EQ(slot->extension_lease(), turns);
  ASSERT_TRUE(with_lease.prepare_session(loaded()));
  EXPECT_NE(slot->extension_lease(), turns);
}

TEST_F(RequestPreparerTest, WithoutAKickoffBothStepsFailAndTheLeaseStays) {
  store(Message::assistant().with_text("hello").with_id("msg_a"));
  auto before = sentinel();
  auto fresh = preparer().prepare_session(loaded());
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message(), "state machine conversation has no kickoff message");
  EXPECT_EQ(slot->extension_lease(), before);

  auto request = preparer().prepare(loaded(), *loaded().conversation, {});
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().message(), "state machine conversation has no kickoff message");
}

// Nothing is read: a session the store does not hold is prepared as given.
TEST_F(RequestPreparerTest, ASessionThatCannotBeReadAgainIsUsedAsGiven) {
  session::Session unknown;
  unknown.id = "20990101_1";
  unknown.working_dir = work.path();
  auto fresh = preparer().prepare_session(unknown);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(*fresh);
  ASSERT_TRUE(slot->extension_lease());
  EXPECT_EQ(slot->extension_lease()->session_id, "20990101_1");
}

TEST_F(RequestPreparerTest, ToolsTheModelMaySeeComeSortedByteWise) {
  auto request = prepare(
      kickoff,
      {.tools = {tool("beta"), tool("alpha_2"), tool("Alpha"), tool("app_only", R"({"ui":{"visibility":["app"]}})"),
                 tool("malformed", R"({"ui":{"visibility":"model"}})"),
                 tool("both", R"({"ui":{"visibility":["app","model"]}})"), tool("no_ui", R"({"other":1})")},
       .prompt_parts = {},
       .moim_parts = {}});
  EXPECT_EQ(names(request.tools), (std::vector<std::string>{"Alpha", "alpha_2", "beta", "both", "no_ui"}));
}

TEST_F(RequestPreparerTest, TheSystemPromptTakesTheOperationsSectionsAndTheAgentsMode) {
  const std::vector<agent_engine::PromptPart> parts{{"recipe", "Follow the greeting recipe."}};
  agent->mode_slot()->set(NuvexMode::Chat);
  auto chat = prepare(kickoff, {.tools = {}, .prompt_parts = parts, .moim_parts = {}});
  EXPECT_NE(chat.system_prompt.find("Follow the greeting recipe."), std::string::npos);
  EXPECT_NE(chat.system_prompt.find(agents::CHAT_MODE_NOTICE), std::string::npos);

  agent->mode_slot()->set(NuvexMode::Auto);
  auto normal = prepare(kickoff, {.tools = {}, .prompt_parts = parts, .moim_parts = {}});
  EXPECT_NE(normal.system_prompt.find("Follow the greeting recipe."), std::string::npos);
  EXPECT_EQ(normal.system_prompt.find(agents::CHAT_MODE_NOTICE), std::string::npos);
}

TEST_F(RequestPreparerTest, OnlySmartApproveTellsThePermissionInspectorOfTheTools) {
  auto writer = tool("writer__edit");
  writer.annotations = base::Json::parse(R"({"readOnlyHint":false})");
  for (auto mode : {NuvexMode::Auto, NuvexMode::Approve, NuvexMode::Chat}) {
    agent->mode_slot()->set(mode);
    auto request = prepare(kickoff, {.tools = {writer}, .prompt_parts = {}, .moim_parts = {}});
    EXPECT_EQ(names(request.tools), std::vector<std::string>{"writer__edit"});
  }
  EXPECT_FALSE(permission_manager->get_permission(config::kSmartApprovePrincipal, "writer__edit"));

  agent->mode_slot()->set(NuvexMode::SmartApprove);
  prepare(kickoff, {.tools = {writer}, .prompt_parts = {}, .moim_parts = {}});
  EXPECT_EQ(permission_manager->get_permission(config::kSmartApprovePrincipal, "writer__edit"),
            config::StoredPermissionLevel::AskBefore);
}

TEST_F(RequestPreparerTest, TheTurnContextMessageNeedsRoomAndIsAddedOncePerText) {
  const agent_engine::InferenceInput input{.tools = {}, .prompt_parts = {}, .moim_parts = {"<todo>one</todo>"}};
  EXPECT_TRUE(prepare(kickoff, input, 31999).messages.empty());

  auto first = prepare(kickoff, input, 32000);
  ASSERT_EQ(first.messages.size(), 1u);
  const Message& context = first.messages[0];
  EXPECT_EQ(context.role, conversation::Role::User);
  EXPECT_FALSE(context.metadata.user_visible);
  EXPECT_TRUE(context.metadata.agent_visible);
  EXPECT_TRUE(context.metadata.turn_context);
  EXPECT_NE(context.as_concat_text().find("<todo>one</todo>"), std::string::npos);
  EXPECT_NE(context.as_concat_text().find(work.path().string()), std::string::npos);

  // A later step of the turn finds it stored.
  auto turn = kickoff;
  turn.push(context);
  turn.push(Message::assistant().with_text("working"));
  EXPECT_TRUE(prepare(turn, input, 32000).messages.empty());

  auto changed = input;
  changed.moim_parts = {"<todo>two</todo>"};
  auto next = prepare(turn, changed, 32000);
  ASSERT_EQ(next.messages.size(), 1u);
  EXPECT_NE(next.messages[0].as_concat_text().find("<todo>two</todo>"), std::string::npos);
}

}  // namespace
}  // namespace nuvex::turn::machine
