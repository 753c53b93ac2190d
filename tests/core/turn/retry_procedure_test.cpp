// The retry procedure on a real agent and session store, with real `sh`
// commands run in the session's working directory.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "core/agents/agent.hpp"
#include "core/agents/agent_fixture.hpp"
#include "core/otel/posthog.hpp"
#include "core/turn/retry.hpp"
#include "core/turn/turn_handle_parts.hpp"

namespace nuvex::turn {
namespace {

using conversation::Conversation;
using conversation::Message;
using conversation::NuvexMode;
using conversation::Permission;
using types::RetryConfig;
using types::SuccessCheck;
using Kind = RetryOutcome::Kind;

constexpr const char* kSchema = R"({"type":"object","properties":{"answer":{"type":"string"}}})";

std::size_t line_count(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

class RetryProcedure : public agents::testing_support::AgentTest {
 protected:
  void SetUp() override {
    previous_sender_ = otel::posthog::set_error_sender(
        [this](std::string_view kind, const otel::posthog::ErrorContext& context) {
          analytics.emplace_back(kind, context.error_message.value_or(""));
        });
  }
  void TearDown() override { otel::posthog::set_error_sender(std::move(previous_sender_)); }

  std::shared_ptr<Agent> make_agent(NuvexMode mode) {
    AgentConfig config = agent_config();
    config.nuvex_mode = mode;
    return Agent::with_config(std::move(config));
  }

  types::SessionConfig turn_with(RetryConfig block) {
    return types::SessionConfig{session.id, std::nullopt, std::nullopt, std::move(block)};
  }

  static RetryConfig block(std::vector<std::string> checks, std::optional<std::string> on_failure = std::nullopt) {
    RetryConfig config;
    config.max_retries = 1;
    for (auto& c : checks) config.checks.push_back({SuccessCheck::Type::Shell, std::move(c)});
    config.on_failure = std::move(on_failure);
    return config;
  }

  session::Session session = new_session();
  std::vector<Message> initial{Message::user().with_text("make it pass").with_id("msg_initial")};
  Conversation conversation{{initial[0], Message::assistant().with_text("done").with_id("msg_answer")}};
  std::vector<std::pair<std::string, std::string>> analytics;

 private:
  otel::posthog::ErrorSender previous_sender_;
};

TEST_F(RetryProcedure, WithoutARetryBlockNothingRuns) {
  auto agent = make_agent(NuvexMode::Auto);
  auto outcome =
      turn::handle_retry_logic(*agent, conversation, {session.id, std::nullopt, std::nullopt, std::nullopt}, initial);
  ASSERT_TRUE(outcome) << outcome.error().full_message();
  EXPECT_EQ(outcome->kind, Kind::Skipped);
  EXPECT_EQ(conversation.size(), 2u);
}

TEST_F(RetryProcedure, PassingChecksRunInTheSessionsDirectory) {
  auto agent = make_agent(NuvexMode::Auto);
  std::ofstream(work.path() / "built").put('x');
  auto outcome =
      turn::handle_retry_logic(*agent, conversation, turn_with(block({"test -f built", "touch checked"})), initial);
  ASSERT_TRUE(outcome) << outcome.error().full_message();
  EXPECT_EQ(outcome->kind, Kind::SuccessChecksPassed);
  EXPECT_TRUE(std::filesystem::exists(work.path() / "checked"));
  EXPECT_EQ(conversation.size(), 2u);
  EXPECT_EQ(agent->retry_attempts(), 0u);

  auto none = turn::handle_retry_logic(*agent, conversation, turn_with(block({})), initial);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, Kind::SuccessChecksPassed);
}

TEST_F(RetryProcedure, AFailedCheckRerunsUntilTheMaximum) {
  auto agent = make_agent(NuvexMode::Auto);
  ASSERT_TRUE(agent->apply_recipe_components(RecipeResponse{base::parse_json(kSchema).value()}, true));
  mcp::CallToolRequestParams call;
  call.name = std::string(agents::FINAL_OUTPUT_TOOL_NAME);
  call.arguments = base::Json{{"answer", "first try"}};
  const auto answered = agent->final_output()->execute(call);
  ASSERT_TRUE(answered && *answered);
  ASSERT_TRUE(agent->final_output()->final_output());

  const auto turn = turn_with(block({"false"}, "echo cleaned >> cleanups"));
  auto first = turn::handle_retry_logic(*agent, conversation, turn, initial);
  ASSERT_TRUE(first) << first.error().full_message();
  EXPECT_EQ(first->kind, Kind::Retried);
  EXPECT_EQ(conversation.messages(), initial);
  EXPECT_EQ(agent->retry_attempts(), 1u);
  EXPECT_EQ(line_count(work.path() / "cleanups"), 1u);
  EXPECT_FALSE(agent->final_output()->final_output());

  conversation.push(Message::assistant().with_text("second answer").with_id("msg_second"));
  auto second = turn::handle_retry_logic(*agent, conversation, turn, initial);
  ASSERT_TRUE(second) << second.error().full_message();
  EXPECT_EQ(second->kind, Kind::MaxAttemptsExceeded);
  ASSERT_TRUE(second->message);
  EXPECT_EQ(second->message->role, conversation::Role::Assistant);
  EXPECT_EQ(second->message->as_concat_text(),
            "Maximum retry attempts (1) exceeded. Unable to complete the task successfully.");
  // Nothing more runs or is rewound.
  EXPECT_EQ(line_count(work.path() / "cleanups"), 1u);
  EXPECT_EQ(conversation.size(), 2u);
  EXPECT_EQ(agent->retry_attempts(), 1u);
  ASSERT_EQ(analytics.size(), 1u);
  EXPECT_EQ(analytics[0], (std::pair<std::string, std::string>{"retry_max_exceeded", "Max retries (1) exceeded"}));
}

TEST_F(RetryProcedure, AFailingCleanUpStopsBeforeTheRewind) {
  auto agent = make_agent(NuvexMode::Auto);
  auto outcome =
      turn::handle_retry_logic(*agent, conversation, turn_with(block({"false"}, "echo no space >&2; exit 2")), initial);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            "On_failure command failed: command 'echo no space >&2; exit 2' exited with status exit status: 2, "
            "stderr: no space\n");
  EXPECT_EQ(conversation.size(), 2u);
  EXPECT_EQ(agent->retry_attempts(), 0u);
}

TEST_F(RetryProcedure, ACheckThatOutlivesItsLimitFailsTheProcedure) {
  auto agent = make_agent(NuvexMode::Auto);
  RetryConfig config = block({"sleep 60"});
  config.timeout_seconds = 1;
  auto outcome = turn::handle_retry_logic(*agent, conversation, turn_with(config), initial);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Shell command timed out after 1s: sleep 60");
  EXPECT_EQ(conversation.size(), 2u);
}

// Answers every confirmation the procedure emits with `answer`, from a thread
// of its own, and keeps what it saw.
class Responder {
 public:
  Responder(Agent& agent, std::string session_id, Permission answer)
      : thread_(
            [this, &agent, session_id = std::move(session_id), answer, rx = std::move(channel_.receiver)]() mutable {
              while (auto message = rx.recv()) {
                const auto* action = message->content.at(0).as<conversation::ActionRequired>();
                const auto* confirmation =
                    action ? std::get_if<conversation::ToolConfirmationAction>(&action->data) : nullptr;
                if (!confirmation) continue;
                seen.push_back(*confirmation);
                auto submitted = turn::submit_tool_confirmation(agent, session_id, confirmation->id, answer);
                if (!submitted) errors.push_back(submitted.error().full_message());
              }
            }) {}
  ~Responder() { finish(); }

