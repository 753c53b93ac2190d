// The retry operation: the goal commands, the goal and grind reminders, and
// a recipe's success checks run as real `sh` commands in the session's
// folder, with the turn rewound while they fail.

#include "core/turn/machine/retry_operation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/task_pool.hpp"
#include "core/turn/turn_handle_parts.hpp"
#include "recipe_ops_fixture.hpp"

namespace nuvex::turn::machine {
namespace {

using namespace testing_support;
using std::chrono::seconds;

Json recipe_with_retry(Json retry) {
  return Json{{"version", "1.0.0"}, {"title", "t"}, {"description", "d"}, {"prompt", "p"}, {"retry", std::move(retry)}};
}

class RetryOperationTest : public MachineTest {
 protected:
  std::shared_ptr<RetryOperation> op() { return RetryOperation::for_agent(agent, 300, 600); }

  void give_recipe(const Json& recipe) {
    auto updated = sessions->update(session.id).recipe(recipe).apply({});
    ASSERT_TRUE(updated) << updated.error().full_message();
    session = loaded();
  }
};

TEST_F(RetryOperationTest, TheGoalCommandsAnswerAndOnlySettingAGoalStartsWork) {
  struct Case {
    std::string command;
    std::string args;
    std::string text;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"goal", "", "No goal set. Use `/goal <description>` to set one.", false},
      {"goal", "ship it", "Goal set. The agent will verify this goal is met before finishing:\n\n> ship it", true},
      {"goal", "", "Current goal: ship it", false},
      {"goal", "off", "Goal cleared. The agent will finish normally.", false},
      {"grind", "", "No grind goal set. Use `/grind <description>` to set one.", false},
      {"grind", "polish", "Grind goal set. The agent will keep working until max_turns is reached:\n\n> polish", true},
      {"grind", "clear", "Grind cleared. The agent will finish normally.", false},
  };
  add(kickoff("/goal"));
  const auto current = loaded();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    auto result = op()->run_command(c.command, c.args, current, *current.conversation, events.channel.emitter);
    ASSERT_TRUE(result && *result) << (result ? "pass" : result.error().full_message());
    EXPECT_EQ((*result)->done, !c.starts);
    const auto added = appended(**result);
    ASSERT_EQ(added.size(), c.starts ? 2u : 1u);
    EXPECT_EQ(added[0].as_concat_text(), c.text);
    EXPECT_FALSE(added[0].metadata.agent_visible);
    if (c.starts) {
      EXPECT_EQ(added[1].as_concat_text(), "Start working toward this goal now:\n\n**Goal:** " + c.args);
      EXPECT_FALSE(added[1].metadata.user_visible);
      EXPECT_TRUE(added[1].metadata.agent_visible);
    }
    EXPECT_EQ(events.drain().size(), 2u);
  }
  EXPECT_FALSE(agent->goal());
  EXPECT_FALSE(agent->grind());
  auto other = op()->run_command("status", "", current, *current.conversation, events.channel.emitter);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST_F(RetryOperationTest, AGoalRemindsOnceAndIsUsedUpAtTheNextStop) {
  agent->set_goal("ship it");
  add(kickoff("go"));
  provider->replies = {text_reply("done")};
  auto after = drive({op()});
  ASSERT_TRUE(after) << after.error().full_message();

  // The model stopped, was reminded once, and stopped again.
  EXPECT_EQ(provider->calls().size(), 2u);
  const auto stored = stored_messages();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[2].as_concat_text(),
            "Before finishing, check whether the following goal has been fully met:\n\n**Goal:** ship it\n\nIf not, "
            "continue working toward it.");
  EXPECT_FALSE(stored[2].metadata.user_visible);
  ASSERT_NE(stored[2].metadata.operation_note("retry", "nudged"), nullptr);
  EXPECT_FALSE(agent->goal());

  bool noticed = false;
  for (const auto& event : events.drain())
    if (const auto* message = std::get_if<turn_types::MessageEvent>(&event))
      for (const auto& block : message->message.content)
        if (const auto* note = block.as<conversation::SystemNotificationContent>())
          noticed = noticed || note->msg == "Goal: ship it";
  EXPECT_TRUE(noticed);
}

TEST_F(RetryOperationTest, AGrindGoalRemindsAtEveryStop) {
  agent->set_grind("polish");
  const Conversation stopped({kickoff(), Message::assistant().with_text("done")});
  for (int i = 0; i < 3; ++i) {
    auto result = op()->run(session, stopped, events.channel.emitter);
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(appended(**result).at(0).as_concat_text(),
              "Keep working. The grind goal is not yet complete:\n\n**Goal:** polish\n\nContinue until it is fully "
              "done.");
  }
  EXPECT_EQ(agent->grind(), "polish");
  // Mid-turn (a tool request last) nothing is said.
  auto mid = op()->run(session, Conversation({kickoff(), request("r", call("dev__shell"))}), events.channel.emitter);
  ASSERT_TRUE(mid);
  EXPECT_FALSE(*mid);
}

