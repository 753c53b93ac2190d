// The scripted fake MCP server that the client's tests run against: it
// answers from its script and records what it was sent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::mcp {
namespace {

std::vector<base::Json> json_lines(const std::string& text) {
  std::vector<base::Json> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(base::Json::parse(text.substr(start, end - start)));
  return lines;
}

// Runs the fake with `input` on its standard input.
base::ProcessOutput run_fake(const std::string& input) {
  auto out = base::run_process(
      {.program = "/bin/sh", .args = {"-c", R"(printf '%s' "$1" | "$0")", NUVEX_FAKE_MCP_SERVER, input}});
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.value_or(base::ProcessOutput{});
}

TEST(FakeMcpServer, AnswersFromItsScriptAndRecordsWhatItReceives) {
  fakes::TempDir dir;
  fakes::write_file(dir / "script.json", R"({
    "tools": {"items": [{"name": "a", "inputSchema": {}}, {"name": "b", "inputSchema": {}, "_meta": {"k": 1}}],
              "page_size": 1},
    "calls": {"b": {"progress": 1, "error": {"code": -32000, "message": "no"}}}})");
  testing::ScopedEnv script("FAKE_MCP_SCRIPT", (dir / "script.json").c_str());
  testing::ScopedEnv record("FAKE_MCP_RECORD", (dir / "record.jsonl").c_str());

  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"1"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"a","arguments":{"message":"hi"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"b","_meta":{"progressToken":7}}})"
      "\n";
  base::ProcessOutput out = run_fake(input);
  EXPECT_TRUE(out.status.success()) << out.status.to_string() << out.stderr_data;

  auto answers = json_lines(out.stdout_data);
  ASSERT_EQ(answers.size(), 5u) << out.stdout_data;
  EXPECT_EQ(answers[0]["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(answers[1].dump(), R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"b","inputSchema":{},)"
                               R"("_meta":{"k":1}}]}})");
  EXPECT_EQ(answers[2].dump(), R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"hi"}]}})");
  EXPECT_EQ(answers[3]["params"]["progressToken"], 7);
  EXPECT_EQ(answers[4].dump(), R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"no"}})");

  auto recorded = json_lines(fakes::read_file(dir / "record.jsonl"));
  ASSERT_EQ(recorded.size(), 6u);
  EXPECT_EQ(recorded[0]["env"]["FAKE_MCP_RECORD"], (dir / "record.jsonl").string());
  EXPECT_EQ(recorded[0]["argv"][0], NUVEX_FAKE_MCP_SERVER);
  EXPECT_EQ(recorded[2],
            (base::Json{{"dir", "in"}, {"message", {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}}}));
  EXPECT_EQ(recorded[5]["message"]["id"], 4);
}

TEST(FakeMcpServer, CanWriteBytesToStderrAndExitBeforeTheHandshake) {
  fakes::TempDir dir;
  fakes::write_file(dir / "script.json", R"({"startup": {"stderr": "bad \\xff byte", "exit": 3}})");
  testing::ScopedEnv script("FAKE_MCP_SCRIPT", (dir / "script.json").c_str());

  base::ProcessOutput out =
      run_fake(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
               "\n");
  EXPECT_EQ(out.status.code, 3);
  EXPECT_EQ(out.stderr_data, "bad \xff byte");
  EXPECT_EQ(out.stdout_data, "");
}

}  // namespace
}  // namespace nuvex::mcp
