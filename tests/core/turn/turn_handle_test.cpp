// A front end's view of a turn through its handle: the events, the answer
// to a confirmation (also from another thread while the turn streams), a
// cancel, the take-up of a paused machine turn, and the repair of a cut-off
// turn; on both engines, what a cancel at the confirmation stores and how a
// model that repeats its call ids is answered.

#include "core/turn/turn_handle.hpp"

#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <set>

#include "core/agents/final_output_reminders.hpp"
#include "core/agents/final_output_tool.hpp"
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

// Parameter: whether the turn runs on the state machine.
class BothEngines : public TurnHandleTest, public ::testing::WithParamInterface<bool> {
 protected:
  BothEngines() {
    if (GetParam()) ::nuvex::turn::machine::register_state_machine_engine();
  }
  ~BothEngines() override {
    if (GetParam()) seam::register_engine(nullptr);
  }

  TurnHandle start_on_engine(std::string text) {
    auto handle = TurnHandle::start(*agent, Message::user().with_text(std::move(text)), turn_config(), {}, GetParam());
    if (!handle) throw std::runtime_error(handle.error().full_message());
    return std::move(*handle);
  }

  // A new session with the scripted model, in `mode`, and `replies` to come.
  void fresh_session(NuvexMode mode, std::vector<std::vector<MessageStreamItem>> replies) {
    session = new_session(mode);
    ASSERT_TRUE(
        sessions->update(session.id).provider_name("scripted").model_config(provider_types::ModelConfig("m")).apply({}));
    ASSERT_TRUE(agent->update_nuvex_mode(mode, session.id));
    provider->replies.clear();
    script(std::move(replies));
  }

  // The recipe asks for a structured answer: the state machine reads it from
  // the session, the classic loop from the agent.
  void ask_for_final_output() {
    const base::Json schema{{"type", "object"},
                            {"properties", {{"answer", {{"type", "string"}}}}},
                            {"required", base::Json::array({"answer"})}};
    if (GetParam()) {
      const base::Json recipe{{"version", "1.0.0"}, {"title", "task"},   {"description", "d"},
                              {"prompt", "go"},     {"response", {{"json_schema", schema}}}};
      ASSERT_TRUE(sessions->update(session.id).recipe(recipe).apply({}));
    } else {
      ASSERT_TRUE(agent->apply_recipe_components(agents::RecipeResponse{schema}, true));
    }
  }

  static MessageStreamItem final_output_chunk(std::string answer_id, std::string request_id, base::Json arguments) {
    mcp::CallToolRequestParams call;
    call.name = std::string(agents::FINAL_OUTPUT_TOOL_NAME);
    call.arguments = std::move(arguments);
    return chunk(
        Message::assistant().with_tool_request(std::move(request_id), call).with_id(std::move(answer_id)));
  }

  // Every stored tool request is followed by exactly one answer to it, before
  // the next request with the same id.
  static void expect_every_request_answered(const std::vector<Message>& stored) {
    std::map<std::string, int> open;
    for (const auto& message : stored) {
      for (const auto& id : message.get_tool_response_ids()) {
        EXPECT_EQ(open[id], 1) << "an answer to " << id << " without its request";
        open[id] = 0;
      }
      for (const auto& id : message.get_tool_request_ids()) {
        EXPECT_EQ(open[id], 0) << "a request " << id << " before the earlier one was answered";
        open[id] = 1;
      }
    }
    for (const auto& [id, waiting] : open) EXPECT_EQ(waiting, 0) << "request " << id << " is unanswered";
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, BothEngines, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "StateMachine" : "Classic"; });

// The Cancel choice and Ctrl-C in the prompt both answer cancel. However the
// turn's thread and the answer meet, the store holds the model's request and
// then the cancelled answer, once, and the tool never runs; many runs, since
// the two used to race.
TEST_P(BothEngines, ACancelAtTheConfirmationStoresTheRequestThenItsCancelledAnswer) {
  for (int run = 0; run < 25; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    fresh_session(NuvexMode::Approve, {{tool_call_chunk("a1", "call_1", "x__a")}, {text_chunk("a2", "never")}});
    auto handle = start_on_engine("go");
    ASSERT_TRUE(pull_until(handle, asks_confirmation));
    auto answered = handle.answer_confirmation("call_1", Permission::Cancel);
    ASSERT_TRUE(answered) << answered.error().message();
    ASSERT_TRUE(*answered);
    EXPECT_FALSE(handle.next());

    const auto stored = stored_messages();
    expect_every_request_answered(stored);
    const auto request = std::ranges::find_if(stored, [](const Message& m) { return m.get_tool_request_ids().contains("call_1"); });
    const auto response = std::ranges::find_if(stored, [](const Message& m) { return m.get_tool_response_ids().contains("call_1"); });
    ASSERT_NE(request, stored.end());
    ASSERT_NE(response, stored.end());
    EXPECT_LT(request - stored.begin(), response - stored.begin());
    EXPECT_EQ(request->role, conversation::Role::Assistant);
    const auto& result = std::get<conversation::ToolResponse>(response->content.at(0).value).tool_result;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Tool call cancelled by user");
    EXPECT_EQ(result.error().code, -32600);
    EXPECT_EQ((*answered)->id, response->id);
  }
  EXPECT_TRUE(client->calls().empty());
}

