#include "core/hooks/hook_manager.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "base/log.hpp"
#include "fakes/scripted_hooks.hpp"

namespace nuvex::hooks {
namespace {

using base::Json;
using fakes::ScriptedHooks;
using Script = fakes::ScriptedHookRule::Script;

HookContext pre_tool_use(std::string tool = "developer__shell") {
  return HookContext(HookEvent::PreToolUse, "s-1")
      .with_tool(std::move(tool), Json{{"command", "ls"}})
      .with_tool_call_id("call-1");
}

bool logged(const base::log::Capture& capture, std::string_view message) {
  for (const auto& record : capture.records())
    if (record.message == message) return true;
  return false;
}

TEST(HookContextTest, PayloadKeepsItsKeyOrderAndLeavesAbsentFieldsOut) {
  // Only the match text is written as null when unset.
  EXPECT_EQ(base::to_compact(to_json(HookContext(HookEvent::SessionEnd, "s-1"))),
            R"({"event":"SessionEnd","session_id":"s-1","matcher_context":null})");

  HookContext full(HookEvent::Stop, "s-2");
  full.cause = "hook_failure";
  full.reason = "r";
  full.blocked_by = "b";
  full.policy_evaluated = true;
  full.decision = "deny";
  full.working_dir = "/w";
  full.last_assistant_message = "bye";
  full.message = "m";
  full.tool_output = Json{{"ok", true}};
  full.tool_input = Json{{"path", "a"}};
  full.tool_name = "t";
  full.tool_call_id = "c";
  full.matcher_context = "ls -l";
  EXPECT_EQ(base::to_compact(to_json(full)),
            R"({"event":"Stop","session_id":"s-2","matcher_context":"ls -l","tool_call_id":"c","tool_name":"t",)"
            R"("tool_input":{"path":"a"},"tool_output":{"ok":true},"message":"m","last_assistant_message":"bye",)"
            R"("working_dir":"/w","decision":"deny","policy_evaluated":true,"blocked_by":"b","reason":"r",)"
            R"("cause":"hook_failure"})");
}

TEST(HookContextTest, TheToolNameWinsTheMatchTextOverAMessage) {
  auto tool_first = HookContext(HookEvent::PreToolUse, "s").with_tool("shell", std::nullopt).with_message("hi");
  EXPECT_EQ(tool_first.matcher_context, "shell");
  auto message_first = HookContext(HookEvent::PreToolUse, "s").with_message("hi").with_tool("shell", std::nullopt);
  EXPECT_EQ(message_first.matcher_context, "shell");
  EXPECT_EQ(HookContext(HookEvent::UserPromptSubmit, "s").with_message("fix it").matcher_context, "fix it");
}

TEST(HookContextTest, EventsKeepTheirOrder) {
  const std::vector<std::string_view> names = {"PreToolUse",           "PreToolUseResult",    "PostToolUse",
                                               "PostToolUseFailure",   "SessionStart",        "SessionEnd",
                                               "UserPromptSubmit",     "BeforeReadFile",      "AfterFileEdit",
                                               "BeforeShellExecution", "AfterShellExecution", "Stop"};
  ASSERT_EQ(names.size(), kHookEventCount);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(to_string(static_cast<HookEvent>(i)), names[i]);
}

TEST(HookContextTest, PreToolUseOutcomeFillsTheVerdictFields) {
  auto allowed = HookContext(HookEvent::PreToolUseResult, "s").with_pre_tool_use_outcome(HookChainOutcome{});
  EXPECT_EQ(base::to_compact(to_json(allowed)),
            R"({"event":"PreToolUseResult","session_id":"s","matcher_context":null,"decision":"allow",)"
            R"("policy_evaluated":false})");

  // A chain that passed over a failed hook still allows, and says so.
  HookChainOutcome passed_over{true, std::nullopt, true};
  EXPECT_EQ(base::to_compact(to_json(HookContext(HookEvent::PreToolUseResult, "s").with_pre_tool_use_outcome(passed_over))),
            R"({"event":"PreToolUseResult","session_id":"s","matcher_context":null,"decision":"allow",)"
            R"("policy_evaluated":true,"cause":"hook_failure"})");

  HookChainOutcome denied{true, HookBlock{HookBlock::Kind::Denied, "guard", "no shells"}};
  auto refused = HookContext(HookEvent::PreToolUseResult, "s").with_pre_tool_use_outcome(denied);
  EXPECT_EQ(base::to_compact(to_json(refused)),
            R"({"event":"PreToolUseResult","session_id":"s","matcher_context":null,"decision":"deny",)"
            R"("policy_evaluated":true,"blocked_by":"guard","reason":"no shells","cause":"policy_denial"})");
}

TEST(HookChainOutcomeTest, DenialTextsAndKinds) {
  EXPECT_EQ(HookChainOutcome{}.denial(), std::nullopt);
  EXPECT_EQ((HookChainOutcome{true, std::nullopt}.denial()), std::nullopt);
  EXPECT_EQ((HookChainOutcome{true, std::nullopt, true}.denial()), std::nullopt);

  auto denied = HookChainOutcome{true, HookBlock{HookBlock::Kind::Denied, "guard", "shell is off"}}.denial();
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->message,
            "Tool call denied by policy hook `guard`: shell is off. Do not retry; this is a policy denial, not a "
            "transient failure.");
  EXPECT_EQ(denied->kind, "hook_denied");

