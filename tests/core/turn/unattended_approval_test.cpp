// A delegated run that nobody watches, on both turn loops: its calls needing
// approval are refused at once with the reason, a call that failed keeps its
// own error, the final-output tool runs unasked in every mode, and a model
// that never calls it still stops at the turn limit; and the stricter of two
// modes.

#include "core/turn/unattended_approval.hpp"

#include "core/agents/final_output_reminders.hpp"
#include "core/agents/final_output_tool.hpp"
#include "core/turn/machine/register.hpp"
#include "core/turn/seam/engine.hpp"
#include "core/turn/subagent_handler.hpp"
#include "core/turn/turn_handle.hpp"
#include "fakes/fake_mcp_client.hpp"
#include "fakes/scoped_env.hpp"
#include "loop_fixture.hpp"

namespace nuvex::turn::testing_support {
namespace {

using conversation::NuvexMode;

TEST(UnattendedApproval, TheStricterModeAndTheDenialText) {
  const std::vector<std::tuple<NuvexMode, NuvexMode, NuvexMode>> cases = {
      {NuvexMode::Auto, NuvexMode::Approve, NuvexMode::Approve},
      {NuvexMode::SmartApprove, NuvexMode::Auto, NuvexMode::SmartApprove},
      {NuvexMode::Approve, NuvexMode::SmartApprove, NuvexMode::Approve},
      {NuvexMode::Chat, NuvexMode::Approve, NuvexMode::Chat},
      {NuvexMode::Auto, NuvexMode::Auto, NuvexMode::Auto},
  };
  for (const auto& [a, b, expected] : cases) {
    EXPECT_EQ(stricter_mode(a, b), expected) << conversation::to_string(a) << " " << conversation::to_string(b);
    EXPECT_EQ(stricter_mode(b, a), expected);
  }
  EXPECT_EQ(unattended_denial_text(NuvexMode::SmartApprove),
            "The tool call was denied: this delegated task runs in smart_approve mode and nobody can answer an "
            "approval request.");
}

// The texts of the tool responses of the latest turn ("go") among
// `messages`, in order: a result's first text, or a protocol error's message.
std::vector<std::string> tool_answers(std::span<const Message> messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) {
    if (message.role == conversation::Role::User && message.as_concat_text() == "go") out.clear();
    for (const auto& block : message.content)
      if (const auto* response = block.as<conversation::ToolResponse>()) {
        if (!response->tool_result) out.push_back(response->tool_result.error().message);
        else out.push_back(std::get<mcp::TextContent>(response->tool_result->content.at(0)).text);
      }
  }
  return out;
}

MessageStreamItem call_chunk(std::string answer_id, std::vector<std::pair<std::string, conversation::ToolCall>> calls) {
  Message answer = Message::assistant().with_id(std::move(answer_id));
  for (auto& [id, call] : calls) answer = std::move(answer).with_tool_request(std::move(id), std::move(call));
  return chunk(std::move(answer));
}

mcp::CallToolRequestParams named_call(std::string name, base::Json arguments = base::Json::object()) {
  mcp::CallToolRequestParams call;
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  return call;
}

const base::Json kAnswerSchema = base::Json{{"type", "object"},
                                            {"properties", {{"answer", {{"type", "string"}}}}},
                                            {"required", base::Json::array({"answer"})}};

// Parameter: whether the turn runs on the state machine.
class Unattended : public LoopTest, public ::testing::WithParamInterface<bool> {
 protected:
  Unattended() {
    client->pages = {{fakes::FakeMcpClient::tool("a")}};
    agent->extensions()->add_client(config::ExtensionConfig::Platform{.name = "x"}, client);
    if (GetParam()) ::nuvex::turn::machine::register_state_machine_engine();
  }
  ~Unattended() override {
    if (GetParam()) seam::register_engine(nullptr);
  }

  // The task's recipe asks for a structured answer, as a delegated task's
  // does: the state machine reads it from the session, the classic loop
  // from the agent.
  void ask_for_final_output() {
    if (GetParam()) {
      const base::Json recipe{{"version", "1.0.0"}, {"title", "task"},    {"description", "d"},
                              {"prompt", "go"},     {"response", {{"json_schema", kAnswerSchema}}}};
      ASSERT_TRUE(sessions->update(session.id).recipe(recipe).apply({}));
    } else {
      ASSERT_TRUE(agent->apply_recipe_components(agents::RecipeResponse{kAnswerSchema}, true));
    }
  }

