#include "cli/session/notifications.hpp"

#include <gtest/gtest.h>

#include "cli/session/output/render_test_support.hpp"
#include "cli/session/output/thinking.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::cli {
namespace {

using base::Json;
using output::render_testing::CaptureFd;
using output::render_testing::PtyStdout;
using testing::ScopedEnv;

mcp::ServerNotification logging(Json data) {
  return {"notifications/message", Json{{"level", "info"}, {"logger", "ext"}, {"data", std::move(data)}}};
}

mcp::ServerNotification shell_output(Json chunks, bool truncated = false) {
  return {"nuvex/developer_shell_output", Json{{"sequence", 1}, {"chunks", std::move(chunks)}, {"truncated", truncated}}};
}

struct Flags {
  bool stream_json = false;
  bool interactive = false;
  bool json = false;
};

// What one notification prints on standard output.
std::string handled(const mcp::ServerNotification& notification, output::McpSpinners& spinners, Flags flags) {
  CaptureFd out(STDOUT_FILENO);
  handle_mcp_notification("ext", notification, spinners, flags.stream_json, flags.interactive, flags.json, false);
  return out.take();
}

TEST(FormatLoggingNotification, TextSubagentAndTypeFromTheData) {
  struct Case {
    Json data;
    LoggingNotificationText expected;
  };
  const std::vector<Case> cases = {
      {"hello", {"hello", std::nullopt, std::nullopt}},
      {42, {"42", std::nullopt, std::nullopt}},
      {Json::array({1, "a"}), {R"([1,"a"])", std::nullopt, std::nullopt}},
      {nullptr, {"null", std::nullopt, std::nullopt}},
      {{{"message", "x"}, {"type", "tool_usage"}, {"subagent_id", "s1"}}, {"🔧 x", "s1", "tool_usage"}},
      {{{"message", "x"}, {"type", "tool_error"}}, {"🔧 x", std::nullopt, "tool_error"}},
      {{{"message", "x"}, {"type", "message_processing"}}, {"💭 x", std::nullopt, "message_processing"}},
      {{{"message", "x"}, {"type", "subagent_created"}}, {"🤖 x", std::nullopt, "subagent_created"}},
      {{{"message", "x"}, {"type", "something_else"}}, {"x", std::nullopt, "something_else"}},
      // Non-text ids and types are left out rather than refused.
      {{{"message", "x"}, {"type", 3}, {"subagent_id", 7}}, {"x", std::nullopt, std::nullopt}},
      {{{"output", "ls\n"}, {"type", "shell_output"}}, {"ls\n", std::nullopt, "shell_output"}},
      {{{"other", 1}}, {R"({"other":1})", std::nullopt, std::nullopt}},
      {{{"subtype", "tasks_complete"}, {"bogus", true}}, {R"({"subtype":"tasks_complete","bogus":true})", std::nullopt,
                                                          std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(format_logging_notification(c.data, false), c.expected) << c.data.dump();
}

TEST(FormatLoggingNotification, ResponseSummaryIsCutOnlyAboveTheMinimumPriority) {
  fakes::SettingsRoot root({"NUVEX_CLI_MIN_PRIORITY"});
  const std::string rest(150, 'r');
  const Json data = {{"message", "Responded: " + rest}, {"type", "response_generated"}, {"subagent_id", "s1"}};
  const std::string whole = "🤖 Responded: " + rest;
  const std::string cut = "🤖 Responded: " + std::string(97, 'r') + "...";

  EXPECT_EQ(format_logging_notification(data, false).text, whole);
  struct Case {
    const char* priority;
    bool debug;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{"0.5", false, cut}, {"0.5", true, whole}, {"0.1", false, whole}}) {
    ScopedEnv priority("NUVEX_CLI_MIN_PRIORITY", c.priority);
    EXPECT_EQ(format_logging_notification(data, c.debug).text, c.expected) << c.priority << " debug " << c.debug;
  }
  ScopedEnv priority("NUVEX_CLI_MIN_PRIORITY", "0.5");
  Json other = {{"message", "Done"}, {"type", "response_generated"}};
  EXPECT_EQ(format_logging_notification(other, false).text, "🤖 Done");
}

TEST(LatestShellOutputLines, NewestFirstCleanedAndCut) {
  std::vector<ShellOutputNotificationChunk> chunks = {
      {ShellOutputStream::Stdout, "a\nb\n"},
      {ShellOutputStream::Stderr, "c\r\nd"},
  };
  EXPECT_EQ(latest_shell_output_lines(chunks, 80, 3),
            (std::vector<ShellOutputLine>{{ShellOutputStream::Stderr, "d"},
                                          {ShellOutputStream::Stderr, "c"},
                                          {ShellOutputStream::Stdout, "b"}}));
  EXPECT_EQ(latest_shell_output_lines(chunks, 80, 10).size(), 4U);

  std::vector<ShellOutputNotificationChunk> hostile = {
      {ShellOutputStream::Stdout, "\x1b]0;owned\x07\x1b[2Jclean\tline\x08\n" + std::string(30, 'x') + "\n"},
  };
  EXPECT_EQ(latest_shell_output_lines(hostile, 10, 3),
            (std::vector<ShellOutputLine>{{ShellOutputStream::Stdout, "xxxxxxx..."},
                                          {ShellOutputStream::Stdout, "clean\tline"}}));
  EXPECT_TRUE(latest_shell_output_lines({{ShellOutputStream::Stdout, ""}}, 80, 3).empty());
}

TEST(ParseShellOutputNotification, OnlyTheWholeRecordOfTheShellMethod) {
  const Json chunks = Json::array({{{"stream", "stderr"}, {"output", "x\n"}}});
  auto parsed = parse_shell_output_notification(shell_output(chunks, true));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (ShellOutputNotificationParams{1, {{ShellOutputStream::Stderr, "x\n"}}, true}));
  EXPECT_EQ(base::to_compact(to_json(*parsed)),
            R"({"sequence":1,"chunks":[{"stream":"stderr","output":"x\n"}],"truncated":true})");

  const std::vector<mcp::ServerNotification> refused = {
      {"nuvex/developer_shell_output", Json{{"sequence", 1}, {"chunks", chunks}}},
      {"nuvex/developer_shell_output", Json{{"sequence", -1}, {"chunks", chunks}, {"truncated", false}}},
      {"nuvex/developer_shell_output",
       Json{{"sequence", 1}, {"chunks", Json::array({{{"stream", "stdin"}, {"output", ""}}})}, {"truncated", false}}},
      {"nuvex/developer_shell_output", Json{{"sequence", 1}, {"chunks", Json::array({{{"stream", "stdout"}}})},
                                            {"truncated", false}}},
      {"nuvex/developer_shell_output", nullptr},
      {"notifications/message", shell_output(chunks).params},
  };
  for (const auto& n : refused) EXPECT_FALSE(parse_shell_output_notification(n)) << n.method << " " << n.params.dump();
}

TEST(HandleMcpNotification, StreamJsonWritesOneNotificationLineAndDrawsNothing) {
  output::McpSpinners spinners;
  Flags stream{.stream_json = true};
  EXPECT_EQ(handled({"notifications/progress", Json{{"progressToken", "t"}, {"progress", 1}}}, spinners, stream),
            R"({"type":"notification","extension_id":"ext","progress":{"progress":1.0,"total":null,"message":null}})"
            "\n");
  EXPECT_EQ(handled({"notifications/progress",
                     Json{{"progressToken", 3}, {"progress", 2.5}, {"total", 10}, {"message", "half"}}},
                    spinners, stream),
            R"({"type":"notification","extension_id":"ext","progress":{"progress":2.5,"total":10.0,"message":"half"}})"
            "\n");
  EXPECT_EQ(handled(logging({{"message", "x"}, {"type", "tool_usage"}, {"subagent_id", "s1"}}), spinners, stream),
            R"({"type":"notification","extension_id":"ext","log":{"message":"🔧 x"}})"
            "\n");
  Json request = {{"type", "subagent_tool_request"},
                  {"subagent_id", "agent_abc"},
                  {"tool_call", {{"name", "developer__shell"}, {"arguments", {{"command", "ls"}}}}}};
  EXPECT_EQ(handled(logging(request), spinners, stream),
            R"({"type":"notification","extension_id":"ext","log":{"message":"[subagent:abc] shell | developer"}})"
            "\n");
  EXPECT_TRUE(spinners.bars().empty());
  EXPECT_FALSE(spinners.log_spinner());
}

TEST(HandleMcpNotification, ProgressAndPlainLogsGoToTheSpinnersInEveryOtherMode) {
  for (Flags flags : {Flags{}, Flags{.interactive = true}, Flags{.json = true}}) {
    output::McpSpinners spinners;
    EXPECT_EQ(handled({"notifications/progress", Json{{"progressToken", 7}, {"progress", 1}, {"total", 4}}}, spinners,
                      flags),
              "");
    ASSERT_EQ(spinners.bars().size(), 1U);
    EXPECT_EQ(spinners.bars().begin()->first, "7");
    EXPECT_EQ(spinners.bars().begin()->second.position(), 100U);

    EXPECT_EQ(handled(logging("hello \x1b[2Jthere"), spinners, flags), "");
    ASSERT_TRUE(spinners.log_spinner());
    EXPECT_EQ(spinners.log_spinner()->message(), "hello there");
  }
}

TEST(HandleMcpNotification, APlainLogBecomesTheThinkingMessageWhileThatShows) {
  fakes::SettingsRoot root;
  PtyStdout terminal;
  output::show_thinking();
  ASSERT_TRUE(output::is_showing_thinking());
  output::McpSpinners spinners;
  handle_mcp_notification("ext", logging("reading files"), spinners, false, true, false, false);
  output::hide_thinking();
  EXPECT_FALSE(spinners.log_spinner()) << "the text went to the thinking indicator instead";
}

TEST(HandleMcpNotification, SubagentMessagesPrintCleanedInInteractiveTextRuns) {
  output::McpSpinners spinners;
  spinners.log_shell_output({"old line"}, 3);
  const auto message = logging({{"message", "x\x1b]52;c;cGF5bG9hZA==\x07"}, {"type", "tool_usage"}, {"subagent_id", "s1"}});
  EXPECT_EQ(handled(message, spinners, {.interactive = true}), "🔧 x\n");
  EXPECT_TRUE(spinners.log_lines().empty()) << "the spinner area is cleared first";
  EXPECT_EQ(handled(message, spinners, {.interactive = true, .json = true}), "");

  output::McpSpinners headless;
  EXPECT_EQ(handled(message, headless, {}), "");
  ASSERT_TRUE(headless.log_spinner());
  EXPECT_EQ(headless.log_spinner()->message(), "🔧 x");
}

TEST(HandleMcpNotification, TaskAndShellOutputLogsPrintIndented) {
  fakes::SettingsRoot root({"NUVEX_CLI_MIN_PRIORITY"});
  output::McpSpinners spinners;
  Json task = {{"type", "task_execution"}, {"subtype", "line_output"}, {"task_id", "t1"}, {"output", "one\r\ntwo\x1b[1A"}};
  EXPECT_EQ(handled(logging(task), spinners, {}), "    one\n    two\n");
  EXPECT_EQ(handled(logging(task), spinners, {.json = true}), "");

  Json shell = {{"type", "shell_output"}, {"output", "$ ls"}};
  EXPECT_EQ(handled(logging(shell), spinners, {}), "    $ ls\n");
  {
    ScopedEnv low("NUVEX_CLI_MIN_PRIORITY", "0.05");
    EXPECT_EQ(handled(logging(shell), spinners, {}), "    $ ls\n");
  }
  ScopedEnv high("NUVEX_CLI_MIN_PRIORITY", "0.1");
  EXPECT_EQ(handled(logging(shell), spinners, {}), "");

  // A type nobody shows.
  EXPECT_EQ(handled(logging({{"output", "x"}, {"type", "mystery"}}), spinners, {}), "");
  EXPECT_FALSE(spinners.log_spinner());
}

TEST(HandleMcpNotification, StreamedShellOutputShowsTheLastThreeLinesOnlyInInteractiveTextRuns) {
  const Json chunks = Json::array({{{"stream", "stdout"}, {"output", "a\nb\n"}}, {{"stream", "stderr"}, {"output", "c\nd"}}});
  PtyStdout terminal;
  {
    output::McpSpinners spinners;
    handle_mcp_notification("ext", shell_output(chunks), spinners, false, true, false, false);
    EXPECT_EQ(spinners.log_lines(), (std::deque<std::string>{term::paint(term::Style{}.dim(), "b"),
                                                             term::paint(term::Style{}.dim().yellow(), "c"),
                                                             term::paint(term::Style{}.dim().yellow(), "d")}));
  }
  struct Case {
    mcp::ServerNotification notification;
    Flags flags;
  };
  const std::vector<Case> silent = {
      {shell_output(chunks, true), {.interactive = true}},
      {shell_output(chunks), {}},
      {shell_output(chunks), {.interactive = true, .json = true}},
      {shell_output(chunks), {.stream_json = true, .interactive = true}},
      {{"nuvex/developer_shell_output", Json{{"sequence", 1}}}, {.interactive = true}},
      {{"notifications/resources/list_changed", nullptr}, {.interactive = true}},
      {{"notifications/cancelled", Json{{"requestId", 1}}}, {.interactive = true}},
  };
  for (const auto& c : silent) {
    output::McpSpinners spinners;
    handle_mcp_notification("ext", c.notification, spinners, c.flags.stream_json, c.flags.interactive, c.flags.json,
                            false);
    EXPECT_TRUE(spinners.log_lines().empty()) << c.notification.method << c.notification.params.dump();
    EXPECT_FALSE(spinners.log_spinner());
  }
  EXPECT_EQ(terminal.take(), "");
}

}  // namespace
}  // namespace nuvex::cli