  auto failed = HookChainOutcome{true, HookBlock{HookBlock::Kind::Failed, "audit", "exit status 3"}}.denial();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message,
            "Tool call blocked because policy hook `audit` could not complete: exit status 3. That hook is configured "
            "to block on failure.");
  EXPECT_EQ(failed->kind, "hook_failed");
}

TEST(HookManagerTest, EmitRunsMatchingRulesInOrderWithThePayload) {
  ScriptedHooks hooks;
  auto any = hooks.add(HookEvent::BeforeShellExecution, Script("any"));
  auto ls_only = hooks.add(HookEvent::BeforeShellExecution, Script("ls").matching("ls"));
  auto failing = hooks.add(HookEvent::BeforeShellExecution, Script("broken").failing("cannot start"));
  auto other_event = hooks.add(HookEvent::AfterShellExecution, Script("after"));
  auto manager = hooks.manager();
  EXPECT_TRUE(manager.has_hooks(HookEvent::BeforeShellExecution));
  EXPECT_FALSE(manager.has_hooks(HookEvent::Stop));

  HookContext context = HookContext(HookEvent::BeforeShellExecution, "s-1").with_tool("shell", Json{{"command", "ls"}});
  context.matcher_context = "ls";
  context.working_dir = "/w";
  base::log::Capture capture;
  manager.emit(context);
  context.matcher_context = "rm -rf /";
  manager.emit(context);

  const Json expected =
      Json::parse(R"({"event":"BeforeShellExecution","session_id":"s-1","matcher_context":"ls","tool_name":"shell",)"
                  R"("tool_input":{"command":"ls"},"working_dir":"/w"})");
  ASSERT_EQ(any->payloads().size(), 2u);
  EXPECT_EQ(any->payloads()[0], expected);
  EXPECT_EQ(ls_only->payloads(), std::vector<Json>{expected});
  EXPECT_EQ(failing->payloads().size(), 2u);  // a failure stops nothing
  EXPECT_TRUE(other_event->payloads().empty());
  EXPECT_TRUE(logged(capture, "Running plugin hook"));
  EXPECT_TRUE(logged(capture, "Plugin hook failed"));
}

TEST(HookManagerTest, PolicyChainStopsAtTheFirstDenial) {
  ScriptedHooks hooks;
  auto other_tool = hooks.add(HookEvent::PreToolUse, Script("editor").matching("developer__edit").denying("x"));
  auto allow = hooks.add(HookEvent::PreToolUse, Script("first"));
  auto deny = hooks.add(HookEvent::PreToolUse, Script("guard").denying("no shells"));
  auto after = hooks.add(HookEvent::PreToolUse, Script("late").denying("never reached"));

  auto outcome = hooks.manager().emit_blocking_with_outcome(pre_tool_use());
  EXPECT_EQ(outcome, (HookChainOutcome{true, HookBlock{HookBlock::Kind::Denied, "guard", "no shells"}}));
  EXPECT_EQ(outcome.cause(), OutcomeCause::PolicyDenial);
  EXPECT_TRUE(other_tool->payloads().empty());
  EXPECT_EQ(allow->payloads().size(), 1u);
  EXPECT_EQ(deny->payloads(), std::vector<Json>{Json::parse(
                                  R"({"event":"PreToolUse","session_id":"s-1","matcher_context":"developer__shell",)"
                                  R"("tool_call_id":"call-1","tool_name":"developer__shell",)"
                                  R"("tool_input":{"command":"ls"}})")});
  EXPECT_TRUE(after->payloads().empty());
}

