// The hooks at the two ends of a state-machine turn: the entry hooks before
// the model's first reply, the Stop policy hooks after its final answer.

#include <gtest/gtest.h>

#include "core/turn/machine/catalogue.hpp"
#include "core/turn/machine/entry_hook.hpp"
#include "core/turn/machine/foreground_subagent.hpp"
#include "core/turn/machine/steer_operation.hpp"
#include "core/turn/machine/stop_hook.hpp"
#include "core/turn/stop_hooks.hpp"
#include "hooks_ops_fixture.hpp"

namespace nuvex::turn::machine {
namespace {

using namespace testing_support;

class StopHookTest : public HooksOpsTest {
 protected:
  std::shared_ptr<StopHookOperation> stop_op(std::uint32_t cap) {
    return std::make_shared<StopHookOperation>(hook_rules(), cap);
  }
};

TEST_F(StopHookTest, ARefusingHookSendsTheModelBackUpToTheCapThenTheOverrideEndsTheTurn) {
  auto guard = scripted.add(HookEvent::Stop, Script("guard").denying("tests are failing"));
  provider->replies = {say("done")};
  add(Message::user().with_text("go"));

  auto ran = run_turn({stop_op(8)});
  ASSERT_TRUE(ran) << ran.error().full_message();

  // Eight denials for the model, then the ninth refusal ends the turn.
  EXPECT_EQ(provider->calls().size(), 9u);
  EXPECT_EQ(guard->payloads().size(), 9u);
  const auto stored = stored_turn();
  ASSERT_EQ(stored.size(), 1u + 9u + 8u + 1u);
  std::size_t denials = 0;
  for (const auto& m : stored) {
    if (m.metadata.operation_note("stop_hook", "denied") == nullptr) continue;
    ++denials;
    EXPECT_EQ(m.role, conversation::Role::User);
    EXPECT_FALSE(m.metadata.user_visible);
    EXPECT_TRUE(m.metadata.agent_visible);
    EXPECT_EQ(m.as_concat_text(),
              "Stop hook `guard` blocked ending this turn:\n\ntests are failing\n\nAddress this policy hook denial "
              "before trying to stop again.");
  }
  EXPECT_EQ(denials, 8u);
  const Message& last = stored.back();
  EXPECT_EQ(shown_text(last),
            "Stop hook `guard` blocked the turn from ending more than 8 consecutive times \u2014 overriding and "
            "ending turn to avoid an infinite loop. Set NUVEX_STOP_HOOK_BLOCK_CAP to raise this limit.");
  EXPECT_TRUE(last.metadata.user_visible);
  EXPECT_FALSE(last.metadata.agent_visible);
  // The model reads the reason on its next call.
  std::string second_request;
  for (const auto calls = provider->calls(); const auto& m : calls[1].messages) second_request += m.as_concat_text();
  EXPECT_NE(second_request.find("tests are failing"), std::string::npos);

  // The user saw each refusal as a notice that is not stored.
  const auto shown = message_texts(drain());
  EXPECT_EQ(std::ranges::count(shown, "Stop hook `guard` blocked ending this turn."), 8);
  for (const auto& m : stored) EXPECT_NE(shown_text(m), "Stop hook `guard` blocked ending this turn.");
  // The payload carries what the user was shown of the answer.
  const auto payload = guard->payloads().front();
  EXPECT_EQ(payload["event"], "Stop");
  EXPECT_EQ(payload["session_id"], session.id);
  EXPECT_EQ(payload["last_assistant_message"], "done");
  EXPECT_EQ(payload["working_dir"], work.path().string());
}

TEST_F(StopHookTest, CapZeroEndsAtTheFirstRefusalAndAnAllowingChainEndsTheTurnQuietly) {
  scripted.add(HookEvent::Stop, Script("guard").denying("no"));
  provider->replies = {say("done")};
  add(Message::user().with_text("go"));
  ASSERT_TRUE(run_turn({stop_op(0)}));
  EXPECT_EQ(provider->calls().size(), 1u);
  const auto stored = stored_turn();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_NE(shown_text(stored.back()).find("more than 0 consecutive times"), std::string::npos);

  // A chain that allows (no rules at all here) ends the turn with nothing added.
  session = new_session();
  add(Message::user().with_text("go"));
  ASSERT_TRUE(run_turn({std::make_shared<StopHookOperation>(nullptr, 8)}));
  EXPECT_EQ(stored_turn().size(), 2u);
}

TEST_F(StopHookTest, WhatTheHooksAreAskedAbout) {
  auto guard = scripted.add(HookEvent::Stop, Script("guard").denying("again"));
  auto op = stop_op(2);
  mcp::CallToolRequestParams call;
  call.name = "dev__shell";
  call.arguments = Json::object();
  Message hidden = Message::assistant().with_text("hidden");
  hidden.metadata.user_visible = false;
  Message denied_before = Message::user().with_text("earlier denial");
  denied_before.metadata.user_visible = false;
  denied_before.metadata.set_operation_note("stop_hook", "denied", true);

  struct Case {
    const char* name;
    std::vector<Message> messages;
    bool runs_hooks;
    std::optional<std::string> last_assistant_message;
    bool denies;  // else the override
  };
  const std::vector<Case> cases = {
      {"a tool request is no stop",
       {Message::user().with_text("go"), Message::assistant().with_tool_request("c1", call)},
       false,
       {},
       false},
      {"only thinking and hidden text: no text for the hooks",
       {Message::user().with_text("go"), Message::assistant().with_thinking("hmm", "sig"), hidden},
       true,
       std::nullopt,
       true},
      {"the trailing run of shown answers, joined",
       {Message::user().with_text("go"), Message::assistant().with_text("a"), Message::assistant().with_text("b")},
       true,
       "ab",
       true},
      {"notes before the kickoff count for nothing",
       {Message::user().with_text("go"), denied_before, denied_before, Message::user().with_text("new"),
        Message::assistant().with_text("x")},
       true,
       "x",
       true},
      {"two denials in this turn reach cap 2",
       {Message::user().with_text("go"), Message::assistant().with_text("x"), denied_before,
        Message::assistant().with_text("x"), denied_before, Message::assistant().with_text("y")},
       true,
       "y",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = guard->payloads().size();
    auto answer = op->run(session, Conversation(c.messages), channel.emitter);
    ASSERT_TRUE(answer) << answer.error().message();
    if (!c.runs_hooks) {
      EXPECT_FALSE(*answer);
      EXPECT_EQ(guard->payloads().size(), before);
      continue;
    }
    ASSERT_TRUE(*answer);
    ASSERT_EQ(guard->payloads().size(), before + 1);
    const auto payload = guard->payloads().back();
    if (c.last_assistant_message) {
      EXPECT_EQ(payload.value("last_assistant_message", ""), *c.last_assistant_message);
    } else {
      EXPECT_FALSE(payload.contains("last_assistant_message")) << payload.dump();
    }
    const auto added = appended(**answer);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ((*answer)->done, !c.denies);
    EXPECT_EQ(added[0].metadata.operation_note("stop_hook", "denied") != nullptr, c.denies);
  }
  drain();

  auto missing = op->run(session, Conversation({Message::assistant().with_text("x")}), channel.emitter);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "state machine conversation has no kickoff message");
}

TEST_F(StopHookTest, AFailingHookNeverKeepsTheTurnGoing) {
  // Blocking on failure is for tool calls: a broken Stop hook must not trap
  // the turn.
  scripted.add(HookEvent::Stop, Script("skipped").failing("not blocking"));
  scripted.add(HookEvent::Stop, Script("strict").failing("policy server down").blocking_on_failure());
  auto answer = stop_op(8)->run(
      session, Conversation({Message::user().with_text("go"), Message::assistant().with_text("x")}), channel.emitter);
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE(appended(**answer).empty());
  EXPECT_TRUE((*answer)->done);
}

TEST_F(StopHookTest, BothEnginesWordARefusalAlike) {
  // The classic loop's texts are the ones this operation stores and shows.
  EXPECT_EQ(shown_text(turn::stop_hook_denial_notification("g")), "Stop hook `g` blocked ending this turn.");
  const auto denial = turn::stop_hook_denial_context_message("g", "why");
  EXPECT_FALSE(denial.metadata.user_visible);
  EXPECT_TRUE(denial.metadata.agent_visible);
}

class EntryHookTest : public HooksOpsTest {
 protected:
  EntryHookTest() {
    start = scripted.add(HookEvent::SessionStart, Script("start"));
    prompt = scripted.add(HookEvent::UserPromptSubmit, Script("prompt"));
  }
  std::shared_ptr<EntryHookOperation> op() { return std::make_shared<EntryHookOperation>(hook_rules()); }

