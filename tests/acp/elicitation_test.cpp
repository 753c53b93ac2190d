#include "acp/turn/elicitation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "acp/agent.hpp"
#include "acp/turn/elicitation.hpp"
#include "acp_sdk/types/methods.hpp"
#include "base/log.hpp"
#include "core/agents/agent_fixture.hpp"
#include "fakes/acp_client.hpp"

namespace nuvex::acp {
namespace {

using action_required::ElicitationOutcome;
using base::Json;

const Json kForm{{"type", "object"},
                 {"properties", {{"name", {{"type", "string"}, {"title", "Name"}}}}},
                 {"required", Json::array({"name"})}};

class ElicitationTest : public agents::testing_support::AgentTest {
 protected:
  void SetUp() override {
    auto caught = catcher_->connection();
    client_ = std::make_unique<fakes::FakeAcpClient>(catcher_);
    ASSERT_TRUE(client_->connection().notify("test/hello", Json::object()));
    connection_ = caught.get();
    session_ = new_session();
  }
  void TearDown() override { (void)client_->finish(); }

  std::shared_ptr<NuvexAcpAgent> acp_agent(bool forms) {
    auto acp = NuvexAcpAgent::create({});
    acp_sdk::InitializeRequest init;
    if (forms) init.client_capabilities.elicitation = acp_sdk::ElicitationCapabilities{acp_sdk::Empty{}, {}, {}};
    acp->on_initialize(init);
    return acp;
  }

  // A tool call of the session waiting for the answer to a question, as
  // the agent's registry holds it.
  struct Waiting {
    conversation::ElicitationRequestAction question;
    std::future<base::Result<ElicitationOutcome>> outcome;
  };
  Waiting ask(Json schema, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    auto manager = sessions->storage()->action_required_manager();
    auto stream = manager->register_action_required_stream(session_.id, "call-1");
    auto outcome = std::async(std::launch::async, [=, id = session_.id] {
      return manager->request_and_wait(id, "call-1", "Your name?", schema, patience);
    });
    auto message = stream.receiver.recv();
    EXPECT_TRUE(message.has_value());
    conversation::ElicitationRequestAction question;
    if (message)
      for (const auto& block : message->content)
        if (const auto* a = block.as<conversation::ActionRequired>())
          if (const auto* q = std::get_if<conversation::ElicitationRequestAction>(&a->data)) question = *q;
    manager->unregister_action_required_stream(stream.registration);
    return {std::move(question), std::move(outcome)};
  }

  // The answer stored with the session for the request, if any.
  std::optional<conversation::ElicitationResponseAction> stored_answer(const std::string& request_id) {
    auto s = sessions->get_session(session_.id, true, {});
    if (!s || !s->conversation) return std::nullopt;
    for (const auto& m : s->conversation->messages())
      for (const auto& b : m.content)
        if (const auto* a = b.as<conversation::ActionRequired>())
          if (const auto* r = std::get_if<conversation::ElicitationResponseAction>(&a->data); r && r->id == request_id)
            return *r;
    return std::nullopt;
  }

  fakes::ScriptedAcpClient& script() { return client_->script(); }
  turn::TurnAnswers answers() const { return turn::TurnAnswers::for_session(*agent_, session_.id); }

