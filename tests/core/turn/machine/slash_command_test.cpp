// The slash-command operation offering a kickoff's command to the operations
// it holds, and `/status` answered in place of the model.

#include "core/turn/machine/slash_command.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_ops_fixture.hpp"
#include "core/turn/status_report.hpp"
#include "fakes/scoped_env.hpp"

namespace nuvex::turn::machine {
namespace {

using conversation::Message;
using testing_support::RecordingOperation;

class SlashCommandTest : public testing_support::CommandOpsTest {
 protected:
  std::vector<std::shared_ptr<NuvexOperation>> slash_list() {
    return {std::make_shared<SlashCommandOperation>(std::vector<std::shared_ptr<NuvexOperation>>{
        recorder, std::make_shared<StatusOperation>(provider_types::ModelConfig("gpt-4o"), provider)})};
  }
  std::shared_ptr<RecordingOperation> recorder = std::make_shared<RecordingOperation>();
  nuvex::testing::ScopedEnv limit_{"NUVEX_CONTEXT_LIMIT", "200000"};
};

constexpr std::string_view kEmptyReport =
    "**Session status**\n\n- Model: gpt-4o\n- Provider: openai\n- Mode: auto\n- Tokens (lifetime): 0\n- Context: 0 / "
    "200000 tokens (0%)";

TEST_F(SlashCommandTest, StatusIsAnsweredWithoutTheModelAndHiddenFromIt) {
  const auto turn = run_turn("  /status  ", slash_list());
  ASSERT_TRUE(turn.outcome) << turn.outcome.error().full_message();
  EXPECT_TRUE(provider->calls().empty());

  const auto messages = stored();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].as_concat_text(), "  /status  ");
  EXPECT_TRUE(user_only(messages[0]));
  EXPECT_EQ(messages[1].role, conversation::Role::Assistant);
  EXPECT_EQ(messages[1].as_concat_text(), kEmptyReport);
  EXPECT_TRUE(user_only(messages[1]));
  // The command's copy first, then the report, under the ids they are stored with.
  EXPECT_EQ(emitted_texts(turn.events), (std::vector<std::string>{"  /status  ", std::string(kEmptyReport)}));
  const auto* shown = std::get_if<turn_types::MessageEvent>(&turn.events.back());
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->message.id, messages[1].id);
  EXPECT_EQ(recorder->offered, (std::vector<std::pair<std::string, std::string>>{{"status", ""}}));
}

TEST_F(SlashCommandTest, StatusReportsTheSessionsModeAndTokens) {
  conversation::Usage current;
  current.total_tokens = 1234;
  ASSERT_TRUE(sessions->update(session.id).usage(current).nuvex_mode(conversation::NuvexMode::Approve).apply({}));
  conversation::Usage lifetime;
  lifetime.total_tokens = 9000;
  ASSERT_TRUE(sessions->update(session.id).accumulated_usage(lifetime).apply({}));

  ASSERT_TRUE(run_turn("/status with words", slash_list()).outcome);
  const auto messages = stored();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].as_concat_text(),
            "**Session status**\n\n- Model: gpt-4o\n- Provider: openai\n- Mode: approve\n- Tokens (lifetime): 9000\n- "
            "Context: 1234 / 200000 tokens (1%)");
  EXPECT_EQ(recorder->offered, (std::vector<std::pair<std::string, std::string>>{{"status", "with words"}}));
}

TEST_F(SlashCommandTest, ContextShareIsRoundedAndCapped) {
  EXPECT_EQ(turn::context_share(0, 0), "N/A");
  EXPECT_EQ(turn::context_share(150000, 100000), "100%");
  EXPECT_EQ(turn::context_share(1234, 200000), "1%");
  EXPECT_EQ(turn::context_share(500, 200000), "0%");
  EXPECT_EQ(turn::context_share(1000, 200000), "1%");  // 0.5 rounds away from zero
}

// Texts that are no `/status` command reach the model; what the held
// operations were offered, if anything.
TEST_F(SlashCommandTest, WhatCountsAsACommand) {
  struct Case {
    std::string_view prompt;
    std::vector<std::pair<std::string, std::string>> offered;
  };
  const std::vector<Case> cases = {
      {"/Status", {{"Status", ""}}},  // names compare case-sensitively
      {"/summarize", {{"compact", ""}}},
      {"Please compact this conversation", {{"compact", ""}}},
      {"please compact this conversation", {}},
      {"/", {{"", ""}}},
      {"/recipe  a  b ", {{"recipe", "a  b"}}},
      {"status /status", {}},
  };
  for (const auto& c : cases) {
    recorder->offered.clear();
    const std::size_t calls_before = provider->calls().size();
    ASSERT_TRUE(run_turn(c.prompt, slash_list()).outcome) << c.prompt;
    EXPECT_EQ(recorder->offered, c.offered) << c.prompt;
    EXPECT_EQ(provider->calls().size(), calls_before + 1) << c.prompt;
    EXPECT_EQ(stored().back().as_concat_text(), "model answer") << c.prompt;
  }
}

