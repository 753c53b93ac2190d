#include "acp/sessions/replay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "acp/sessions/load_session.hpp"
#include "acp_sdk/types/methods.hpp"
#include "fakes/acp_client.hpp"
#include "protocol_types/custom_notifications.hpp"

namespace nuvex::acp::load_session {
namespace {

using base::Json;
using conversation::Message;

mcp::CallToolRequestParams call(std::string name, Json arguments) {
  mcp::CallToolRequestParams c;
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  return c;
}

mcp::CallToolResult result(std::string text) {
  mcp::CallToolResult r;
  r.content.emplace_back(mcp::TextContent{std::move(text), std::nullopt, std::nullopt});
  r.is_error = false;
  return r;
}

Message hidden(Message m) {
  m.metadata.user_visible = false;
  return m;
}

// user, assistant(text + tool request), user(tool response), assistant(text).
std::vector<Message> a_turn_with_a_tool() {
  return {Message::user().with_id("m1").with_text("list files"),
          Message::assistant().with_id("m2").with_text("looking").with_tool_request(
              "t1", call("developer__shell", Json{{"command", "ls"}})),
          Message::user().with_id("m3").with_tool_response("t1", result("a.txt")),
          Message::assistant().with_id("m4").with_text("one file")};
}

class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto caught = catcher_->connection();
    client_ = std::make_unique<fakes::FakeAcpClient>(catcher_);
    ASSERT_TRUE(client_->connection().notify("test/hello", Json::object()));
    connection_ = caught.get();
  }
  void TearDown() override { (void)client_->finish(); }

  std::uint64_t replay(std::vector<Message> messages, std::optional<std::uint64_t> tail = std::nullopt,
                       bool custom = false, bool labels = false) {
    session::Session s;
    s.id = "sess-r";
    s.conversation = conversation::Conversation(std::move(messages));
    auto replayed = replay_conversation_to_client(connection_, s, custom, labels, tail);
    EXPECT_TRUE(replayed);
    return replayed ? *replayed : 999;
  }
  // "kind[:messageId or toolCallId]" of every notification, once `count` arrived.
  std::vector<std::string> sent(std::size_t count) {
    client_->script().wait_for_notifications(count, std::chrono::seconds(10));
    std::vector<std::string> out;
    for (const auto& n : client_->script().notifications()) {
      const Json& u = n.params["update"];
      std::string kind = u.value("sessionUpdate", std::string("?"));
      if (u.contains("messageId")) kind += ":" + u["messageId"].get<std::string>();
      if (u.contains("toolCallId")) kind += ":" + u["toolCallId"].get<std::string>();
      out.push_back(kind);
    }
    return out;
  }
  std::vector<Json> updates() {
    std::vector<Json> out;
    for (const auto& n : client_->script().notifications()) out.push_back(n.params);
    return out;
  }

  std::shared_ptr<fakes::ClientConnectionCatcher> catcher_ = std::make_shared<fakes::ClientConnectionCatcher>();
  std::unique_ptr<fakes::FakeAcpClient> client_;
  acp_sdk::ClientConnection connection_;
};

TEST_F(ReplayTest, EachBlockBecomesTheUpdateALiveTurnWouldHaveSentInOrder) {
  EXPECT_EQ(replay(a_turn_with_a_tool()), 0u);
  EXPECT_EQ(sent(5), (std::vector<std::string>{"user_message_chunk:m1", "agent_message_chunk:m2", "tool_call:t1",
                                               "tool_call_update:t1", "agent_message_chunk:m4"}));
  auto all = updates();
  EXPECT_EQ(all[0]["sessionId"], "sess-r");
  EXPECT_EQ(all[0]["update"]["content"], (Json{{"type", "text"}, {"text", "list files"}}));
  EXPECT_EQ(all[2]["update"]["status"], "pending");
  EXPECT_EQ(all[2]["update"]["_meta"]["nuvex"]["toolCall"]["toolName"], "developer__shell");
  EXPECT_EQ(all[3]["update"]["status"], "completed");
  EXPECT_EQ(all[3]["update"]["content"][0]["content"]["text"], "a.txt");
  EXPECT_EQ(all[3]["update"]["_meta"]["nuvex"]["messageId"], "m3");
}

TEST_F(ReplayTest, ThoughtsErrorsAndImagesAreShownHiddenPartsAreNot) {
  std::vector<Message> messages{
      Message::user().with_id("u1").with_text("hi"),
      hidden(Message::user().with_id("u2").with_text("for the model only")),
      Message::assistant().with_id("a1").with_thinking("pondering", "sig").with_image("AAAA", "image/png"),
      Message::assistant().with_id("a2").with_error("the provider failed"),
  };
  EXPECT_EQ(replay(messages), 0u);
  EXPECT_EQ(sent(4), (std::vector<std::string>{"user_message_chunk:u1", "agent_thought_chunk:a1",
                                               "agent_message_chunk:a1", "agent_message_chunk:a2"}));
  auto all = updates();
  EXPECT_EQ(all[1]["update"]["content"]["text"], "pondering");
  EXPECT_EQ(all[2]["update"]["content"]["type"], "image");
  EXPECT_EQ(all[3]["update"]["content"]["text"], "the provider failed");
}

