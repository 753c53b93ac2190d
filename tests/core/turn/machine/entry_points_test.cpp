// The state machine as the agent's engine, over a scripted provider and a
// real session store: a turn through the reply path, one turn per session,
// the assembly's failures, the turn limit, and the resume of a paused turn.

#include "core/turn/machine/entry_points.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "core/builtin_extension/builtin_extension.hpp"
#include "core/turn/loop_fixture.hpp"
#include "core/turn/machine/assembly.hpp"
#include "core/turn/machine/catalogue.hpp"
#include "core/turn/machine/machine_turn_stream.hpp"
#include "core/turn/machine/register.hpp"
#include "core/turn/subagent_handler.hpp"
#include "core/turn/tool_execution.hpp"
#include "core/turn/turn_handle_parts.hpp"
#include "fakes/echo_builtin_server.hpp"
#include "fakes/scoped_env.hpp"

namespace nuvex::turn::machine {
namespace {

using conversation::Message;
using turn::testing_support::text_chunk;
using turn::testing_support::tool_call_chunk;
using turn::testing_support::TurnItems;
using turn::testing_support::usage_item;

class EntryPointsTest : public turn::testing_support::LoopTest {
 protected:
  EntryPointsTest() { register_state_machine_engine(); }
  ~EntryPointsTest() override { turn::seam::register_engine(nullptr); }

  base::Result<turn_types::AgentEventStream> machine_reply(std::string text) {
    return turn::reply(*agent, Message::user().with_text(std::move(text)), turn_config(), std::nullopt, true);
  }

  // What a turn of the session starts from, read now.
  turn::TurnContext context() {
    auto turn = turn::TurnContext::begin(*agent, turn_config().id);
    EXPECT_TRUE(turn) << turn.error().message();
    return turn ? std::move(*turn) : turn::TurnContext{};
  }

  std::vector<std::string> stored_texts() {
    std::vector<std::string> out;
    for (const auto& m : stored_messages()) out.push_back(text_of(m));
    return out;
  }

  testing::ScopedEnv switched_on{"NUVEX_STATE_MACHINE", "1"};
};

TEST_F(EntryPointsTest, ATextTurnRunsOnTheMachineAndStoresTheExchange) {
  script({{text_chunk("a1", "Hel"), text_chunk("a1", "lo"), usage_item(3, 2)}});
  auto stream = machine_reply("hi");
  ASSERT_TRUE(stream) << stream.error().message();
  const auto items = drain(*stream);
  for (const auto& item : items) EXPECT_TRUE(item) << item.error().message();
  EXPECT_EQ(stored_texts(), (std::vector<std::string>{"hi", "Hello"}));
  const auto stored = stored_messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_NE(stored[1].metadata.operation_note("llm", "advertised_tools"), nullptr);
  EXPECT_EQ(provider->calls().size(), 1u);
}

TEST_F(EntryPointsTest, ASecondTurnOfTheSessionFailsAtOnce) {
  script({{text_chunk("a1", "first")}});
  auto first = machine_reply("one");
  ASSERT_TRUE(first) << first.error().message();
  auto second = machine_reply("two");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "session already has an active turn");
  drain(*first);
  // Not stored: the second message never got a turn.
  EXPECT_EQ(stored_texts(), (std::vector<std::string>{"one", "first"}));
  // Dropping the stream freed the slot.
  auto third = machine_reply("three");
  EXPECT_TRUE(third) << third.error().message();
}

TEST_F(EntryPointsTest, AContextLimitOfZeroFailsTheTurnAndFreesTheSlot) {
  script({{text_chunk("a1", "fine")}});
  {
    testing::ScopedEnv limit("NUVEX_CONTEXT_LIMIT", "0");
    auto stream = machine_reply("hi");
    ASSERT_FALSE(stream);
    EXPECT_NE(stream.error().message().find("NUVEX_CONTEXT_LIMIT must be greater than 0"), std::string::npos)
        << stream.error().message();
  }
  EXPECT_EQ(provider->calls().size(), 0u);
  auto again = machine_reply("again");
  ASSERT_TRUE(again) << again.error().message();
  drain(*again);
}

TEST_F(EntryPointsTest, NoProviderFailsTheAssembly) {
  agent->provider_slot()->set(nullptr);
  const auto built = create_state_machine(*agent, context(), turn_config(), {});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "Provider not set");
}

