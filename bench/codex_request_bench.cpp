// The Codex Responses body of a 2,000-message conversation beside the shared
// Responses builder on the same input (aim: at most 1.2 times its time).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "provider_types/formats/openai_responses_request.hpp"
#include "providers/codex_request.hpp"

namespace {

using nuvex::base::Json;
using nuvex::conversation::Message;

const std::vector<Message>& conversation() {
  static const std::vector<Message> messages = [] {
    std::vector<Message> out;
    for (int i = 0; out.size() < 2000; ++i) {
      const std::string id = "call_" + std::to_string(i);
      nuvex::mcp::CallToolRequestParams call;
      call.name = "developer__shell";
      call.arguments = Json{{"command", "ls -la src/" + std::to_string(i)}};
      nuvex::mcp::CallToolResult result;
      result.content.push_back(nuvex::mcp::TextContent{std::string(400, 'x'), {}, {}});
      out.push_back(Message::user().with_text("Please look at part " + std::to_string(i) + " of the tree."));
      out.push_back(Message::assistant().with_text("Looking at it now.").with_tool_request(id, call));
      out.push_back(Message::user().with_tool_response(id, result));
      out.push_back(Message::assistant().with_text(std::string(300, 'y')));
    }
    return out;
  }();
  return messages;
}

// Built before any case is timed.
const bool kBuilt = !conversation().empty();

std::vector<nuvex::mcp::Tool> tools() {
  nuvex::mcp::Tool tool;
  tool.name = "developer__shell";
  tool.description = "Runs a command";
  tool.input_schema = Json::parse(R"({"type":"object","properties":{"command":{"type":"string"}}})");
  return {tool};
}

void BM_SharedResponsesRequest(benchmark::State& state) {
  const nuvex::provider_types::ModelConfig config("gpt-5.5");
  const auto t = tools();
  for (auto _ : state) benchmark::DoNotOptimize(nuvex::formats::create_responses_request(config, "sys", conversation(), t));
}
BENCHMARK(BM_SharedResponsesRequest)->Unit(benchmark::kMillisecond);

void BM_CodexRequest(benchmark::State& state) {
  const nuvex::provider_types::ModelConfig config("gpt-5.5");
  const auto t = tools();
  for (auto _ : state) benchmark::DoNotOptimize(nuvex::providers::chatgpt_codex::create_codex_request(config, "sys", conversation(), t));
}
BENCHMARK(BM_CodexRequest)->Unit(benchmark::kMillisecond);

void BM_CodexInputItems(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nuvex::providers::chatgpt_codex::build_input_items(conversation()));
}
BENCHMARK(BM_CodexInputItems)->Unit(benchmark::kMillisecond);

}  // namespace