TEST_F(ReplayTest, AllHiddenReplaysNothing) {
  EXPECT_EQ(replay({hidden(Message::user().with_text("x")), hidden(Message::assistant().with_text("y"))}, 1), 0u);
  EXPECT_FALSE(client_->script().wait_for_notifications(1, std::chrono::milliseconds(100)));
}

TEST(ReplayStart, ATailStartsAtTheMessageItsAnswersBelongTo) {
  const auto messages = a_turn_with_a_tool();
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::optional<std::uint64_t> tail;
    std::size_t start;
  };
  std::vector<Message> three(messages.begin(), messages.begin() + 3);
  const Case cases[] = {
      {"last two are a tool request and its response", three, 2, 0},
      {"last one is an answer", messages, 1, 0},
      {"tail reaching a user prompt",
       {Message::user().with_text("a"), Message::assistant().with_text("b"), Message::user().with_text("c"),
        Message::assistant().with_text("d")},
       2,
       2},
      {"no tail", messages, std::nullopt, 0},
      {"zero", messages, 0, 0},
      {"as long as the conversation", messages, 4, 0},
      {"longer", messages, 40, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replay_start(c.messages, c.tail), c.start);
  }
  // Values that are no non-negative integer replay everything.
  for (const Json& v : {Json(-3), Json("2"), Json(1.5), Json(nullptr)})
    EXPECT_EQ(replay_tail_from_meta(Json{{"replayTail", v}}), std::nullopt) << v.dump();
}

TEST_F(ReplayTest, TheReplayTailIsCountedInSkippedMessages) {
  auto messages = a_turn_with_a_tool();
  messages.push_back(Message::user().with_id("m5").with_text("again"));
  messages.push_back(Message::assistant().with_id("m6").with_text("ok"));
  EXPECT_EQ(replay(messages, 1), 4u);
  EXPECT_EQ(sent(2), (std::vector<std::string>{"user_message_chunk:m5", "agent_message_chunk:m6"}));
}

TEST_F(ReplayTest, UsageAndChainSummariesGoOnlyToClientsThatAskedForThem) {
  conversation::MessageUsage usage;
  usage.input_tokens = 10;
  usage.output_tokens = 3;
  auto answer = Message::assistant().with_id("a1").with_text("done");
  answer.metadata.usage = usage;
  auto with_tool = Message::assistant().with_id("a0").with_tool_request("t1", call("status", Json::object()));
  std::get<conversation::ToolRequest>(with_tool.content[0].value).meta =
      Json{{"nuvex.toolChain.summary", {{"summary", "checked status twice"}, {"count", 2}}},
           {"nuvex.toolSummary.title", "checking status"}};
  const std::vector<Message> messages{with_tool, answer};

  replay(messages, std::nullopt, false, false);
  auto plain = updates();
  ASSERT_TRUE(client_->script().wait_for_notifications(2));
  plain = updates();
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_FALSE(plain[0]["update"]["_meta"]["nuvex"].contains("toolChainSummary"));
  EXPECT_NE(plain[0]["update"]["title"], "checking status");

  replay(messages, std::nullopt, true, true);
  ASSERT_TRUE(client_->script().wait_for_notifications(5));
  auto rich = client_->script().notifications();
  ASSERT_EQ(rich.size(), 5u);
  EXPECT_EQ(rich[2].params["update"]["_meta"]["nuvex"]["toolChainSummary"],
            (Json{{"summary", "checked status twice"}, {"count", 2}}));
  EXPECT_EQ(rich[2].params["update"]["title"], "checking status");
  EXPECT_EQ(rich[4].method, protocol_types::kNuvexSessionUpdateMethod);
  EXPECT_EQ(rich[4].params["update"]["sessionUpdate"], "message_usage");
  EXPECT_EQ(rich[4].params["update"]["messageId"], "a1");
}

TEST_F(ReplayTest, AClosedConnectionEndsTheReplayWithAnError) {
  (void)client_->finish();
  session::Session s;
  s.id = "sess-r";
  s.conversation = conversation::Conversation(a_turn_with_a_tool());
  auto replayed = replay_conversation_to_client(connection_, s, false, false, std::nullopt);
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().code, -32603);
}

}  // namespace
}  // namespace nuvex::acp::load_session