TEST_F(EntryPointsTest, TheListHoldsTheBuiltOperationsInCatalogueOrder) {
  auto config = turn_config();
  config.max_turns = 5;
  testing::ScopedEnv limit("NUVEX_MAX_TURNS", "9");
  const auto built = create_state_machine(*agent, context(), config, {});
  ASSERT_TRUE(built) << built.error().message();
  std::vector<std::string> names;
  for (const auto& step : built->machine->steps()) names.emplace_back(step.as_operation().name());
  std::vector<std::string> expected(OPERATION_ORDER.begin(), OPERATION_ORDER.end());
  expected.emplace_back(INFERENCE_STEP_NAME);
  EXPECT_EQ(names, expected);
  EXPECT_EQ(built->settings.max_turns, 5u);

  // A provider that keeps its own context gets no compaction operation.
  provider->own_context = true;
  const auto own = create_state_machine(*agent, context(), config, {});
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_TRUE(own->provider_manages_context);
  EXPECT_TRUE(std::ranges::none_of(own->machine->steps(),
                                   [](const auto& step) { return step.as_operation().name() == "compaction"; }));
  EXPECT_EQ(own->machine->steps().size(), names.size() - 1);
}

TEST_F(EntryPointsTest, ATurnLimitOfOneEndsTheTurnAfterTheFirstReply) {
  testing::ScopedEnv limit("NUVEX_MAX_TURNS", "1");
  script({{tool_call_chunk("a1", "call_1", "developer__shell")}, {text_chunk("a2", "never")}});
  auto stream = machine_reply("go");
  ASSERT_TRUE(stream) << stream.error().message();
  const auto items = drain(*stream);
  const auto texts = message_texts(items);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), turn::MAX_TURNS_NOTICE);
  EXPECT_EQ(provider->calls().size(), 1u);
  EXPECT_EQ(stored_texts().back(), turn::MAX_TURNS_NOTICE);
}

// The answer may come while the run that asked is still stepping; either
// way the model is called once more, with the answered call in the request.
TEST_F(EntryPointsTest, AQuestionPausesTheTurnAndItsAnswerRunsTheMachineAgain) {
  builtin_extension::register_builtin_extensions({{"toy", fakes::spawn_echo_server}});
  ASSERT_TRUE(agent->add_extension(config::ExtensionConfig::Builtin{.name = "toy"}, session.id));
  agent->mode_slot()->set(conversation::NuvexMode::Approve);
  script({{tool_call_chunk("a1", "call_1", "toy__echo"), usage_item(3, 2)}, {text_chunk("a2", "as you wish")}});
  auto stream = machine_reply("go");
  ASSERT_TRUE(stream) << stream.error().message();
  std::optional<std::string> asked;
  while (!asked) {
    auto item = stream->next();
    ASSERT_TRUE(item && *item) << (item ? item->error().message() : "ended before the question");
    if (const auto* event = std::get_if<turn_types::MessageEvent>(&**item))
      if (const auto ids = tool_confirmation_request_ids(event->message); !ids.empty()) asked = ids.front();
  }
  EXPECT_EQ(*asked, "call_1");
  EXPECT_EQ(provider->calls().size(), 1u);
  ASSERT_TRUE(turn::submit_tool_confirmation(*agent, session.id, "call_1", conversation::Permission::DenyOnce));
  for (const auto& item : drain(*stream)) EXPECT_TRUE(item) << item.error().message();
  ASSERT_EQ(provider->calls().size(), 2u);
  EXPECT_EQ(stored_texts().back(), "as you wish");
  // The second call carries the answered call with its refusal.
  EXPECT_TRUE(std::ranges::any_of(provider->calls()[1].messages, [](const Message& message) {
    return std::ranges::any_of(message.content, [](const auto& block) {
      const auto* response = block.template as<conversation::ToolResponse>();
      return response && response->id == "call_1";
    });
  }));
  // The refusal went into the conversation as the classic loop words it.
  bool declined = false;
  for (const auto& message : stored_messages())
    for (const auto& block : message.content)
      if (const auto* response = block.as<conversation::ToolResponse>(); response && response->id == "call_1")
        declined = response->tool_result && !response->tool_result->content.empty() &&
                   std::get_if<mcp::TextContent>(&response->tool_result->content.front()) &&
                   std::get<mcp::TextContent>(response->tool_result->content.front()).text == turn::DECLINED_RESPONSE;
  EXPECT_TRUE(declined);
  // The turn is over: its slot is free and nothing is left registered.
  auto state = agent->confirmation_coordinator()->session(session.id);
  EXPECT_FALSE(state->contains_request("call_1"));
  EXPECT_TRUE(state->try_start_turn().has_value());
}