  std::shared_ptr<fakes::ScriptedHookRule> start;
  std::shared_ptr<fakes::ScriptedHookRule> prompt;
};

TEST_F(EntryHookTest, SessionStartOncePerSessionAndUserPromptSubmitPerPrompt) {
  provider->replies = {say("hello")};
  add(Message::user().with_text("first"));
  ASSERT_TRUE(run_turn({op()}));
  add(Message::user().with_text("second"));
  ASSERT_TRUE(run_turn({op()}));

  ASSERT_EQ(start->payloads().size(), 1u);
  EXPECT_EQ(start->payloads()[0]["session_id"], session.id);
  EXPECT_EQ(start->payloads()[0]["working_dir"], work.path().string());
  EXPECT_EQ(payload_field(*prompt, "message"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(prompt->payloads()[0]["working_dir"], work.path().string());
  EXPECT_EQ(provider->calls().size(), 2u);
}

// Answers the first step with a notice only the user sees and lets the
// turn go on, as a compaction before the model's first reply does.
class NoticeOnceOperation final : public NuvexOperation {
 public:
  std::string_view name() const override { return "notice"; }
  Result run(const session::Session&, const Conversation& conversation, agent_engine::Emitter&) override {
    if (conversation.messages().back().role != conversation::Role::User) return NuvexOperationResult();
    return NuvexStepResult{.effects = {ConversationEffect::append(Message::assistant().with_system_notification(
                               conversation::SystemNotificationType::InlineMessage, "compacted"))},
                           .operation = {},
                           .done = false};
  }
};

TEST_F(EntryHookTest, AStepAnsweredBeforeTheFirstReplyDoesNotAnnounceThePromptAgain) {
  provider->replies = {say("hello")};
  add(Message::user().with_text("first"));
  ASSERT_TRUE(run_turn({op(), std::make_shared<NoticeOnceOperation>()}));
  EXPECT_EQ(texts_of(stored_turn()), (std::vector<std::string>{"first", "compacted", "hello"}));
  EXPECT_EQ(start->payloads().size(), 1u);
  EXPECT_EQ(payload_field(*prompt, "message"), std::vector<std::string>{"first"});
}

// Messages without ids, so each run is a fresh look at the turn.
TEST_F(EntryHookTest, TheHooksFireUntilTheModelHasReplied) {
  auto entry = op();
  auto notice =
      Message::assistant().with_system_notification(conversation::SystemNotificationType::InlineMessage, "compacting");
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::size_t prompts;
  };
  const std::vector<Case> cases = {
      {"only the kickoff", {Message::user().with_text("go")}, 1},
      {"a notice only the user sees is no reply", {Message::user().with_text("go"), notice}, 1},
      {"a reply both see", {Message::user().with_text("go"), Message::assistant().with_text("hi")}, 0},
      {"an error", {Message::user().with_text("go"), Message::assistant().with_error("down")}, 0},
      {"a kickoff with no text", {Message::user().with_image("aGk=", "image/png")}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = prompt->payloads().size();
    auto answer = entry->run(session, Conversation(c.messages), channel.emitter);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_FALSE(*answer);
    EXPECT_EQ(prompt->payloads().size() - before, c.prompts);
  }
  // The kickoff was the first prompt every time, so each run that fired did
  // it as a session start too.
  EXPECT_EQ(start->payloads().size(), 3u);

  auto missing = entry->run(session, Conversation(), channel.emitter);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "state machine conversation has no kickoff message");
}

}  // namespace
}  // namespace nuvex::turn::machine

namespace nuvex::turn::machine {
namespace {

using namespace testing_support;

// Built from the agent as the assembly builds them, the turn-edge
// operations take their places in the catalogue's order.
TEST_F(HooksOpsTest, TheTurnEdgeOperationsTakeTheirPlacesInTheList) {
  const auto machine_token = token.child_token();
  std::vector<std::shared_ptr<NuvexOperation>> operations = {
      std::make_shared<StopHookOperation>(agent->hook_manager(), turn::stop_hook_block_cap()),
      std::make_shared<ForegroundSubagentOperation>(agent->sessions(), agent->mcp_apps_enabled(), machine_token),
      std::make_shared<SteerOperation>(agent->steering_queue(session.id), agent->hook_manager()),
      std::make_shared<EntryHookOperation>(agent->hook_manager()),
  };
  auto runner = std::make_shared<NuvexInferenceRunner>(std::make_shared<NuvexInferenceProvider>(provider, std::nullopt),
                                                       provider_types::ModelConfig("m1"));
  auto steps = catalogue_steps(std::move(operations), std::move(runner));
  ASSERT_TRUE(steps) << steps.error().message();
  std::vector<std::string> names;
  for (const auto& step : *steps) names.emplace_back(step.as_operation().name());
  EXPECT_EQ(names, (std::vector<std::string>{"entry_hook", "steer", "foreground_subagent", "stop_hook", "llm"}));
}

}  // namespace
}  // namespace nuvex::turn::machine
