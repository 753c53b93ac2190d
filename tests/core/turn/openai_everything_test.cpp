// Whole turns with the real openai provider against a loopback server that
// plays the Chat Completions endpoint, over the real session store, with the
// everything MCP server as an extension run over stdio.

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/turn/turn_handle_parts.hpp"
#include "fakes/everything_server.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/scoped_env.hpp"
#include "loop_fixture.hpp"
#include "providers/init/create.hpp"

namespace nuvex::turn::testing_support {
namespace {

using turn_types::AgentEvent;
using turn_types::MessageEvent;

const std::filesystem::path& kServer = fakes::kEverythingServer;

// A streamed answer that calls one tool with the given JSON arguments.
std::string tool_call_body(const std::string& tool, const std::string& arguments) {
  base::Json call = {
      {"index", 0}, {"id", "call_1"}, {"type", "function"}, {"function", {{"name", tool}, {"arguments", arguments}}}};
  base::Json first = {
      {"id", "c0"},
      {"model", "gpt-4o"},
      {"choices",
       base::Json::array(
           {{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", base::Json::array({call})}}}}})}};
  return "data: " + first.dump() + "\n\n" +
         R"(data: {"id":"c0","model":"gpt-4o","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
         "\n\n" +
         fakes::kChatEnd;
}

std::string kind_of(const AgentEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, MessageEvent>) return "message";
        if constexpr (std::is_same_v<T, turn_types::UsageUpdate>) return "usage";
        if constexpr (std::is_same_v<T, turn_types::MessageUsageEvent>) return "message_usage";
        if constexpr (std::is_same_v<T, turn_types::ExtensionNotification>) return "notification";
        return "replaced";
      },
      event);
}

// The tool result the model was sent back, from the body of a recorded request.
std::string tool_result_sent(const fakes::SeenRequest& request) {
  for (const auto& m : request.json["messages"])
    if (m.value("role", "") == "tool")
      return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  return "<none>";
}

class OpenAiEverythingTurn : public LoopTest {
 protected:
  // The first model call is answered with `first`; the second streams "Hel",
  // holds the rest back until `gate` opens, then ends with "lo".
  explicit OpenAiEverythingTurn()
      : server_([this](const httplib::Request& req, httplib::Response& res, const base::CancellationToken& stopping) {
          if (req.path != "/v1/chat/completions") return void(res.status = 404);
          if (calls_++ == 0) return res.set_content(first_reply, "text/event-stream");
          res.set_chunked_content_provider("text/event-stream", [this, stopping](std::size_t, httplib::DataSink& sink) {
            const std::string head = fakes::chat_event("Hel");
            sink.write(head.data(), head.size());
            fakes::wait_either(gate, stopping);
            const std::string rest = fakes::chat_event("lo") + fakes::kChatEnd;
            sink.write(rest.data(), rest.size());
            sink.done();
            return true;
          });
        }) {}

  void SetUp() override {
    if (!std::filesystem::exists(kServer)) GTEST_SKIP() << "run scripts/install-deps.sh first";
    auto created = providers::init::create("openai", {});
    ASSERT_TRUE(created) << created.error().full_message();
    ASSERT_TRUE(agent->update_provider(*created, provider_types::ModelConfig("gpt-4o"), session.id));
    auto added = agent->add_extension(
        config::ExtensionConfig::Stdio{.name = "everything", .cmd = "node", .args = {kServer.string(), "stdio"}},
        session.id);
    ASSERT_TRUE(added) << added.error().display();
  }

  // Drains the turn, opening the gate once the first streamed part is out.
  TurnItems drain_opening_gate(turn_types::AgentEventStream& stream) {
    TurnItems items;
    while (auto item = stream.next()) {
      if (*item)
        if (const auto* m = std::get_if<MessageEvent>(&**item); m && m->message.as_concat_text() == "Hel")
          gate.cancel();
      items.push_back(std::move(*item));
    }
    return items;
  }

  std::vector<fakes::SeenRequest> model_calls() {
    auto seen = server_.seen();
    std::erase_if(seen, [](const auto& r) { return r.path != "/v1/chat/completions"; });
    return seen;
  }

  std::string first_reply;
  base::CancellationToken gate;
  std::atomic<int> calls_ = 0;
  testing::ScopedEnv key_{"OPENAI_API_KEY", "sk-test"};
  fakes::RecordingServer server_;
  testing::ScopedEnv host_{"OPENAI_HOST", server_.origin().c_str()};
};

TEST_F(OpenAiEverythingTurn, AToolCallThenAStreamedAnswerIsStoredAndReportedInOrder) {
  first_reply = tool_call_body("everything__echo", R"({"message":"hi"})");
  auto stream = turn::reply(*agent, Message::user().with_text("say hi"), turn_config());
  ASSERT_TRUE(stream) << stream.error().message();
  const auto items = drain_opening_gate(*stream);

  std::vector<std::string> kinds;
  std::vector<Message> messages;
  for (const auto& item : items) {
    ASSERT_TRUE(item) << item.error().message();
    if (kind_of(*item) == "notification") continue;
    kinds.push_back(kind_of(*item));
    if (const auto* m = std::get_if<MessageEvent>(&*item)) {
      EXPECT_TRUE(m->message.id.has_value());
      messages.push_back(m->message);
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"message", "message", "usage", "message_usage", "message", "message",
                                             "usage", "message_usage"}));
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_TRUE(messages[0].is_tool_call());
  EXPECT_TRUE(messages[1].is_tool_response());
  // The answer arrives part by part, both parts under the answer's one id.
  EXPECT_EQ(messages[2].as_concat_text(), "Hel");
  EXPECT_EQ(messages[3].as_concat_text(), "lo");
  EXPECT_EQ(messages[2].id, messages[3].id);

  const auto seen = model_calls();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(tool_result_sent(seen[1]), "Echo: hi");

  const auto stored = stored_messages(true);
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[0].as_concat_text(), "say hi");
  EXPECT_TRUE(stored[1].metadata.turn_context);
  EXPECT_TRUE(stored[2].is_tool_call());
  EXPECT_EQ(stored[2].id, messages[0].id);
  EXPECT_EQ(stored[2].metadata.inference->provider, "openai");
  EXPECT_TRUE(stored[3].is_tool_response());
  EXPECT_EQ(stored[3].id, messages[1].id);
  EXPECT_EQ(stored[4].as_concat_text(), "Hello");
  EXPECT_EQ(stored[4].id, messages[2].id);
  ASSERT_TRUE(stored[4].metadata.usage);
  EXPECT_EQ(stored[4].metadata.usage->total_tokens, 5);
  EXPECT_EQ(ledger_rows_in(sessions->storage()->database_path()), 2);
}

}  // namespace
}  // namespace nuvex::turn::testing_support