// Two calls in one reply: both asked, the turn waits for both answers, then
// the machine runs again; cancelling a wait instead ends the turn with one
// error and leaves the questions for a later resume.
TEST_F(EntryPointsTest, TwoQuestionsWaitForBothAnswersOrEndOnCancel) {
  builtin_extension::register_builtin_extensions({{"toy", fakes::spawn_echo_server}});
  ASSERT_TRUE(agent->add_extension(config::ExtensionConfig::Builtin{.name = "toy"}, session.id));
  agent->mode_slot()->set(conversation::NuvexMode::Approve);
  mcp::CallToolRequestParams echo;
  echo.name = "toy__echo";
  echo.arguments = base::Json{{"text", "hi"}};
  const auto two_calls = [&](std::string answer) {
    return turn::testing_support::chunk(Message::assistant()
                                            .with_tool_request(answer + "_1", echo)
                                            .with_tool_request(answer + "_2", echo)
                                            .with_id(answer));
  };
  const auto pull_questions = [](turn_types::AgentEventStream& stream) {
    std::vector<std::string> asked;
    while (asked.size() < 2) {
      auto item = stream.next();
      if (!item || !*item) break;
      if (const auto* event = std::get_if<turn_types::MessageEvent>(&**item))
        for (auto& id : tool_confirmation_request_ids(event->message)) asked.push_back(id);
    }
    return asked;
  };
  auto state = agent->confirmation_coordinator()->session(session.id);
  {
    SCOPED_TRACE("both answered");
    script({{two_calls("a1")}, {text_chunk("a2", "both done")}});
    auto stream = machine_reply("go");
    ASSERT_TRUE(stream) << stream.error().message();
    ASSERT_EQ(pull_questions(*stream), (std::vector<std::string>{"a1_1", "a1_2"}));
    ASSERT_TRUE(turn::submit_tool_confirmation(*agent, session.id, "a1_1", conversation::Permission::AllowOnce));
    auto rest = std::async(std::launch::async, [&] { return drain(*stream); });
    EXPECT_EQ(rest.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(provider->calls().size(), 1u);
    ASSERT_TRUE(turn::submit_tool_confirmation(*agent, session.id, "a1_2", conversation::Permission::DenyOnce));
    for (const auto& item : rest.get()) EXPECT_TRUE(item) << item.error().message();
    EXPECT_EQ(provider->calls().size(), 2u);
    EXPECT_EQ(stored_texts().back(), "both done");
  }
  {
    SCOPED_TRACE("cancelled while waiting");
    provider->replies.clear();
    script({{two_calls("b1")}, {text_chunk("b2", "never")}});
    base::CancellationToken token;
    auto stream = turn::reply(*agent, Message::user().with_text("again"), turn_config(), token, true);
    ASSERT_TRUE(stream) << stream.error().message();
    ASSERT_EQ(pull_questions(*stream).size(), 2u);
    auto rest = std::async(std::launch::async, [&] { return drain(*stream); });
    token.cancel();
    // What the run still had queued comes first; the wait's error is the
    // one error and the end.
    const auto items = rest.get();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(std::ranges::count_if(items, [](const auto& item) { return !item.has_value(); }), 1);
    ASSERT_FALSE(items.back());
    EXPECT_EQ(items.back().error().message(), "state-machine turn cancelled");
    EXPECT_TRUE(state->contains_request("b1_1"));
    EXPECT_EQ(provider->calls().size(), 3u);
  }
}

TEST_F(EntryPointsTest, ResumeFindsNothingWhenNothingWaits) {
  {
    testing::ScopedEnv off("NUVEX_STATE_MACHINE", nullptr);
    // Switched off, the session is not even read.
    auto config = turn_config();
    config.id = "no-such-session";
    auto resumed = resume_state_machine_turn_inner(agent, config, std::nullopt);
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_FALSE(*resumed);
  }
  ASSERT_TRUE(sessions->add_message(session.id, Message::user().with_text("hi"), {}));
  ASSERT_TRUE(sessions->add_message(session.id, Message::assistant().with_text("hello"), {}));
  auto resumed = resume_state_machine_turn_inner(agent, turn_config(), std::nullopt);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_FALSE(*resumed);
  // No slot was taken.
  EXPECT_TRUE(agent->confirmation_coordinator()->session(session.id)->try_start_turn().has_value());
}

TEST_F(EntryPointsTest, ResumeWaitsForTheAnswerThenRunsTheTurnOn) {
  mcp::CallToolRequestParams call;
  call.name = "developer__shell";
  call.arguments = base::Json{{"command", "true"}};
  ASSERT_TRUE(sessions->add_message(session.id, Message::user().with_text("go"), {}));
  ASSERT_TRUE(sessions->add_message(session.id, Message::assistant().with_tool_request("call_1", call), {}));
  ASSERT_TRUE(sessions->add_message(
      session.id,
      Message::assistant().with_content(conversation::ActionRequired{
          conversation::ToolConfirmationAction{"call_1", "developer__shell", base::Json::object(), std::nullopt}}),
      {}));
  script({{text_chunk("a2", "carried on")}});

  auto resumed = resume_state_machine_turn_inner(agent, turn_config(), std::nullopt);
  ASSERT_TRUE(resumed) << resumed.error().message();
  ASSERT_TRUE(*resumed);
  auto state = agent->confirmation_coordinator()->session(session.id);
  EXPECT_TRUE(state->contains_request("call_1"));
  auto busy = resume_state_machine_turn_inner(agent, turn_config(), std::nullopt);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "session already has an active turn");

  auto pulled = std::async(std::launch::async, [&] { return drain(**resumed); });
  ASSERT_TRUE(turn::submit_tool_confirmation(*agent, session.id, "call_1", conversation::Permission::DenyOnce));
  const auto items = pulled.get();
  for (const auto& item : items) EXPECT_TRUE(item) << item.error().message();
  EXPECT_EQ(provider->calls().size(), 1u);
  EXPECT_EQ(stored_texts().back(), "carried on");
}

