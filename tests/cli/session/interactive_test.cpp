// The interactive road of a typed line, the statistics of a run, the log
// events of tool calls and elicitations that nobody can answer.

#include "base/regex.hpp"
#include "cli/session/reply_messages.hpp"
#include "reply_fixture.hpp"

namespace nuvex::cli::reply_testing {
namespace {

bool matches(std::string_view text, std::string_view pattern) {
  auto re = base::Regex::compile(pattern);
  return re && re->is_match(text);
}

class TypedLine : public ReplyTest {
 protected:
  HistoryManager history{root() / "history.txt", root() / "old-history.txt"};
  term::LineEditor editor;
};

TEST_F(TypedLine, TheAnswerIsFollowedByTheElapsedTimeAndTheHistoryIsSaved) {
  start({OpenAiReply::text("Hello there")});
  CaptureFd out(STDOUT_FILENO);
  auto result = cli->handle_message_input("hi", history, editor);
  const std::string printed = out.take();
  ASSERT_TRUE(result) << result.error().message();
  auto answer = printed.find("Hello there");
  ASSERT_NE(answer, std::string::npos) << printed;
  EXPECT_TRUE(matches(printed.substr(answer), "\n  ⏱ [0-9]+\\.[0-9]{2}s\n$")) << printed;
  EXPECT_TRUE(std::filesystem::exists(history.history_file()));
}

TEST_F(TypedLine, WithoutAProviderItFailsBeforePrintingAnything) {
  start({OpenAiReply::text("never")});
  agent->provider_slot()->set(nullptr);
  CaptureFd out(STDOUT_FILENO);
  auto result = cli->handle_message_input("hi", history, editor);
  EXPECT_EQ(out.take(), "");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Provider not set");
  EXPECT_TRUE(server->calls().empty());
}

TEST_F(ReplyTest, StatisticsFollowATextRunWhenAskedFor) {
  show_stats = true;
  start({OpenAiReply::text("Hello there")});
  auto run = headless("hi");
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_TRUE(matches(run.err, ("\nStats:\n  Time to first token: [0-9]+\\.[0-9]{2}s\n"
                                "  Tokens/sec: [0-9]+\\.[0-9]{2}\n  Output tokens: 2\n")))
      << run.err;
}

TEST_F(ReplyTest, AnElicitationInARunNobodyWatchesEndsItWithAnErrorDocument) {
  mcp_script.set(base::Json::parse(R"({
    "tools": [{"name": "echo", "inputSchema": {"type": "object", "properties": {"message": {"type": "string"}}}}],
    "calls": {"echo": {"requests": [{"method": "elicitation/create", "echo_meta": true,
      "params": {"message": "Your name?", "requestedSchema": {"type": "object",
                 "properties": {"name": {"type": "string"}}}}}]}}})"));
  start({OpenAiReply::tool_call("call_1", "fake__echo", R"({"message":"hi"})"), OpenAiReply::text("never")}, "json");
  add_fake_extension();
  base::log::Capture logs;
  auto run = headless("ask me");
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(),
            "Elicitation requested but no interactive terminal is available to collect user input");
  const auto document = base::parse_json(run.out);
  ASSERT_TRUE(document) << run.out;
  EXPECT_EQ((*document)["metadata"]["status"], "error");
  bool warned = false;
  for (const auto& record : logs.records())
    warned |= record.level == base::log::Level::Warn &&
              record.message == "Elicitation requested in non-interactive mode, cancelling";
  EXPECT_TRUE(warned);
}

TEST(LogToolMetrics, CountsCallsAndNamesEachResultAfterItsRequest) {
  mcp::CallToolRequestParams call;
  call.name = "developer__shell";
  conversation::Conversation history(
      {Message::user().with_text("go"), Message::assistant().with_tool_request("call_a", call)});
  conversation::ToolResult failed = std::unexpected(mcp::ErrorData{-32603, "boom", std::nullopt});
  Message results = Message::user()
                        .with_tool_response("call_a", mcp::CallToolResult{})
                        .with_tool_response("call_b", failed)
                        .with_tool_request("call_c", call);

  base::log::Capture logs;
  log_tool_metrics(results, history);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  std::vector<std::pair<std::string, Fields>> seen;
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.level, base::log::Level::Info);
    EXPECT_EQ(record.target, kSessionLogTarget);
    seen.emplace_back(record.message, record.fields);
    // The counter is a number, so that a metrics sink can add it up.
    EXPECT_EQ(record.number_fields, std::vector<std::size_t>{0}) << record.message;
  }
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, Fields>>{
                {"Tool call completed",
                 {{"monotonic_counter.nuvex.tool_completions", "1"},
                  {"tool_name", "developer__shell"},
                  {"result", "success"}}},
                {"Tool call completed",
                 {{"monotonic_counter.nuvex.tool_completions", "1"}, {"tool_name", "unknown"}, {"result", "error"}}},
                {"Tool call started", {{"monotonic_counter.nuvex.tool_calls", "1"}, {"tool_name", "developer__shell"}}},
            }));
}

}  // namespace
}  // namespace nuvex::cli::reply_testing