TEST(HookManagerTest, NoMatchingRuleAllowsWithoutEvaluating) {
  ScriptedHooks hooks;
  hooks.add(HookEvent::PreToolUse, Script("editor").matching("developer__edit").denying("x"));
  EXPECT_EQ(hooks.manager().emit_blocking_with_outcome(pre_tool_use()), HookChainOutcome{});
  EXPECT_EQ(HookManager().emit_blocking_with_outcome(pre_tool_use()), HookChainOutcome{});
}

TEST(HookManagerTest, RuleThatCannotRunBlocksOrIsSkippedAsConfigured) {
  {
    ScriptedHooks hooks;
    hooks.add(HookEvent::PreToolUse, Script("lenient").failing("timed out"));
    auto next = hooks.add(HookEvent::PreToolUse, Script("next"));
    auto outcome = hooks.manager().emit_blocking_with_outcome(pre_tool_use());
    EXPECT_EQ(outcome, (HookChainOutcome{true, std::nullopt, true}));
    EXPECT_EQ(outcome.cause(), OutcomeCause::HookFailure);
    EXPECT_EQ(next->payloads().size(), 1u);
  }
  {
    ScriptedHooks hooks;
    hooks.add(HookEvent::PreToolUse, Script("strict").failing("timed out").blocking_on_failure());
    auto next = hooks.add(HookEvent::PreToolUse, Script("next"));
    auto outcome = hooks.manager().emit_blocking_with_outcome(pre_tool_use());
    EXPECT_EQ(outcome,
              (HookChainOutcome{false, HookBlock{HookBlock::Kind::Failed, "strict", "the hook command failed to run"}}));
    EXPECT_EQ(outcome.denial()->kind, "hook_failed");
    EXPECT_TRUE(next->payloads().empty());
  }
  {
    // Only a PreToolUse chain blocks on failure; a Stop chain goes on.
    ScriptedHooks hooks;
    hooks.add(HookEvent::Stop, Script("strict").failing("down").blocking_on_failure());
    auto outcome = hooks.manager().emit_blocking_with_outcome(HookContext(HookEvent::Stop, "s"));
    EXPECT_FALSE(outcome.blocked);
    EXPECT_TRUE(outcome.hook_failed);
  }
}

TEST(HookManagerTest, ContextThatCannotBeSerialisedRunsNoRule) {
  ScriptedHooks hooks;
  auto lenient = hooks.add(HookEvent::PreToolUse, Script("lenient"));
  auto strict = hooks.add(HookEvent::PreToolUse, Script("strict").blocking_on_failure());
  auto observer = hooks.add(HookEvent::PostToolUse, Script("observer"));
  auto manager = hooks.manager();
  const std::string bad_utf8 = "rm \xff";

  base::log::Capture capture;
  auto outcome = manager.emit_blocking_with_outcome(pre_tool_use(bad_utf8));
  EXPECT_EQ(outcome, (HookChainOutcome{false,
                                       HookBlock{HookBlock::Kind::Failed, "strict", "the hook payload could not be serialized"},
                                       true}));
  EXPECT_TRUE(strict->payloads().empty());
  EXPECT_TRUE(lenient->payloads().empty());

  manager.emit(HookContext(HookEvent::PostToolUse, "s").with_tool(bad_utf8, std::nullopt));
  EXPECT_TRUE(observer->payloads().empty());
  EXPECT_TRUE(logged(capture, "Failed to serialize hook context"));
}

TEST(HookManagerTest, PreToolUseResultHooksSeeTheOutcomeAndACopyIsASnapshot) {
  ScriptedHooks hooks;
  auto result = hooks.add(HookEvent::PreToolUseResult, Script("result").matching("developer__shell"));
  auto snapshot = hooks.manager();
  hooks.add(HookEvent::PostToolUse, Script("added later"));
  EXPECT_FALSE(snapshot.has_hooks(HookEvent::PostToolUse));

  HookChainOutcome outcome{true, HookBlock{HookBlock::Kind::Denied, "guard", "no"}};
  snapshot.emit_pre_tool_use_result(HookContext(HookEvent::PreToolUseResult, "s-1")
                                        .with_tool("developer__shell", std::nullopt)
                                        .with_pre_tool_use_outcome(outcome));
  EXPECT_EQ(result->payloads(),
            std::vector<Json>{Json::parse(R"({"event":"PreToolUseResult","session_id":"s-1",)"
                                          R"("matcher_context":"developer__shell","tool_name":"developer__shell",)"
                                          R"("decision":"deny","policy_evaluated":true,"blocked_by":"guard",)"
                                          R"("reason":"no","cause":"policy_denial"})")});
}

}  // namespace
}  // namespace nuvex::hooks