// One of two questions answered while nobody waited: the resumed turn
// applies that answer but neither runs a call nor asks the model until the
// other answer is in; then both calls are settled in one request.
TEST_F(EntryPointsTest, ResumeWithOneOfTwoAnswersWaitsForTheOther) {
  builtin_extension::register_builtin_extensions({{"toy", fakes::spawn_echo_server}});
  ASSERT_TRUE(agent->add_extension(config::ExtensionConfig::Builtin{.name = "toy"}, session.id));
  agent->mode_slot()->set(conversation::NuvexMode::Approve);
  mcp::CallToolRequestParams echo;
  echo.name = "toy__echo";
  echo.arguments = base::Json{{"text", "hi"}};
  const auto asking = [](std::string id) {
    Message question = Message::assistant().with_content(conversation::ActionRequired{
        conversation::ToolConfirmationAction{std::move(id), "toy__echo", base::Json::object(), std::nullopt}});
    question.metadata = conversation::MessageMetadata::user_only();
    return question;
  };
  const base::Json refused{{"nuvex.executable", false}};
  ASSERT_TRUE(sessions->add_message(session.id, Message::user().with_text("go"), {}));
  ASSERT_TRUE(sessions->add_message(session.id,
                                    Message::assistant()
                                        .with_tool_request_with_metadata("c1", echo, std::nullopt, refused)
                                        .with_tool_request_with_metadata("c2", echo, std::nullopt, refused),
                                    {}));
  ASSERT_TRUE(sessions->add_message(session.id, asking("c1"), {}));
  ASSERT_TRUE(sessions->add_message(session.id, asking("c2"), {}));
  ASSERT_TRUE(sessions->add_message(
      session.id,
      Message::user().with_content(conversation::ActionRequired{
          conversation::ToolConfirmationResponseAction{"c1", conversation::Permission::AllowOnce}}),
      {}));
  script({{text_chunk("a2", "both settled")}});

  auto resumed = resume_state_machine_turn_inner(agent, turn_config(), std::nullopt);
  ASSERT_TRUE(resumed) << resumed.error().message();
  ASSERT_TRUE(*resumed);
  auto pulled = std::async(std::launch::async, [&] { return drain(**resumed); });
  EXPECT_EQ(pulled.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(provider->calls().size(), 0u);
  ASSERT_TRUE(turn::submit_tool_confirmation(*agent, session.id, "c2", conversation::Permission::DenyOnce));
  for (const auto& item : pulled.get()) EXPECT_TRUE(item) << item.error().message();
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  std::set<std::string> answered;
  for (const auto& message : calls[0].messages)
    for (const auto& block : message.content)
      if (const auto* response = block.as<conversation::ToolResponse>()) answered.insert(response->id);
  EXPECT_EQ(answered, (std::set<std::string>{"c1", "c2"}));
  EXPECT_EQ(stored_texts().back(), "both settled");
}

}  // namespace
}  // namespace nuvex::turn::machine
