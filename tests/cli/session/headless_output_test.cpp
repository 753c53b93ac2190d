// Headless runs in the three output forms, over the real agent and the
// openai provider against a scripted loopback model.

#include <sqlite3.h>

#include <algorithm>
#include <mutex>

#include "reply_fixture.hpp"

namespace nuvex::cli::reply_testing {
namespace {

using Strings = std::vector<std::string>;

TEST_F(ReplyTest, TextRunPrintsTheAnswerAndSucceeds) {
  start({OpenAiReply::text("Hello there")});
  auto run = headless("hi");
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_NE(run.out.find("Hello there"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("Error"), std::string::npos) << run.err;
  ASSERT_EQ(cli->messages().size(), 2u);
  EXPECT_EQ(cli->messages().messages()[1].as_concat_text(), "Hello there");
}

TEST_F(ReplyTest, JsonDocumentKeepsItsKeyOrderAndIncludesEarlierTurns) {
  start({OpenAiReply::text("Hello there")}, "json");
  ASSERT_TRUE(headless("first").result);
  auto run = headless("second");
  ASSERT_TRUE(run.result) << run.result.error().message();

  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n');
  auto document = base::parse_json(run.out);
  ASSERT_TRUE(document) << run.out;
  EXPECT_EQ(keys(*document), (Strings{"messages", "metadata"}));
  // Two-space indentation, one document.
  EXPECT_EQ(run.out.rfind("{\n  \"messages\": [", 0), 0u) << run.out;

  const auto& messages = (*document)["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]["content"][0]["text"], "first");
  EXPECT_EQ(messages[2]["content"][0]["text"], "second");
  EXPECT_EQ(messages[3]["role"], "assistant");

  // The built-in catalog prices the model, so the cost comes before the status.
  const auto& metadata = (*document)["metadata"];
  EXPECT_EQ(keys(metadata), (Strings{"total_tokens", "input_tokens", "output_tokens", "cache_read_input_tokens",
                                     "cache_write_input_tokens", "cost_usd", "status"}));
  EXPECT_EQ(metadata["status"], "completed");
  EXPECT_EQ(metadata["total_tokens"], 10);
  EXPECT_EQ(metadata["output_tokens"], 4);
}

TEST_F(ReplyTest, JsonRunWhoseAnswerIsAnErrorBlockPrintsAnErrorDocumentAndFails) {
  start({OpenAiReply::error(401, "bad key")}, "json");
  auto run = headless("hi");
  ASSERT_FALSE(run.result);
  auto document = base::parse_json(run.out);
  ASSERT_TRUE(document) << run.out;
  EXPECT_EQ((*document)["metadata"]["status"], "error");
  // The run fails with the text of the answer's error block.
  const auto& last = cli->messages().messages().back();
  ASSERT_FALSE(last.content.empty());
  const auto* block = last.content.back().as<conversation::ErrorContent>();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(run.result.error().message(), block->message);
}

TEST_F(ReplyTest, StreamJsonWritesCompactLinesAndEndsWithTheCompleteEvent) {
  start({OpenAiReply::text("Hello there")}, "stream-json");
  auto run = headless("hi");
  ASSERT_TRUE(run.result) << run.result.error().message();
  const auto out = lines(run.out);
  ASSERT_GE(out.size(), 2u) << run.out;
  for (const auto& line : out) {
    auto event = base::parse_json(line);
    ASSERT_TRUE(event) << line;
    EXPECT_EQ(keys(*event).front(), "type") << line;
    EXPECT_EQ(base::to_compact(*event), line);
  }
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    auto event = *base::parse_json(out[i]);
    EXPECT_EQ(event["type"], "message") << out[i];
    EXPECT_EQ(event["message"]["role"], "assistant");
  }
  auto complete = *base::parse_json(out.back());
  EXPECT_EQ(keys(complete), (Strings{"type", "total_tokens", "input_tokens", "output_tokens", "cache_read_input_tokens",
                                     "cache_write_input_tokens", "cost_usd"}));
  EXPECT_EQ(complete["type"], "complete");
  EXPECT_EQ(complete["total_tokens"], 5);
}

TEST_F(ReplyTest, StreamJsonRunEndingInAnErrorBlockEndsWithAnErrorLineAndNoCompleteEvent) {
  start({OpenAiReply::error(401, "bad key")}, "stream-json");
  auto run = headless("hi");
  ASSERT_FALSE(run.result);
  const auto out = lines(run.out);
  ASSERT_FALSE(out.empty());
  auto last = *base::parse_json(out.back());
  EXPECT_EQ(keys(last), (Strings{"type", "error"}));
  EXPECT_EQ(last["error"], run.result.error().message());
  EXPECT_EQ(run.out.find("\"complete\""), std::string::npos) << run.out;
}

// The stream itself fails after the model asked for a tool: while the first
// call is answered the store starts refusing new messages, so the turn
// cannot store the tool call's iteration.
class StreamFailure : public ReplyTest {
 protected:
  void start_failing(const std::string& format) {
    start({OpenAiReply::tool_call("call_1", "missing__tool"), OpenAiReply::text("never")}, format);
    server->on_call([db = sessions->storage()->database_path()](int call) {
      if (call != 1) return;
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(raw,
                             "CREATE TRIGGER refuse BEFORE INSERT ON messages "
                             "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(raw);
    });
  }
};

// A run nobody watches leaves its error to the program's one error exit,
// which prints it once; the advice for going on with the conversation is
// for an interactive session.
TEST_F(StreamFailure, TextRunReturnsTheErrorUnprintedAndRepairsTheConversation) {
  start_failing("text");
  auto run = headless("use the tool");
  ASSERT_FALSE(run.result);
  EXPECT_NE(run.result.error().message().find("the disk is full"), std::string::npos) << run.result.error().message();
  EXPECT_EQ(run.err.find("the disk is full"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("the disk is full"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("The error above"), std::string::npos) << run.out;
  // The tool call was answered, so the turn is closed by the question.
  const auto& messages = cli->messages().messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.back().as_concat_text(), "Yes — what would you like me to do?");
  EXPECT_TRUE(messages[messages.size() - 2].is_tool_response());
}

// Standard output holds the document alone: no advice, no repair question
// printed before it.
TEST_F(StreamFailure, JsonRunPrintsOnlyAnErrorDocument) {
  start_failing("json");
  auto run = headless("use the tool");
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.err.find("the disk is full"), std::string::npos) << run.err;
  auto document = base::parse_json(run.out);
  ASSERT_TRUE(document) << run.out;
  EXPECT_EQ((*document)["metadata"]["status"], "error");
  EXPECT_EQ((*document)["messages"].back()["content"][0]["text"], "Yes — what would you like me to do?");
}

TEST_F(StreamFailure, StreamJsonRunReportsTheErrorOnceAsItsLastLine) {
  start_failing("stream-json");
  auto run = headless("use the tool");
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.err.find("Error:"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("The error above"), std::string::npos) << run.out;
  std::size_t errors = 0;
  std::string last;
  for (const auto& line : lines(run.out)) {
    // Only JSON lines: the repair question is not printed as text here.
    auto event = base::parse_json(line);
    ASSERT_TRUE(event) << line;
    last = line;
    if ((*event)["type"] == "error") ++errors;
    EXPECT_NE((*event)["type"], "complete");
  }
  EXPECT_EQ(errors, 1u);
  EXPECT_EQ(last, base::Json({{"type", "error"}, {"error", run.result.error().message()}}).dump());
}

}  // namespace
}  // namespace nuvex::cli::reply_testing

namespace nuvex::cli::reply_testing {
namespace {

TEST_F(ReplyTest, StreamJsonCarriesTheToolsNotificationsAsLinesOfTheirOwn) {
  // Both notifications come before the server's answer, so both come before
  // the result, every time.
  mcp_script.set(base::Json::parse(R"({
    "tools": [{"name": "echo", "inputSchema": {"type": "object", "properties": {"message": {"type": "string"}}}}],
    "calls": {"echo": {"progress": 1, "log": 1, "requests": [{"method": "ping", "params": {}}]}}})"));
  start({OpenAiReply::tool_call("call_1", "fake__echo", R"({"message":"hi"})"), OpenAiReply::text("done")},
        "stream-json");
  add_fake_extension();
  auto run = headless("echo it");
  ASSERT_TRUE(run.result) << run.result.error().message();

  std::vector<std::string> order;
  for (const auto& line : lines(run.out)) {
    auto event = base::parse_json(line);
    ASSERT_TRUE(event) << line;
    const std::string type = (*event)["type"];
    if (type == "notification") {
      // Exactly one payload, named after its kind, after the extension.
      const auto k = keys(*event);
      ASSERT_EQ(k.size(), 3u) << line;
      EXPECT_EQ(k[1], "extension_id");
      order.push_back(k[2]);
    } else if (type == "message" && (*event)["message"]["content"][0]["type"] == "toolResponse") {
      order.push_back("result");
    } else if (type == "complete") {
      order.push_back("complete");
    }
  }
  EXPECT_EQ(order, (Strings{"progress", "log", "result", "complete"})) << run.out;
}

}  // namespace
}  // namespace nuvex::cli::reply_testing
