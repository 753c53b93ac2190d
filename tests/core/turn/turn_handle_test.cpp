// A front end's view of a turn through its handle: the events, the answer
// to a confirmation (also from another thread while the turn streams), a
// cancel, the take-up of a paused machine turn, and the repair of a cut-off
// turn.

#include "core/turn/turn_handle.hpp"

#include <functional>
#include <future>
#include <mutex>
#include <set>

#include "core/turn/machine/register.hpp"
#include "core/turn/seam/engine.hpp"
#include "fakes/fake_mcp_client.hpp"
#include "fakes/scoped_env.hpp"
#include "loop_fixture.hpp"
#include "providers/interactive_login.hpp"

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

  static bool asks_confirmation(const Message& m) { return !confirmation_id(m).empty(); }

  static std::string confirmation_id(const Message& m) {
    for (const auto& block : m.content)
      if (const auto* action = block.as<conversation::ActionRequired>())
        if (const auto* asked = std::get_if<conversation::ToolConfirmationAction>(&action->data)) return asked->id;
    return {};
  }

  // Pulls the whole turn on a thread of its own, as a front end's event
  // loop does; `asked` gets the first confirmation's request id (empty when
  // the turn asked none). The texts of the messages pulled.
  static std::future<std::vector<std::string>> pull_elsewhere(TurnHandle& handle, std::promise<std::string>& asked) {
    return std::async(std::launch::async, [&handle, &asked] {
      std::vector<std::string> texts;
      bool told = false;
      while (auto item = handle.next()) {
        if (!*item) break;
        const auto* event = std::get_if<MessageEvent>(&**item);
        if (!event) continue;
        if (!told && asks_confirmation(event->message)) {
          asked.set_value(confirmation_id(event->message));
          told = true;
        }
        texts.push_back(text_of(event->message));
      }
      if (!told) asked.set_value({});
      return texts;
    });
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

// An editor's answer arrives as a request of its own: delivered through the
// port on another thread while the pulling one waits in `next`, it lets the
// turn run the call and go on. A second answer after the turn is refused.
TEST_F(TurnHandleTest, AnAnswerFromAnotherThreadReachesTheStreamingTurn) {
  ASSERT_TRUE(agent->update_nuvex_mode(NuvexMode::Approve, session.id));
  script({{tool_call_chunk("a1", "call_1", "x__a")}, {text_chunk("a2", "done")}});
  auto handle = start("go");
  const TurnAnswers answers = handle.answers();
  EXPECT_EQ(answers.session_id(), session.id);
  std::promise<std::string> asked;
  auto pulled = pull_elsewhere(handle, asked);
  const std::string id = asked.get_future().get();
  ASSERT_EQ(id, "call_1");
  ASSERT_TRUE(answers.deliver_confirmation(id, Permission::AllowOnce));
  const auto texts = pulled.get();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "done");
  EXPECT_EQ(client->calls().size(), 1u);
  EXPECT_EQ(provider->calls().size(), 2u);
  EXPECT_EQ(stored_messages().back().as_concat_text(), "done");
  EXPECT_FALSE(answers.deliver_confirmation(id, Permission::DenyOnce));
}