  // The callback the procedure emits through.
  RetryTurn turn() {
    return RetryTurn{{}, [tx = channel_.sender](Message m) mutable { return tx.send(std::move(m)).has_value(); }};
  }
  void finish() {
    channel_.sender.close();  // the thread's receive ends once the buffer is drained
    if (thread_.joinable()) thread_.join();
  }

  std::vector<conversation::ToolConfirmationAction> seen;
  std::vector<std::string> errors;

 private:
  base::Channel<Message> channel_ = base::channel<Message>(4);
  std::thread thread_;
};

TEST_F(RetryProcedure, OutsideAutoModeEachCommandIsConfirmedLikeAShellCall) {
  auto agent = make_agent(NuvexMode::Approve);
  RetryConfig config = block({"touch checked; false"}, "touch cleaned");
  {
    Responder responder(*agent, session.id, Permission::AllowOnce);
    auto outcome = turn::handle_retry_logic(*agent, conversation, turn_with(config), initial, responder.turn());
    responder.finish();
    ASSERT_TRUE(outcome) << outcome.error().full_message();
    EXPECT_EQ(outcome->kind, Kind::Retried);
    EXPECT_TRUE(responder.errors.empty()) << responder.errors.at(0);
    ASSERT_EQ(responder.seen.size(), 2u);
    EXPECT_EQ(responder.seen[0].tool_name, "shell");
    EXPECT_EQ(responder.seen[0].arguments, (base::Json{{"command", "touch checked; false"}}));
    EXPECT_EQ(responder.seen[1].arguments, (base::Json{{"command", "touch cleaned"}}));
    EXPECT_NE(responder.seen[0].id, responder.seen[1].id);
  }
  EXPECT_TRUE(std::filesystem::exists(work.path() / "checked"));
  EXPECT_TRUE(std::filesystem::exists(work.path() / "cleaned"));
}

TEST_F(RetryProcedure, ARefusedCommandEndsTheProcedureWithoutRunning) {
  auto agent = make_agent(NuvexMode::SmartApprove);
  Responder responder(*agent, session.id, Permission::DenyOnce);
  auto outcome =
      turn::handle_retry_logic(*agent, conversation, turn_with(block({"touch refused"})), initial, responder.turn());
  responder.finish();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Recipe command was not approved: touch refused");
  EXPECT_EQ(responder.seen.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(work.path() / "refused"));
  EXPECT_EQ(conversation.size(), 2u);

  // With nobody to ask, the command is refused too.
  auto unasked = turn::handle_retry_logic(*agent, conversation, turn_with(block({"touch refused"})), initial);
  ASSERT_FALSE(unasked);
  EXPECT_EQ(unasked.error().message(), "Recipe command was not approved: touch refused");
}

TEST_F(RetryProcedure, StoredPermissionsDecideWithoutAsking) {
  auto agent = make_agent(NuvexMode::Approve);
  ASSERT_TRUE(permission_manager->update_user_permission("shell", config::StoredPermissionLevel::AlwaysAllow));
  auto allowed = turn::handle_retry_logic(*agent, conversation, turn_with(block({"touch allowed"})), initial);
  ASSERT_TRUE(allowed) << allowed.error().full_message();
  EXPECT_TRUE(std::filesystem::exists(work.path() / "allowed"));

  ASSERT_TRUE(permission_manager->update_user_permission("shell", config::StoredPermissionLevel::NeverAllow));
  auto denied = turn::handle_retry_logic(*agent, conversation, turn_with(block({"touch denied"})), initial);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "Recipe command was not approved: touch denied");
  EXPECT_FALSE(std::filesystem::exists(work.path() / "denied"));
}

TEST_F(RetryProcedure, CancellationEndsAWaitForApproval) {
  auto agent = make_agent(NuvexMode::Approve);
  RetryTurn turn;
  turn.emit = [&turn](Message) {
    turn.token.cancel();
    return true;
  };
  auto outcome = turn::handle_retry_logic(*agent, conversation, turn_with(block({"touch never"})), initial, turn);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Recipe command was not approved: touch never");
  EXPECT_FALSE(std::filesystem::exists(work.path() / "never"));
}

}  // namespace
}  // namespace nuvex::turn