  std::shared_ptr<agents::Agent> agent_ = agents::Agent::with_config(agent_config());
  session::Session session_;
  std::shared_ptr<fakes::ClientConnectionCatcher> catcher_ = std::make_shared<fakes::ClientConnectionCatcher>();
  std::unique_ptr<fakes::FakeAcpClient> client_;
  acp_sdk::ClientConnection connection_;
};

TEST_F(ElicitationTest, TheClientsFormAnswerReachesTheWaitingToolAndIsStored) {
  struct Case {
    const char* name;
    fakes::ScriptedAcpClient::Outcome reply;
    ElicitationOutcome want;
  };
  const Case cases[] = {
      {"accept with content", Json{{"action", "accept"}, {"content", {{"name", "Ada"}}}},
       ElicitationOutcome::accept(Json{{"name", "Ada"}})},
      {"accept without content", Json{{"action", "accept"}}, ElicitationOutcome::accept(Json::object())},
      {"decline", Json{{"action", "decline"}}, ElicitationOutcome::decline()},
      {"cancel", Json{{"action", "cancel"}}, ElicitationOutcome::cancel()},
      {"unknown action", Json{{"action", "later"}}, ElicitationOutcome::cancel()},
      {"error answer", std::unexpected(jsonrpc::ErrorObject{-32603, "Internal error", std::nullopt}),
       ElicitationOutcome::cancel()},
  };
  auto acp = acp_agent(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = script().requests().size();
    script().answer(std::string(acp_sdk::client_method::kElicitationCreate), c.reply);
    auto waiting = ask(kForm);
    ASSERT_TRUE(handle_form_elicitation(acp->connection(), connection_, session_.id, answers(), waiting.question));
    auto outcome = waiting.outcome.get();
    ASSERT_TRUE(outcome) << outcome.error().full_message();
    EXPECT_EQ(*outcome, c.want);
    auto request = script().requests().at(before);
    EXPECT_EQ(
        request.params,
        (Json{{"message", "Your name?"}, {"mode", "form"}, {"requestedSchema", kForm}, {"sessionId", session_.id}}));
    auto stored = stored_answer(waiting.question.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->user_data, c.want.kind == ElicitationOutcome::Kind::Accept ? c.want.content : Json::object());
  }
}

TEST_F(ElicitationTest, QuestionsTheClientCannotShowAreCancelledAtOnce) {
  struct Case {
    const char* name;
    bool forms;
    Json schema;
    std::optional<std::string> warning;
    bool fails;
  };
  const Case cases[] = {
      {"client without forms", false, kForm, "ACP client does not support form elicitation", false},
      {"url question", true, Json{{"url", "https://example.test/sign-in"}}, "ACP URL elicitation is not supported",
       false},
      {"schema that does not read", true, Json{{"type", "object"}, {"properties", {{"n", {{"type", "tuple"}}}}}},
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto acp = acp_agent(c.forms);
    auto waiting = ask(c.schema);
    base::log::Capture log;
    auto handled = handle_form_elicitation(acp->connection(), connection_, session_.id, answers(), waiting.question);
    EXPECT_EQ(handled.has_value(), !c.fails);
    if (!handled) {
      EXPECT_EQ(handled.error().code, -32603);
      EXPECT_TRUE(handled.error().data->get<std::string>().starts_with("Failed to parse ACP elicitation schema: "))
          << handled.error().data->dump();
    }
    auto outcome = waiting.outcome.get();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, ElicitationOutcome::cancel());
    if (c.warning) {
      ASSERT_FALSE(log.records().empty());
      EXPECT_EQ(log.records().front().message, *c.warning);
    }
  }
  EXPECT_TRUE(script().requests().empty());
}

TEST_F(ElicitationTest, AnAnswerNobodyWaitsForAnyMoreIsRefusedAndTheRequestLeftAlone) {
  auto waiting = ask(kForm, std::chrono::milliseconds(50));
  auto outcome = waiting.outcome.get();
  ASSERT_FALSE(outcome);
  auto late = elicitation::complete_elicitation_with_generated_message(answers(), waiting.question.id,
                                                                       ElicitationOutcome::decline());
  EXPECT_FALSE(late);
  EXPECT_FALSE(stored_answer(waiting.question.id));

  auto other = ask(kForm);
  auto wrong_session = elicitation::complete_elicitation_with_generated_message(
      turn::TurnAnswers::for_session(*agent_, "another-session"), other.question.id, ElicitationOutcome::decline());
  ASSERT_FALSE(wrong_session);
  EXPECT_NE(wrong_session.error().message().find("belongs to session"), std::string::npos);
  // The refused answer did not take the request: the right session still can.
  ASSERT_TRUE(elicitation::complete_elicitation_with_generated_message(answers(), other.question.id,
                                                                       ElicitationOutcome::decline()));
  EXPECT_EQ(*other.outcome.get(), ElicitationOutcome::decline());
}

}  // namespace
}  // namespace nuvex::acp