// A machine turn that stopped for a stored question: nothing to take up
// while the machine is off; taken up, it holds the session's turn, waits in
// `next` until the answer comes in from another thread, then runs on.
TEST_F(TurnHandleTest, ResumeTakesUpAPausedMachineTurnThatRunsOnOnceAnswered) {
  ::nuvex::turn::machine::register_state_machine_engine();
  struct Unregister {
    ~Unregister() { seam::register_engine(nullptr); }
  } unregister;
  {
    testing::ScopedEnv on("NUVEX_STATE_MACHINE", "1");
    auto nothing = TurnHandle::resume(*agent, turn_config(), {});
    ASSERT_TRUE(nothing) << nothing.error().message();
    EXPECT_FALSE(*nothing);  // nothing waits in a new session
  }
  mcp::CallToolRequestParams call;
  call.name = "x__a";
  call.arguments = base::Json::object();
  ASSERT_TRUE(sessions->add_message(session.id, Message::user().with_text("go"), {}));
  ASSERT_TRUE(sessions->add_message(session.id, Message::assistant().with_tool_request("call_1", call), {}));
  ASSERT_TRUE(sessions->add_message(
      session.id,
      Message::assistant().with_content(conversation::ActionRequired{
          conversation::ToolConfirmationAction{"call_1", "x__a", base::Json::object(), std::nullopt}}),
      {}));
  script({{text_chunk("a2", "carried on")}});
  {
    testing::ScopedEnv off("NUVEX_STATE_MACHINE", nullptr);
    auto nothing = TurnHandle::resume(*agent, turn_config(), {});
    ASSERT_TRUE(nothing) << nothing.error().message();
    EXPECT_FALSE(*nothing);
  }

  testing::ScopedEnv on("NUVEX_STATE_MACHINE", "1");
  auto resumed = TurnHandle::resume(*agent, turn_config(), {});
  ASSERT_TRUE(resumed) << resumed.error().message();
  ASSERT_TRUE(*resumed);
  auto busy = TurnHandle::start(*agent, Message::user().with_text("again"), turn_config(), {}, true);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "session already has an active turn");

  TurnHandle& handle = **resumed;
  const TurnAnswers answers = handle.answers();
  std::promise<std::string> asked;
  auto pulled = pull_elsewhere(handle, asked);
  ASSERT_TRUE(answers.deliver_confirmation("call_1", Permission::DenyOnce));
  const auto texts = pulled.get();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "carried on");
  EXPECT_EQ(provider->calls().size(), 1u);
  EXPECT_TRUE(client->calls().empty());
  EXPECT_EQ(stored_messages().back().as_concat_text(), "carried on");
}

// Whether a model call may open the browser to sign in follows the turn's
// starter onto the thread either engine runs the call on.
TEST_F(TurnHandleTest, BothEnginesCarryTheTerminalsSignInAllowanceToTheModelCall) {
  class Watching : public fakes::ScriptedProvider {
   public:
    provider_types::ProviderResult<provider_types::MessageStream> stream(
        const provider_types::ModelConfig& model_config, std::string_view system, const std::vector<Message>& messages,
        const std::vector<mcp::Tool>& tools, const base::CancellationToken& token) const override {
      {
        std::lock_guard lock(mutex);
        allowed.push_back(providers::interactive_login_allowed());
      }
      return ScriptedProvider::stream(model_config, system, messages, tools, token);
    }
    mutable std::mutex mutex;
    mutable std::vector<bool> allowed;
  };
  ::nuvex::turn::machine::register_state_machine_engine();
  struct Unregister {
    ~Unregister() { seam::register_engine(nullptr); }
  } unregister;
  auto watching = std::make_shared<Watching>();
  watching->replies.emplace_back(std::vector<MessageStreamItem>{text_chunk("a1", "ok")});
  agent->provider_slot()->set(watching);

  for (const bool machine : {false, true}) {
    for (const bool at_terminal : {true, false}) {
      SCOPED_TRACE(std::string(machine ? "state machine" : "classic loop") + (at_terminal ? ", at the terminal" : ""));
      const base::TaskLocal<bool>::Scope login(providers::INTERACTIVE_LOGIN,
                                               at_terminal ? std::optional<bool>(true) : std::nullopt);
      auto handle = TurnHandle::start(*agent, Message::user().with_text("hi"), turn_config(), {}, machine);
      ASSERT_TRUE(handle) << handle.error().full_message();
      while (auto item = handle->next()) ASSERT_TRUE(*item) << (*item).error().message();
      std::lock_guard lock(watching->mutex);
      ASSERT_FALSE(watching->allowed.empty());
      EXPECT_EQ(watching->allowed.back(), at_terminal);
      watching->allowed.clear();
    }
  }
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