namespace nuvex::turn::testing_support {
namespace {

// The id of the elicitation a message asks the user for, if it asks for one.
std::optional<std::string> elicitation_asked(const Message& message) {
  for (const auto& block : message.content)
    if (const auto* action = block.as<conversation::ActionRequired>())
      if (const auto* request = std::get_if<conversation::ElicitationRequestAction>(&action->data)) return request->id;
  return std::nullopt;
}

TEST_F(OpenAiEverythingTurn, AnElicitationDuringAToolReachesTheConsumerAndItsAnswerLetsTheToolFinish) {
  first_reply = tool_call_body("everything__trigger-elicitation-request", "{}");
  auto stream = turn::reply(*agent, Message::user().with_text("ask me"), turn_config());
  ASSERT_TRUE(stream) << stream.error().message();
  std::optional<std::string> asked;
  std::vector<Message> messages;
  while (auto item = stream->next()) {
    ASSERT_TRUE(*item) << item->error().message();
    const auto* event = std::get_if<MessageEvent>(&**item);
    if (!event) continue;
    messages.push_back(event->message);
    if (event->message.as_concat_text() == "Hel") gate.cancel();
    if (auto id = elicitation_asked(event->message)) {
      ASSERT_FALSE(asked) << "asked twice";
      asked = id;
      // The consumer answers while the turn waits on the tool.
      conversation::ElicitationResponseAction answer{*id, {{"name", "Ada"}}, conversation::ElicitationAction::Accept};
      auto answered = turn::reply(*agent, Message::user().with_content(conversation::ActionRequired{std::move(answer)}),
                                  turn_config());
      ASSERT_TRUE(answered) << answered.error().message();
      EXPECT_TRUE(drain(*answered).empty());
    }
  }
  ASSERT_TRUE(asked);
  // The request, the elicitation, the tool's response, then the answer.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_TRUE(messages[0].is_tool_call());
  EXPECT_TRUE(elicitation_asked(messages[1]));
  EXPECT_TRUE(messages[2].is_tool_response());

  const auto seen = model_calls();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(tool_result_sent(seen[1]).find("- Name: Ada"), std::string::npos) << tool_result_sent(seen[1]);

  // Both the question and the answer are kept with the session.
  bool question_stored = false, answer_stored = false;
  for (const auto& m : stored_messages(true)) {
    question_stored |= elicitation_asked(m) == asked;
    for (const auto& block : m.content)
      if (const auto* action = block.as<conversation::ActionRequired>())
        answer_stored |= std::holds_alternative<conversation::ElicitationResponseAction>(action->data);
  }
  EXPECT_TRUE(question_stored);
  EXPECT_TRUE(answer_stored);
}

}  // namespace
}  // namespace nuvex::turn::testing_support

