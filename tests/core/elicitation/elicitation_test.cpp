#include "core/elicitation/elicitation.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace nuvex::elicitation {
namespace {

using action_required::ElicitationOutcome;
using base::Json;

TEST(ElicitationResponseMessageTest, RecordsTheAnswerForTheModelOnly) {
  struct Case {
    ElicitationOutcome outcome;
    Json content;
  };
  const std::vector<Case> cases = {
      {ElicitationOutcome::accept(Json{{"name", "Ada"}}),
       Json::parse(R"({"actionType":"elicitationResponse","id":"q-1","user_data":{"name":"Ada"},"action":"accept"})")},
      {ElicitationOutcome::decline(),
       Json::parse(R"({"actionType":"elicitationResponse","id":"q-1","user_data":{},"action":"decline"})")},
      {ElicitationOutcome::cancel(),
       Json::parse(R"({"actionType":"elicitationResponse","id":"q-1","user_data":{},"action":"cancel"})")},
  };
  for (const auto& c : cases) {
    const auto message = generated_elicitation_response_message("q-1", c.outcome);
    EXPECT_EQ(message.role, conversation::Role::User);
    ASSERT_TRUE(message.id);
    EXPECT_TRUE(message.id->starts_with("msg_"));
    EXPECT_GT(message.created, 0);
    EXPECT_FALSE(message.metadata.user_visible);
    EXPECT_TRUE(message.metadata.agent_visible);
    ASSERT_EQ(message.content.size(), 1u);
    const auto* action = message.content[0].as<conversation::ActionRequired>();
    ASSERT_TRUE(action);
    EXPECT_EQ(conversation::to_json(action->data), c.content);
  }
  EXPECT_NE(generated_elicitation_response_message("q-1", ElicitationOutcome::cancel()).id,
            generated_elicitation_response_message("q-1", ElicitationOutcome::cancel()).id);
}

}  // namespace
}  // namespace nuvex::elicitation