TEST_F(RetryOperationTest, FailingChecksRewindTheTurnUntilTheRetriesAreUsedUp) {
  give_recipe(
      recipe_with_retry(Json{{"max_retries", 2}, {"checks", {{{"type", "shell"}, {"command", "test -f done.flag"}}}}}));
  add(kickoff("go"));
  provider->replies = {text_reply("tried")};
  auto after = drive({op()});
  ASSERT_TRUE(after) << after.error().full_message();

  EXPECT_EQ(provider->calls().size(), 3u);
  const auto stored = stored_messages();
  ASSERT_EQ(stored.size(), 3u);
  const auto* attempts = stored[0].metadata.operation_note("retry", "attempts");
  ASSERT_NE(attempts, nullptr);
  EXPECT_EQ(*attempts, 2);
  EXPECT_EQ(stored[1].as_concat_text(), "tried");
  ASSERT_EQ(stored[2].error_kind(), conversation::MessageErrorKind::Other);
  EXPECT_FALSE(stored[2].metadata.agent_visible);
  const auto* error = stored[2].content.at(0).as<conversation::ErrorContent>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "Maximum retry attempts (2) exceeded. Unable to complete the task successfully.");
}

TEST_F(RetryOperationTest, TheCleanUpRunsInTheSessionsFolderBeforeTheRerun) {
  give_recipe(recipe_with_retry(Json{{"max_retries", 3},
                                     {"checks", {{{"type", "shell"}, {"command", "test -f done.flag"}}}},
                                     {"on_failure", "touch done.flag"}}));
  add(kickoff("go"));
  provider->replies = {text_reply("tried")};
  auto after = drive({op()});
  ASSERT_TRUE(after) << after.error().full_message();
  EXPECT_TRUE(std::filesystem::exists(work.path() / "done.flag"));
  EXPECT_EQ(provider->calls().size(), 2u);
  const auto stored = stored_messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(*stored[0].metadata.operation_note("retry", "attempts"), 1);
}

TEST_F(RetryOperationTest, ACheckPastItsLimitIsARetryErrorWithoutAReset) {
  give_recipe(recipe_with_retry(
      Json{{"max_retries", 2}, {"timeout_seconds", 1}, {"checks", {{{"type", "shell"}, {"command", "sleep 30"}}}}}));
  const Conversation stopped({kickoff(), Message::assistant().with_text("done")});
  auto result = op()->run(session, stopped, events.channel.emitter);
  ASSERT_TRUE(result && *result);
  const auto added = appended(**result);
  ASSERT_EQ(added.size(), 1u);
  const auto* error = added[0].content.at(0).as<conversation::ErrorContent>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "Retry logic encountered an error: Shell command timed out after 1s: sleep 30");
  EXPECT_FALSE((*result)->done);
}

TEST_F(RetryOperationTest, OutsideAutoModeEachCheckIsAskedForFirst) {
  auto updated = agent->update_nuvex_mode(conversation::NuvexMode::Approve, session.id);
  ASSERT_TRUE(updated) << updated.error().full_message();
  give_recipe(
      recipe_with_retry(Json{{"max_retries", 2}, {"checks", {{{"type", "shell"}, {"command", "touch ran.flag"}}}}}));
  add(kickoff("go"));
  add(Message::assistant().with_text("done"));
  const auto current = loaded();

  for (const auto permission : {conversation::Permission::DenyOnce, conversation::Permission::AllowOnce}) {
    const bool allowed = permission == conversation::Permission::AllowOnce;
    SCOPED_TRACE(allowed ? "allowed" : "refused");
    auto running = base::spawn([&] { return op()->run(current, *current.conversation, events.channel.emitter); });
    // The question comes out through the turn's events before anything runs.
    std::optional<std::string> asked;
    while (!asked) {
      auto event = events.channel.receiver.recv();
      ASSERT_TRUE(event);
      if (const auto* message = std::get_if<turn_types::MessageEvent>(&*event))
        for (const auto& block : message->message.content)
          if (const auto* action = block.as<conversation::ActionRequired>())
            if (const auto* question = std::get_if<conversation::ToolConfirmationAction>(&action->data))
              asked = question->id;
    }
    EXPECT_FALSE(std::filesystem::exists(work.path() / "ran.flag"));
    ASSERT_TRUE(turn::submit_tool_confirmation(*agent, session.id, *asked, permission));
    auto result = running.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(std::filesystem::exists(work.path() / "ran.flag"), allowed);
    if (allowed) {
      // The check passed: the turn ends as it is.
      EXPECT_FALSE(*result);
      continue;
    }
    ASSERT_TRUE(*result);
    const auto added = appended(**result);
    ASSERT_EQ(added.size(), 1u);
    const auto* error = added[0].content.at(0).as<conversation::ErrorContent>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, "Retry logic encountered an error: Recipe command was not approved: touch ran.flag");
  }
}

TEST_F(RetryOperationTest, ACancelledTurnRunsNoCheck) {
  give_recipe(
      recipe_with_retry(Json{{"max_retries", 2}, {"checks", {{{"type", "shell"}, {"command", "touch ran.flag"}}}}}));
  agent->set_goal("ship it");
  add(kickoff("go"));
  add(Message::assistant().with_text("done"));
  events.token.cancel();
  auto after = drive({op()});
  ASSERT_TRUE(after) << after.error().full_message();
  EXPECT_TRUE(provider->calls().empty());
  EXPECT_EQ(stored_messages().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(work.path() / "ran.flag"));
  EXPECT_EQ(agent->goal(), "ship it");
}

}  // namespace
}  // namespace nuvex::turn::machine
