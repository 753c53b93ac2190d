// Asking the user about tool requests one at a time, and their answers
// arriving from another thread.

#include <gtest/gtest.h>

#include <thread>

#include "base/log.hpp"
#include "core/agents/agent_fixture.hpp"
#include "core/agents/tool_confirmation_coordinator.hpp"
#include "core/agents/tool_confirmation_router.hpp"
#include "core/turn/tool_approval.hpp"
#include "core/turn/turn_handle_parts.hpp"
#include "fakes/fake_mcp_client.hpp"
#include "fakes/scripted_provider.hpp"

namespace nuvex::turn {
namespace {

using agents::testing_support::AgentTest;
using base::Json;
using conversation::Message;
using conversation::Permission;
using conversation::ToolRequest;
using tool_inspection::InspectionResult;

ToolRequest request(std::string id, std::string tool, Json arguments = Json::object()) {
  mcp::CallToolRequestParams params;
  params.name = std::move(tool);
  params.arguments = std::move(arguments);
  return ToolRequest{std::move(id), std::move(params), std::nullopt, std::nullopt};
}

const conversation::ToolConfirmationAction& confirmation_of(const Message& message) {
  return std::get<conversation::ToolConfirmationAction>(
      std::get<conversation::ActionRequired>(message.content.at(0).value).data);
}

class Approvals : public AgentTest {
 protected:
  Approvals() {
    client->pages = {
        {fakes::FakeMcpClient::tool("a"), fakes::FakeMcpClient::tool("b"), fakes::FakeMcpClient::tool("c")}};
    agent->extensions()->add_client(config::ExtensionConfig::Platform{.name = "x"}, client);
  }

  RequestToResponse responses_for(std::initializer_list<const char*> ids) {
    RequestToResponse out;
    for (const char* id : ids) out.emplace(id, Message::user());
    return out;
  }

  static bool is_refusal(const Message& message) {
    if (message.content.empty()) return false;
    const auto* response = message.content[0].as<conversation::ToolResponse>();
    return response && response->tool_result && response->tool_result->is_error == true;
  }

  static bool is_cancellation(const Message& message) {
    if (message.content.empty()) return false;
    const auto* response = message.content[0].as<conversation::ToolResponse>();
    return response && !response->tool_result && response->tool_result.error().message == "Tool call cancelled by user";
  }

  std::shared_ptr<Agent> agent = Agent::with_config(agent_config());
  session::Session session = new_session();
  std::shared_ptr<fakes::FakeMcpClient> client = std::make_shared<fakes::FakeMcpClient>();
};

TEST_F(Approvals, RequestsAreAskedOneAtATimeAndAnsweredFromAnotherThread) {
  std::vector<ToolRequest> requests{request("1", "x__a"), request("2", "x__b", Json{{"k", 1}}), request("3", "x__c")};
  std::vector<InspectionResult> results{
      {"2", tool_inspection::Alert{"security says look"}, "injection", 0.9F, "security", "SEC-1"},
      {"2", tool_inspection::Alert{"permission says ask"}, "ask", 1.0F, "permission", std::nullopt},
  };
  ToolStreams streams;
  auto responses = responses_for({"1", "2", "3"});
  auto stream =
      turn::handle_approval_tool_requests(*agent, requests, streams, responses, std::nullopt, session, results);

  const Permission answers[] = {Permission::AlwaysAllow, Permission::Cancel, Permission::AlwaysDeny};
  for (std::size_t i = 0; i < 3; ++i) {
    auto item = stream.next();
    ASSERT_TRUE(item);
    ASSERT_TRUE(*item) << item->error().full_message();
    const auto& asked = confirmation_of(**item);
    EXPECT_EQ(asked.id, requests[i].id);
    if (i == 1) {
      EXPECT_EQ(asked.prompt, "security says look");
      EXPECT_EQ(asked.arguments, (Json{{"k", 1}}));
    } else {
      EXPECT_EQ(asked.prompt, std::nullopt);
    }
    std::thread answer(
        [&, i] { ASSERT_TRUE(turn::submit_tool_confirmation(*agent, session.id, requests[i].id, answers[i])); });
    answer.join();
  }
  EXPECT_FALSE(stream.next());

  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].first, "1");
  EXPECT_TRUE(responses.at("1").content.empty());
  EXPECT_TRUE(is_cancellation(responses.at("2")));
  EXPECT_TRUE(is_refusal(responses.at("3")));
  EXPECT_EQ(permission_manager->get_user_permission("x__a"), config::StoredPermissionLevel::AlwaysAllow);
  EXPECT_EQ(permission_manager->get_user_permission("x__b"), std::nullopt);
  EXPECT_EQ(permission_manager->get_user_permission("x__c"), config::StoredPermissionLevel::NeverAllow);
  // Nothing was written to the session for answers a waiting turn took.
  EXPECT_TRUE(stored(session.id).conversation.value_or(conversation::Conversation{}).messages().empty());
}