TEST_F(SlashCommandTest, SwitchedOffCommandsGoToTheModel) {
  nuvex::testing::ScopedEnv off("NUVEX_SLASH_COMMANDS_ENABLED", "false");
  ASSERT_TRUE(run_turn("/status", slash_list()).outcome);
  EXPECT_TRUE(recorder->offered.empty());
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].messages.back().as_concat_text().find("/status"), std::string::npos);
  EXPECT_TRUE(stored().front().metadata.agent_visible);
}

TEST_F(SlashCommandTest, UnreadableSwitchKeepsCommandsOn) {
  nuvex::testing::ScopedEnv odd("NUVEX_SLASH_COMMANDS_ENABLED", "maybe");
  ASSERT_TRUE(run_turn("/status", slash_list()).outcome);
  EXPECT_TRUE(provider->calls().empty());
}

TEST_F(SlashCommandTest, ACommandIsOfferedOnlyWhileTheKickoffIsTheLastMessage) {
  store(Message::user().with_text("/status"));
  store(Message::assistant().with_text("earlier answer"));
  ASSERT_TRUE(run_turn("", slash_list()).outcome);
  EXPECT_TRUE(recorder->offered.empty());
  EXPECT_EQ(stored().size(), 2u);  // the conversation ends with an answer: nothing to do
}

TEST_F(SlashCommandTest, ACancelledTurnAnswersNoCommand) {
  base::CancellationToken token;
  token.cancel();
  ASSERT_TRUE(run_turn("/status", slash_list(), token).outcome);
  EXPECT_TRUE(recorder->offered.empty());
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(SlashCommandTest, AHeldOperationsErrorEndsTheStep) {
  nuvex::testing::ScopedEnv zero("NUVEX_CONTEXT_LIMIT", "0");
  const auto turn = run_turn("/status", slash_list());
  ASSERT_FALSE(turn.outcome);
  EXPECT_NE(turn.outcome.error().full_message().find("NUVEX_CONTEXT_LIMIT"), std::string::npos)
      << turn.outcome.error().full_message();
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_TRUE(turn.events.empty());
}

// Answers every command with its name, shown to the user only.
class EchoOperation final : public NuvexOperation {
 public:
  std::string_view name() const override { return "echo"; }
  Result run(const session::Session&, const conversation::Conversation&, agent_engine::Emitter&) override {
    return NuvexOperationResult();
  }
  Result run_command(std::string_view command, std::string_view, const session::Session&,
                     const conversation::Conversation&, agent_engine::Emitter& emitter) override {
    NuvexStepResult answer;
    answer.effects.push_back(agent_engine::ConversationEffect::append(
        emitter.message(Message::assistant().with_text(fmt::format("echo {}", command)))));
    answer.done = true;
    return NuvexOperationResult(std::move(answer));
  }
};

TEST_F(SlashCommandTest, TheFirstHeldOperationThatAnswersWins) {
  std::vector<std::shared_ptr<NuvexOperation>> held = {
      recorder, std::make_shared<EchoOperation>(),
      std::make_shared<StatusOperation>(provider_types::ModelConfig("gpt-4o"), provider)};
  const auto turn = run_turn("/status", {std::make_shared<SlashCommandOperation>(std::move(held))});
  ASSERT_TRUE(turn.outcome);
  EXPECT_EQ(stored().back().as_concat_text(), "echo status");
  EXPECT_EQ(recorder->offered.size(), 1u);
  EXPECT_TRUE(provider->calls().empty());
}

TEST_F(SlashCommandTest, NoKickoffFailsTheStep) {
  store(Message::assistant().with_text("only an answer"));
  const auto turn = run_turn("", slash_list());
  ASSERT_FALSE(turn.outcome);
  EXPECT_EQ(turn.outcome.error().message(), "state machine conversation has no kickoff message");

  // Switched off, the operation does not look at the conversation at all.
  nuvex::testing::ScopedEnv off("NUVEX_SLASH_COMMANDS_ENABLED", "false");
  auto loaded = sessions->get_session(session.id, true, {});
  ASSERT_TRUE(loaded && loaded->conversation);
  auto channel = agent_engine::make_event_channel({}, 8);
  const auto passed = slash_list().front()->run(*loaded, *loaded->conversation, channel.emitter);
  ASSERT_TRUE(passed) << passed.error().full_message();
  EXPECT_FALSE(*passed);
}

}  // namespace
}  // namespace nuvex::turn::machine
