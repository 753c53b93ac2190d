#include <gtest/gtest.h>

#include "core/hooks/hook_manager.hpp"
#include "core/turn/persistence.hpp"
#include "core/turn/stop_hooks.hpp"
#include "fakes/scripted_hooks.hpp"
#include "fakes/settings_root.hpp"
#include "persist_fixture.hpp"

namespace nuvex::turn::testing_support {
namespace {

using conversation::Message;
using conversation::SystemNotificationContent;
using conversation::SystemNotificationType;
using fakes::ScriptedHookRule;
using hooks::HookEvent;

class StopHooksTest : public PersistTest {
 protected:
  void install(const fakes::ScriptedHooks& hooks) {
    agent->set_hook_manager(std::make_shared<const hooks::HookManager>(hooks.manager()));
  }
};

// Without an agent: its start-up tasks read the environment on other threads
// while this test changes it.
class StopHookCapTest : public fakes::SettingsRootTest {
 protected:
  StopHookCapTest() : SettingsRootTest({"NUVEX_STOP_HOOK_BLOCK_CAP"}) {}
};

TEST_F(StopHookCapTest, TheCapComesFromTheSettingAndFallsBackToEight) {
  EXPECT_EQ(turn::stop_hook_block_cap(), 8u);
  struct Case {
    const char* value;
    std::uint32_t cap;
  };
  for (const auto& c : {Case{"2", 2}, Case{"0", 0}, Case{"4294967295", 4294967295u}, Case{"4294967296", 8},
                        Case{"-1", 8}, Case{"1.5", 8}, Case{"\"many\"", 8}}) {
    nuvex::testing::ScopedEnv cap("NUVEX_STOP_HOOK_BLOCK_CAP", c.value);
    EXPECT_EQ(turn::stop_hook_block_cap(), c.cap) << c.value;
  }
}

TEST_F(StopHooksTest, RunsOnlyTheStopHooksWithTheirPayload) {
  fakes::ScriptedHooks hooks;
  auto policy = hooks.add(HookEvent::PreToolUse, ScriptedHookRule::Script("tool-policy").denying("no tools"));
  auto watcher = hooks.add(HookEvent::Stop, ScriptedHookRule::Script("watcher"));
  auto guard = hooks.add(HookEvent::Stop, ScriptedHookRule::Script("tests-pass").denying("Run the tests first."));
  auto after = hooks.add(HookEvent::Stop, ScriptedHookRule::Script("after"));
  install(hooks);

  // Ill-formed UTF-8 in the directory is replaced, so the payload can be written.
  auto outcome = turn::emit_stop_hook_blocking(*agent, "20260101_1", "All done.", "/home/me/caf\xe9", {});
  ASSERT_TRUE(outcome.blocked);
  EXPECT_EQ(outcome.blocked->hook_name, "tests-pass");
  EXPECT_EQ(outcome.blocked->reason, "Run the tests first.");

  EXPECT_TRUE(policy->payloads().empty());
  EXPECT_TRUE(after->payloads().empty());
  ASSERT_EQ(watcher->payloads().size(), 1u);
  EXPECT_EQ(base::to_compact(watcher->payloads()[0]),
            R"({"event":"Stop","session_id":"20260101_1","matcher_context":null,"last_assistant_message":"All done.",)"
            "\"working_dir\":\"/home/me/caf\uFFFD\"}");

  install(fakes::ScriptedHooks{});
  EXPECT_FALSE(turn::emit_stop_hook_blocking(*agent, "20260101_1", "All done.", "/w", {}).blocked);
}

TEST(StopHookMessagesTest, DenialNoticeAndWarningTexts) {
  auto denial = stop_hook_denial_context_message("tests-pass", "Line one.\n\nLine two.");
  EXPECT_EQ(denial.role, conversation::Role::User);
  EXPECT_EQ(denial.as_concat_text(),
            "Stop hook `tests-pass` blocked ending this turn:\n\nLine one.\n\nLine two.\n\n"
            "Address this policy hook denial before trying to stop again.");
  EXPECT_FALSE(denial.metadata.user_visible);
  EXPECT_TRUE(denial.metadata.agent_visible);

  auto notice_of = [](const Message& m) {
    EXPECT_EQ(m.role, conversation::Role::Assistant);
    EXPECT_TRUE(m.metadata.user_visible);
    EXPECT_FALSE(m.metadata.agent_visible);
    EXPECT_EQ(m.content.size(), 1u);
    auto* n = m.content.at(0).as<SystemNotificationContent>();
    EXPECT_TRUE(n && n->notification_type == SystemNotificationType::InlineMessage && !n->data);
    return n ? n->msg : "";
  };
  EXPECT_EQ(notice_of(stop_hook_denial_notification("tests-pass")), "Stop hook `tests-pass` blocked ending this turn.");
  EXPECT_EQ(notice_of(stop_hook_block_cap_warning("tests-pass", 2)),
            "Stop hook `tests-pass` blocked the turn from ending more than 2 consecutive times \u2014 overriding and "
            "ending turn to avoid an infinite loop. Set NUVEX_STOP_HOOK_BLOCK_CAP to raise this limit.");
}

// The end-of-turn steps as the loop takes them, so the pieces are checked
// working together: each block adds a denial the model sees, until the count
// passes the cap.
TEST_F(StopHooksTest, AHookThatAlwaysBlocksIsOverriddenPastTheCap) {
  nuvex::testing::ScopedEnv cap_setting("NUVEX_STOP_HOOK_BLOCK_CAP", "2");
  fakes::ScriptedHooks hooks;
  auto guard = hooks.add(HookEvent::Stop, ScriptedHookRule::Script("tests-pass").denying("Run the tests first."));
  install(hooks);
  auto s = new_session();
  conversation::Conversation conversation;
  std::vector<Message> to_user;

  const auto cap = turn::stop_hook_block_cap();
  std::uint32_t blocks = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto outcome = turn::emit_stop_hook_blocking(*agent, s.id, "done", s.working_dir.string(), {});
    if (!outcome.blocked) break;
    if (++blocks > cap) {
      auto warning =
          persist_message_with_id(*sessions, s.id, stop_hook_block_cap_warning(outcome.blocked->hook_name, cap));
      ASSERT_TRUE(warning);
      to_user.push_back(*warning);
      break;
    }
    ASSERT_TRUE(persist_and_push_message_with_id(
        conversation, *sessions, s.id,
        stop_hook_denial_context_message(outcome.blocked->hook_name, outcome.blocked->reason)));
    to_user.push_back(stop_hook_denial_notification(outcome.blocked->hook_name));
  }

  EXPECT_EQ(guard->payloads().size(), 3u);
  ASSERT_EQ(conversation.size(), 2u);  // the warning never reaches the model
  auto stored = stored_messages(s.id);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].as_concat_text(), conversation.messages()[0].as_concat_text());
  EXPECT_FALSE(stored[2].metadata.agent_visible);
  ASSERT_EQ(to_user.size(), 3u);
  EXPECT_EQ(to_user.back().id, stored[2].id);
  EXPECT_NE(stored[2].content.at(0).as<SystemNotificationContent>()->msg.find("more than 2 consecutive"),
            std::string::npos);
}

}  // namespace
}  // namespace nuvex::turn::testing_support