TEST_F(Approvals, AnInvalidCallIsNotAskedAndAClosedChannelEndsTheStream) {
  auto invalid = request("bad", "x__a");
  invalid.tool_call = std::unexpected(mcp::ErrorData{-32602, "bad arguments", std::nullopt});
  std::vector<ToolRequest> requests{invalid, request("1", "x__a"), request("2", "x__b")};
  ToolStreams streams;
  RequestToResponse responses;
  auto stream = turn::handle_approval_tool_requests(*agent, requests, streams, responses, std::nullopt, session, {});
  auto first = stream.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(confirmation_of(**first).id, "1");
  // Someone registers the same request again: the waiting channel closes.
  auto replaced = agent->confirmation_router()->register_request(session.id, "1");
  auto closed = stream.next();
  ASSERT_TRUE(closed);
  ASSERT_FALSE(*closed);
  EXPECT_EQ(closed->error().message(), "Confirmation channel closed for request 1");
  EXPECT_FALSE(stream.next());
}

TEST_F(Approvals, DeniedRequestsGetTheRefusalWhenTheyHaveAResponseMessage) {
  auto responses = responses_for({"1"});
  std::vector<ToolRequest> denied{request("1", "x__a"), request("2", "x__b")};
  turn::handle_denied_tools(denied, responses);
  EXPECT_TRUE(is_refusal(responses.at("1")));
  EXPECT_FALSE(responses.contains("2"));
}

class Submission : public AgentTest {
 protected:
  // A paused state-machine turn: the kickoff, the model's request and the
  // question put to the user.
  void pause_on(const std::string& request_id) {
    mcp::CallToolRequestParams params;
    params.name = "x__a";
    ASSERT_TRUE(sessions->add_message(session.id, Message::user().with_text("do it"), {}));
    ASSERT_TRUE(sessions->add_message(session.id, Message::assistant().with_tool_request(request_id, params), {}));
    conversation::ToolConfirmationAction asked;
    asked.id = request_id;
    asked.tool_name = "x__a";
    ASSERT_TRUE(
        sessions->add_message(session.id, Message::assistant().with_content(conversation::ActionRequired{asked}), {}));
    agent->confirmation_coordinator()->session(session.id)->register_request(request_id);
  }

  std::size_t message_count() { return sessions->get_session(session.id, true, {})->conversation->messages().size(); }

  std::shared_ptr<Agent> agent = Agent::with_config(agent_config());
  session::Session session = new_session();
};

TEST_F(Submission, APausedTurnGetsTheNormalisedAnswerWrittenOnce) {
  pause_on("r1");
  ASSERT_TRUE(turn::submit_tool_confirmation(*agent, session.id, "r1", Permission::Cancel));
  EXPECT_EQ(message_count(), 4u);
  const auto answer = agent->confirmation_coordinator()->session(session.id)->answer("r1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, ConfirmationAnswer::decided(Permission::DenyOnce));

  EXPECT_TRUE(turn::submit_tool_confirmation(*agent, session.id, "r1", Permission::DenyOnce));
  EXPECT_EQ(message_count(), 4u);
  auto different = turn::submit_tool_confirmation(*agent, session.id, "r1", Permission::AllowOnce);
  ASSERT_FALSE(different);
  EXPECT_EQ(different.error().message(), "tool confirmation request already has a different decision");
}

TEST_F(Submission, ErrorsOfAnswersNobodyWaitsFor) {
  auto missing = turn::submit_tool_confirmation(*agent, "no-such-session", "r", Permission::AllowOnce);
  EXPECT_FALSE(missing);
  auto stale = turn::submit_tool_confirmation(*agent, session.id, "r9", Permission::AllowOnce);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "unknown or stale tool confirmation request r9 for session " + session.id);

  // Registered, but the conversation never asked about it.
  agent->confirmation_coordinator()->session(session.id)->register_request("r2");
  ASSERT_TRUE(sessions->add_message(session.id, Message::user().with_text("kick off"), {}));
  auto not_asked = turn::submit_tool_confirmation(*agent, session.id, "r2", Permission::AllowOnce);
  ASSERT_FALSE(not_asked);
  EXPECT_EQ(not_asked.error().message(), "Tool request r2 is not awaiting confirmation in session " + session.id);
}

// Answers permissions itself and records what it was given.
class AnsweringProvider : public fakes::ScriptedProvider {
 public:
  provider_types::PermissionRouting permission_routing() const override {
    return provider_types::PermissionRouting::ProviderManaged;
  }
  bool handle_permission_confirmation(std::string_view request_id,
                                      const conversation::PermissionConfirmation& confirmation,
                                      const base::CancellationToken&) const override {
    std::lock_guard lock(mu);
    seen.emplace_back(request_id, confirmation.permission);
    return true;
  }
  mutable std::mutex mu;
  mutable std::vector<std::pair<std::string, Permission>> seen;
};

TEST_F(Submission, AProviderThatAnswersItselfTakesTheAnswerAsSubmitted) {
  auto provider = std::make_shared<AnsweringProvider>();
  agent->provider_slot()->set(provider);
  auto waiting = agent->confirmation_router()->register_request(session.id, "r1");
  ASSERT_TRUE(turn::submit_tool_confirmation(*agent, session.id, "r1", Permission::Cancel));
  EXPECT_EQ(provider->seen, (std::vector<std::pair<std::string, Permission>>{{"r1", Permission::Cancel}}));
  EXPECT_FALSE(waiting.try_recv());  // the router was not used
}

}  // namespace
}  // namespace nuvex::turn
