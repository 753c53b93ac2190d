// Session interchange on big inputs, each beside its floor:
// - the Markdown export of a 10,000-message session beside writing the same
//   session as pretty JSON (aim: at most 2x);
// - the import of a 50 MB Claude Code transcript beside parsing its lines
//   with a bare `ordered_json::parse` (aim: at most 2x).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/export_markdown.hpp"
#include "core/session/import_formats.hpp"
#include "core/session/session.hpp"

namespace {

using namespace nuvex;
using conversation::Message;

const session::Session& big_session() {
  static const session::Session s = [] {
    session::Session out;
    out.id = "20260101_1";
    out.name = "Benchmark session";
    out.working_dir = "/home/dev/project";
    std::vector<Message> messages;
    messages.reserve(10'000);
    for (int i = 0; messages.size() < 10'000; ++i) {
      const std::string id = fmt::format("call_{}", i);
      messages.push_back(Message::user().with_text(fmt::format("Please look at file number {} and fix it.", i)));
      mcp::CallToolRequestParams call;
      call.name = i % 2 ? "shell" : "developer__text_editor";
      call.arguments = base::Json{{"command", fmt::format("grep -n TODO src/file_{}.cpp", i)},
                                  {"path", fmt::format("src/file_{}.cpp", i)},
                                  {"options", base::Json{{"context", 3}, {"ignore_case", true}}}};
      messages.push_back(Message::assistant()
                             .with_text("Let me check the file first; it may hold the problem.")
                             .with_tool_request(id, conversation::ToolCall(std::move(call))));
      mcp::CallToolResult result;
      result.content.push_back(
          mcp::TextContent{fmt::format("12: // TODO: handle the empty case {}\n48: // TODO: free the buffer\n", i),
                           std::nullopt, std::nullopt});
      messages.push_back(Message::user().with_tool_response(id, conversation::ToolResult(std::move(result))));
      messages.push_back(Message::assistant().with_text(
          "Both places are fixed now:\n\n```cpp\nif (items.empty()) return {};\n```\n\nThe buffer is freed too."));
    }
    messages.resize(10'000);
    out.message_count = messages.size();
    out.conversation = conversation::Conversation(std::move(messages));
    return out;
  }();
  return s;
}

void BM_MarkdownExport(benchmark::State& state) {
  const auto& s = big_session();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string doc = session::export_session_to_markdown(s.conversation->user_visible_messages(), s.name);
    bytes = doc.size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MarkdownExport)->Unit(benchmark::kMillisecond);

void BM_WriteSessionPretty(benchmark::State& state) {
  const auto& s = big_session();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = session::write_session_pretty(s);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteSessionPretty)->Unit(benchmark::kMillisecond);

// About 50 MB of Claude Code transcript: prompts, replies with tool calls
// and their results, as the program writes them.
const std::string& big_transcript() {
  static const std::string text = [] {
    std::string out;
    out.reserve(52u << 20);
    for (int i = 0; out.size() < (50u << 20); ++i) {
      const std::string ts = fmt::format("2025-03-01T10:{:02}:{:02}Z", (i / 60) % 60, i % 60);
      out += fmt::format(
          R"({{"type":"user","sessionId":"cc-bench","cwd":"/home/dev/shop","uuid":"u{0}a","timestamp":"{1}",)"
          R"("message":{{"role":"user","content":"Fix the failing checkout test number {0}, please."}}}})"
          "\n",
          i, ts);
      out += fmt::format(
          R"({{"type":"assistant","sessionId":"cc-bench","uuid":"u{0}b","timestamp":"{1}","message":{{"role":)"
          R"("assistant","content":[{{"type":"thinking","thinking":"Run the test first, then read it.","signature":)"
          R"("sig"}},{{"type":"text","text":"Let me run it."}},{{"type":"tool_use","id":"toolu_{0}","name":"Bash",)"
          R"("input":{{"command":"npm test -- checkout_{0}.spec.js"}}}}],"usage":{{"input_tokens":1200,)"
          R"("cache_read_input_tokens":300,"output_tokens":80}}}}}})"
          "\n",
          i, ts);
      out += fmt::format(
          R"({{"type":"user","sessionId":"cc-bench","uuid":"u{0}c","timestamp":"{1}","message":{{"role":"user",)"
          R"("content":[{{"type":"tool_result","tool_use_id":"toolu_{0}","content":[{{"type":"text","text":)"
          R"("1 failing\n  checkout_{0}.spec.js:12 expected 3 items, got 2\n    at Object.<anonymous>"}}]}}]}}}})"
          "\n",
          i, ts);
    }
    return out;
  }();
  return text;
}

void BM_ClaudeCodeImport(benchmark::State& state) {
  const auto& text = big_transcript();
  for (auto _ : state) {
    auto json = session::import_formats::claude_code::convert(text);
    if (!json) state.SkipWithError(json.error().message().c_str());
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ClaudeCodeImport)->Unit(benchmark::kMillisecond);

void BM_BareParseOfLines(benchmark::State& state) {
  const auto& text = big_transcript();
  for (auto _ : state) {
    std::string_view rest = text;
    std::size_t values = 0;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      auto value = nlohmann::ordered_json::parse(rest.substr(0, end));
      values += value.size();
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareParseOfLines)->Unit(benchmark::kMillisecond);

}  // namespace
