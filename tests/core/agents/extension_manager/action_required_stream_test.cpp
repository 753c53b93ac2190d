#include "core/agents/extension_manager/action_required_stream.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace nuvex::agents::extension_manager {
namespace {

using namespace std::chrono_literals;

class ActionRequiredStreamTest : public ::testing::Test {
 protected:
  std::shared_ptr<action_required::ActionRequiredManager> manager =
      std::make_shared<action_required::ActionRequiredManager>();

  // Asks through the manager as a server's elicitation does; the answer is
  // not awaited (a short time-out).
  std::string ask(const std::string& request_id) {
    auto outcome = manager->request_and_wait("s", request_id, "Sure?", base::Json::object(), 1ms);
    return outcome ? "answered" : outcome.error().message();
  }
};

TEST_F(ActionRequiredStreamTest, YieldsTheQuestionsOfItsCall) {
  auto stream = ActionRequiredStream::open(manager, "s", "call-1");
  EXPECT_EQ(ask("call-1"), "Timeout waiting for user response");
  auto message = stream.next({});
  ASSERT_TRUE(message);
  EXPECT_EQ(message->role, conversation::Role::Assistant);
}

TEST_F(ActionRequiredStreamTest, DroppingUnregistersAtOnceOnAnyThread) {
  std::thread([&] { auto stream = ActionRequiredStream::open(manager, "s", "call-1"); }).join();
  EXPECT_FALSE(manager->has_action_required_stream("s", "call-1"));
  EXPECT_EQ(ask("call-1"), "Tool call request not found for elicitation: call-1");
}

TEST_F(ActionRequiredStreamTest, AnOldStreamsDropLeavesTheNewerRegistration) {
  auto old_stream = std::make_optional(ActionRequiredStream::open(manager, "s", "call-1"));
  auto newer = ActionRequiredStream::open(manager, "s", "call-1");
  // The older one has ended: its sender was replaced.
  EXPECT_FALSE(old_stream->next({}));
  old_stream.reset();
  EXPECT_TRUE(manager->has_action_required_stream("s", "call-1"));
  EXPECT_EQ(ask("call-1"), "Timeout waiting for user response");
  EXPECT_TRUE(newer.next({}));
}

TEST_F(ActionRequiredStreamTest, MovedStreamsKeepOneRegistrationAndPullStreamsHoldIt) {
  auto a = ActionRequiredStream::open(manager, "s", "call-1");
  auto b = std::move(a);
  { ActionRequiredStream gone = std::move(b); }
  EXPECT_FALSE(manager->has_action_required_stream("s", "call-1"));

  auto pull = std::make_optional(ActionRequiredStream::open(manager, "s", "call-2").into_stream());
  EXPECT_TRUE(manager->has_action_required_stream("s", "call-2"));
  EXPECT_EQ(ask("call-2"), "Timeout waiting for user response");
  EXPECT_TRUE(pull->next({}));
  pull.reset();
  EXPECT_FALSE(manager->has_action_required_stream("s", "call-2"));
}

}  // namespace
}  // namespace nuvex::agents::extension_manager
