// A front end's view of a turn through its handle: the events, the answer
// to a confirmation, a cancel, and the repair of a cut-off turn.

#include "core/turn/turn_handle.hpp"

#include <functional>
#include <set>

#include "fakes/fake_mcp_client.hpp"
#include "loop_fixture.hpp"

namespace nuvex::turn::testing_support {
namespace {

using conversation::NuvexMode;
using conversation::Permission;
using turn_types::MessageEvent;

class TurnHandleTest : public LoopTest {
 protected:
  TurnHandleTest() {
    client->pages = {{fakes::FakeMcpClient::tool("a")}};
    agent->extensions()->add_client(config::ExtensionConfig::Platform{.name = "x"}, client);
  }

  TurnHandle start(std::string text, base::CancellationToken cancel = {}) {
    auto handle = TurnHandle::start(*agent, Message::user().with_text(std::move(text)), turn_config(), cancel, false);
    if (!handle) throw std::runtime_error(handle.error().full_message());
    return std::move(*handle);
  }

  // Pulls events until a message passes `stop`, which is returned.
  static std::optional<Message> pull_until(TurnHandle& handle, const std::function<bool(const Message&)>& stop) {
    while (auto item = handle.next()) {
      if (!*item) return std::nullopt;
      if (const auto* event = std::get_if<MessageEvent>(&**item); event && stop(event->message)) return event->message;
    }
    return std::nullopt;
  }

  static bool asks_confirmation(const Message& m) {
    for (const auto& block : m.content)
      if (const auto* action = block.as<conversation::ActionRequired>())
        if (std::holds_alternative<conversation::ToolConfirmationAction>(action->data)) return true;
    return false;
  }

  std::shared_ptr<fakes::FakeMcpClient> client = std::make_shared<fakes::FakeMcpClient>();
};

TEST_F(TurnHandleTest, ATextTurnComesThroughTheHandleAndThenNothing) {
  script({{text_chunk("a1", "Hel"), text_chunk("a1", "lo"), usage_item(3, 2)}});
  auto handle = start("hi");
  std::vector<std::string> texts;
  while (auto item = handle.next()) {
    ASSERT_TRUE(*item) << (*item).error().message();
    if (const auto* event = std::get_if<MessageEvent>(&**item)) texts.push_back(text_of(event->message));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_FALSE(handle.next());
  EXPECT_FALSE(handle.cancelled());
  const auto stored = stored_messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].as_concat_text(), "Hello");
}

// A cancel answer stores the call's cancelled response, ends the turn, and
// makes no second model call.
TEST_F(TurnHandleTest, ACancelledConfirmationStoresTheCancelledResponseAndEndsTheTurn) {
  ASSERT_TRUE(agent->update_nuvex_mode(NuvexMode::Approve, session.id));
  script({{tool_call_chunk("a1", "call_1", "x__a")}, {text_chunk("a2", "never")}});
  auto handle = start("go");
  auto asked = pull_until(handle, asks_confirmation);
  ASSERT_TRUE(asked);
  const auto& action = std::get<conversation::ToolConfirmationAction>(
      std::get<conversation::ActionRequired>(asked->content.at(0).value).data);
  EXPECT_EQ(action.id, "call_1");

  auto answered = handle.answer_confirmation(action.id, Permission::Cancel);
  ASSERT_TRUE(answered) << answered.error().message();
  ASSERT_TRUE(*answered);
  EXPECT_EQ((*answered)->get_tool_response_ids(), (std::set<std::string>{"call_1"}));
  EXPECT_TRUE(handle.cancelled());
  EXPECT_FALSE(handle.next());

  const auto stored = stored_messages();
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back().get_tool_response_ids(), (std::set<std::string>{"call_1"}));
  EXPECT_EQ(provider->calls().size(), 1u);
  EXPECT_TRUE(client->calls().empty());
}

// Cut off while its tool call waits: the repair stores the request, an
// error response for it and the closing question, and the shown
// conversation gets the same.
TEST_F(TurnHandleTest, TheRepairOfACutOffTurnAnswersItsCallsInTheStoreAndTheShownList) {
  ASSERT_TRUE(agent->update_nuvex_mode(NuvexMode::Approve, session.id));
  script({{tool_call_chunk("a1", "call_1", "x__a")}});
  base::CancellationToken cancel;
  auto handle = start("go", cancel);
  conversation::Conversation shown;
  shown.push(Message::user().with_text("go"));
  auto request = pull_until(handle, [](const Message& m) { return !m.get_tool_request_ids().empty(); });
  ASSERT_TRUE(request);
  shown.push(*request);
  cancel.cancel();
  EXPECT_FALSE(handle.next());

  auto question = handle.finish_interrupted(true, shown);
  ASSERT_TRUE(question);
  EXPECT_EQ(question->as_concat_text(), "Yes — what would you like me to do?");
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown.messages()[2].get_tool_response_ids(), (std::set<std::string>{"call_1"}));

  auto stored = stored_messages();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[1].get_tool_request_ids(), (std::set<std::string>{"call_1"}));
  EXPECT_EQ(stored[2].get_tool_response_ids(), (std::set<std::string>{"call_1"}));
  EXPECT_EQ(stored[3].as_concat_text(), question->as_concat_text());
}

}  // namespace
}  // namespace nuvex::turn::testing_support