namespace nuvex::turn::testing_support {
namespace {

struct RefusalCase {
  conversation::ElicitationAction action;
  std::string tool_says;
  std::string raw_action;
};

// The plain text of the tool result the model was sent back.
std::string tool_text_sent(const fakes::SeenRequest& request) {
  for (const auto& m : request.json["messages"]) {
    if (m.value("role", "") != "tool") continue;
    if (m["content"].is_string()) return m["content"].get<std::string>();
    std::string text;
    for (const auto& part : m["content"]) text += part.value("text", "");
    return text;
  }
  return "<none>";
}

class ElicitationRefused : public OpenAiEverythingTurn, public ::testing::WithParamInterface<RefusalCase> {};

// A declined or cancelled elicitation reaches the tool without the data the
// user typed, the tool finishes with its own answer, and the turn goes on.
TEST_P(ElicitationRefused, TheToolFinishesWithoutTheUsersDataAndTheTurnGoesOn) {
  const RefusalCase& c = GetParam();
  first_reply = tool_call_body("everything__trigger-elicitation-request", "{}");
  auto stream = turn::reply(*agent, Message::user().with_text("ask me"), turn_config());
  ASSERT_TRUE(stream) << stream.error().message();
  std::optional<std::string> asked;
  std::vector<Message> messages;
  while (auto item = stream->next()) {
    ASSERT_TRUE(*item) << item->error().message();
    const auto* event = std::get_if<MessageEvent>(&**item);
    if (!event) continue;
    messages.push_back(event->message);
    if (event->message.as_concat_text() == "Hel") gate.cancel();
    if (auto id = elicitation_asked(event->message)) {
      asked = id;
      // Data sent along with a refusal must not reach the server.
      conversation::ElicitationResponseAction answer{*id, {{"name", "Ada"}}, c.action};
      auto answered = turn::reply(*agent, Message::user().with_content(conversation::ActionRequired{std::move(answer)}),
                                  turn_config());
      ASSERT_TRUE(answered) << answered.error().message();
      EXPECT_TRUE(drain(*answered).empty());
    }
  }
  ASSERT_TRUE(asked);
  ASSERT_EQ(messages.size(), 5u);
  ASSERT_TRUE(messages[2].is_tool_response());
  EXPECT_EQ(messages[3].as_concat_text() + messages[4].as_concat_text(), "Hello");

  const auto seen = model_calls();
  ASSERT_EQ(seen.size(), 2u);
  const std::string result = tool_text_sent(seen[1]);
  EXPECT_NE(result.find(c.tool_says), std::string::npos) << result;
  EXPECT_NE(result.find(R"("action": ")" + c.raw_action + R"(")"), std::string::npos) << result;
  EXPECT_EQ(result.find("Ada"), std::string::npos) << result;

  // Stored: the question, the user's answer as given, the tool's response
  // (a result, not an error) and the model's answer.
  const auto stored = stored_messages();
  std::optional<conversation::ElicitationAction> stored_action;
  std::string stored_result;
  bool question_stored = false;
  for (const auto& m : stored) {
    question_stored |= elicitation_asked(m) == asked;
    for (const auto& block : m.content) {
      if (const auto* action = block.as<conversation::ActionRequired>())
        if (const auto* r = std::get_if<conversation::ElicitationResponseAction>(&action->data)) {
          EXPECT_EQ(r->id, *asked);
          stored_action = r->action;
        }
      if (const auto* response = block.as<conversation::ToolResponse>()) {
        ASSERT_TRUE(response->tool_result.has_value());
        EXPECT_FALSE(response->tool_result->is_error.value_or(false));
        for (const auto& part : response->tool_result->content)
          if (const auto* text = std::get_if<mcp::TextContent>(&part)) stored_result += text->text;
      }
    }
  }
  EXPECT_TRUE(question_stored);
  EXPECT_EQ(stored_action, c.action);
  EXPECT_NE(stored_result.find(c.tool_says), std::string::npos) << stored_result;
  EXPECT_EQ(stored_result.find("Ada"), std::string::npos) << stored_result;
  EXPECT_EQ(stored.back().as_concat_text(), "Hello");
}

INSTANTIATE_TEST_SUITE_P(Answers, ElicitationRefused,
                         ::testing::Values(RefusalCase{conversation::ElicitationAction::Decline,
                                                       "User declined to provide the requested information.",
                                                       "decline"},
                                           RefusalCase{conversation::ElicitationAction::Cancel,
                                                       "User cancelled the elicitation dialog.", "cancel"}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.raw_action; });

}  // namespace
}  // namespace nuvex::turn::testing_support