// A server that numbers the calls within each reply repeats the first id in
// every reply. Each call still runs and the model reads each answer; with a
// structured answer asked for, the second attempt under the same id is
// taken, and attempts that all fail end the turn in error.
TEST_P(BothEngines, ACallThatRepeatsAnEarlierIdIsStillAnswered) {
  fresh_session(NuvexMode::Auto, {{tool_call_chunk("a1", "call_0", "x__a")},
                                  {tool_call_chunk("a2", "call_0", "x__a")},
                                  {text_chunk("a3", "done")}});
  auto handle = start_on_engine("run it");
  while (auto item = handle.next()) ASSERT_TRUE(*item) << (*item).error().message();
  EXPECT_EQ(client->calls().size(), 2u);
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 3u);
  std::size_t answers_read = 0;
  for (const auto& message : calls[2].messages) answers_read += message.get_tool_response_ids().size();
  EXPECT_EQ(answers_read, 2u);
  auto stored = stored_messages();
  expect_every_request_answered(stored);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back().as_concat_text(), "done");

  // A refused structured answer, then a good one, under one id.
  fresh_session(NuvexMode::Auto, {{final_output_chunk("b1", "call_0", base::Json::object())},
                                  {final_output_chunk("b2", "call_0", base::Json{{"answer", "42"}})},
                                  {text_chunk("b3", "never")}});
  ask_for_final_output();
  auto recipe = start_on_engine("go");
  while (auto item = recipe.next()) ASSERT_TRUE(*item) << (*item).error().message();
  stored = stored_messages();
  expect_every_request_answered(stored);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back().as_concat_text(), R"({"answer":"42"})");

  // Every attempt refused: the turn ends with the error, not as done.
  std::vector<std::vector<MessageStreamItem>> refused;
  for (std::uint32_t i = 0; i <= agents::MAX_FINAL_OUTPUT_REMINDERS; ++i)
    refused.push_back({final_output_chunk("c" + std::to_string(i), "call_0", base::Json::object())});
  refused.push_back({text_chunk("c9", "never")});
  fresh_session(NuvexMode::Auto, std::move(refused));
  ask_for_final_output();
  auto failing = start_on_engine("go");
  std::optional<std::string> error;
  while (auto item = failing.next()) {
    ASSERT_TRUE(*item) << (*item).error().message();
    if (const auto* event = std::get_if<MessageEvent>(&**item))
      for (const auto& block : event->message.content)
        if (const auto* shown = block.as<conversation::ErrorContent>()) error = shown->message;
  }
  EXPECT_EQ(error, agents::final_output_tool::final_output_missing_message(
                       agents::final_output_tool::FinalOutputMiss::Refused));
  expect_every_request_answered(stored_messages());
}

// An editor's cancel while the call waits for its confirmation: the turn,
// drained, stores the request with an answer saying it never ran.
TEST_F(TurnHandleTest, ADrainedTurnCancelledAtTheConfirmationStoresTheRequestWithAnAnswer) {
  ASSERT_TRUE(agent->update_nuvex_mode(NuvexMode::Approve, session.id));
  script({{tool_call_chunk("a1", "call_1", "x__a")}, {text_chunk("a2", "never")}});
  base::CancellationToken cancel;
  auto handle = TurnHandle::start(*agent, Message::user().with_text("go"), turn_config(), cancel, false,
                                  AfterCancel::Drain);
  ASSERT_TRUE(handle) << handle.error().message();
  ASSERT_TRUE(pull_until(*handle, asks_confirmation));
  cancel.cancel();
  while (handle->next()) {
  }
  const auto stored = stored_messages();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1].get_tool_request_ids(), (std::set<std::string>{"call_1"}));
  ASSERT_EQ(stored[2].get_tool_response_ids(), (std::set<std::string>{"call_1"}));
  const auto& result = std::get<conversation::ToolResponse>(stored[2].content.at(0).value).tool_result;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Tool call was cancelled before execution");
  EXPECT_EQ(provider->calls().size(), 1u);
  EXPECT_TRUE(client->calls().empty());
}

}  // namespace
}  // namespace nuvex::turn::testing_support