  // One unattended turn in `mode`; nobody is ever asked. The texts of the
  // messages it showed go to `shown` (an error message's by its error).
  void run_unattended(NuvexMode mode, std::optional<std::uint32_t> max_turns = std::nullopt,
                      std::vector<std::string>* shown = nullptr) {
    ASSERT_TRUE(agent->update_nuvex_mode(mode, session.id));
    const auto guard = unattended_turn(*agent, session.id);
    ASSERT_TRUE(runs_unattended(*agent, session.id));
    auto config = turn_config();
    config.max_turns = max_turns;
    auto handle = TurnHandle::start(*agent, Message::user().with_text("go"), config, {}, seam::enabled());
    ASSERT_TRUE(handle) << handle.error().message();
    while (auto item = handle->next()) {
      ASSERT_TRUE(*item) << (*item).error().message();
      if (const auto* event = std::get_if<turn_types::MessageEvent>(&**item)) {
        for (const auto& block : event->message.content)
          EXPECT_FALSE(block.as<conversation::ActionRequired>()) << "asked for an approval";
        if (!shown) continue;
        shown->push_back(event->message.as_concat_text());
        for (const auto& block : event->message.content)
          if (const auto* error = block.as<conversation::ErrorContent>()) shown->back() = error->message;
      }
    }
  }

  testing::ScopedEnv machine{"NUVEX_STATE_MACHINE", GetParam() ? "1" : nullptr};
  std::shared_ptr<fakes::FakeMcpClient> client = std::make_shared<fakes::FakeMcpClient>();
};

TEST_P(Unattended, ACallNeedingApprovalIsRefusedAtOnceAndTheModelReadsWhy) {
  script({{tool_call_chunk("a1", "call_1", "x__a")}, {text_chunk("a2", "done")}});
  run_unattended(NuvexMode::Approve);
  EXPECT_TRUE(client->calls().empty());
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(tool_answers(calls[1].messages), std::vector<std::string>{unattended_denial_text(NuvexMode::Approve)});
  EXPECT_EQ(stored_messages().back().as_concat_text(), "done");
}

// A call that failed before anyone could approve it (a tool nobody offered,
// arguments that did not parse) gets its own error, never the refusal.
TEST_P(Unattended, ACallThatFailedKeepsItsOwnError) {
  const mcp::ErrorData unreadable{-32602, "arguments are not JSON", std::nullopt};
  script({{call_chunk("a1", {{"call_1", named_call("nobody__offers")}, {"call_2", std::unexpected(unreadable)}})},
          {text_chunk("a2", "done")}});
  run_unattended(NuvexMode::Approve);
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 2u);
  // Each loop in its own words and order.
  const std::vector<std::string> expected =
      GetParam() ? std::vector<std::string>{"The tool call could not be parsed: -32602: " + unreadable.message +
                                                ". Correct the arguments and try again.",
                                            "Tool 'nobody__offers' is not available."}
                 : std::vector<std::string>{"Tool 'nobody__offers' was not advertised for this model turn",
                                            unreadable.message};
  EXPECT_EQ(tool_answers(calls[1].messages), expected);
}

// The final-output tool only records the answer: it runs unasked in every
// mode, while a call beside it that needs approval is still refused.
TEST_P(Unattended, TheFinalOutputPassesInEveryModeAndItsNeighbourIsStillRefused) {
  ask_for_final_output();
  // Smart approve asks the judge about a tool it has no verdict on; this one
  // it remembers as ask-before.
  ASSERT_TRUE(agent->permissions()->update_permission(config::kSmartApprovePrincipal, "x__a",
                                                      config::StoredPermissionLevel::AskBefore));
  for (const NuvexMode mode : {NuvexMode::Approve, NuvexMode::SmartApprove, NuvexMode::Auto}) {
    SCOPED_TRACE(std::string(conversation::to_string(mode)));
    provider->replies.clear();
    script({{call_chunk("a1", {{"call_1", named_call("x__a")},
                               {"fo_1", named_call("recipe__final_output", base::Json{{"answer", "42"}})}})},
            {text_chunk("a2", "never asked")}});
    // A refused output would only be asked for again: the limit ends that.
    run_unattended(mode, 4);
    const auto stored = stored_messages();
    const std::string neighbour = mode == NuvexMode::Auto ? std::string("called a") : unattended_denial_text(mode);
    EXPECT_EQ(tool_answers(stored), (std::vector<std::string>{neighbour, "Final output successfully collected."}));
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.back().as_concat_text(), R"({"answer":"42"})");
  }
}

// A model that answers with text each time is reminded of the tool each
// time, and the turn still ends at its limit, in error: the answer it was
// asked for never came.
TEST_P(Unattended, AModelThatNeverCallsTheFinalOutputStopsAtTheTurnLimit) {
  ask_for_final_output();
  script({{text_chunk("a1", "still working")},
          {text_chunk("a2", "still working")},
          {text_chunk("a3", "still working")},
          {text_chunk("a4", "asked once too often")}});
  std::vector<std::string> shown;
  run_unattended(NuvexMode::Auto, 3, &shown);
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 3u);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), agents::final_output_tool::final_output_turn_limit_message(3));
  // The model reads every reminder of the turn (the turn context rides on
  // the latest message).
  EXPECT_EQ(std::ranges::count_if(calls[2].messages,
                                  [](const Message& m) {
                                    return m.as_concat_text().starts_with(agents::FINAL_OUTPUT_REMINDER);
                                  }),
            2);
}

INSTANTIATE_TEST_SUITE_P(Loops, Unattended, ::testing::Bool());

}  // namespace
}  // namespace nuvex::turn::testing_support
