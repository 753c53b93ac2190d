// Reading, writing and repairing a long session: 10,000 messages, about 5 MB
// of JSON. Reading through the record codec and repairing should each stay
// within a small factor of bare JSON parsing.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/record.hpp"
#include "provider_types/conversation/conversation.hpp"
#include "provider_types/conversation/fix.hpp"

namespace {

using nuvex::base::Json;
using namespace nuvex::conversation;
namespace mcp = nuvex::mcp;

constexpr int kMessages = 10'000;

class Words {
 public:
  std::string take(int count) {
    static constexpr std::array<const char*, 16> kWords = {
        "the",    "session", "reads",  "a",     "file",   "and",     "writes", "its",
        "result", "into",    "buffer", "while", "tokens", "stream", "slowly", "through"};
    std::string out;
    for (int i = 0; i < count; ++i) {
      state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
      if (i > 0) out += ' ';
      out += kWords[(state_ >> 33) % kWords.size()];
    }
    return out;
  }

 private:
  std::uint64_t state_ = 42;
};

Conversation build_conversation() {
  Words words;
  std::vector<Message> messages;
  messages.reserve(kMessages);
  InferenceMetadata inference;
  inference.provider = "anthropic";
  inference.requested_model = "model-large";
  inference.resolved_model = "model-large-20250101";

  for (int i = 0; messages.size() < kMessages; ++i) {
    const std::int64_t created = 1'700'000'000 + i;
    const std::string call_id = fmt::format("toolu_{:08}", i);

    Message question = Message::user().with_text(words.take(40));
    question.created = created;
    messages.push_back(std::move(question));

    mcp::CallToolRequestParams call;
    call.name = "developer__shell";
    call.arguments = Json{{"command", "grep -rn " + words.take(3) + " src/"},
                          {"path", fmt::format("/home/user/project/src/module_{}.cpp", i)},
                          {"options", Json{{"recursive", true}, {"depth", i % 7}}}};
    Message answer = Message::assistant().with_id(fmt::format("msg_{:08}", i));
    if (i % 3 == 0) answer = std::move(answer).with_thinking(words.take(40), fmt::format("sig{:032}", i));
    answer = std::move(answer).with_text(words.take(40)).with_tool_request(call_id, call).with_inference(inference);
    answer.created = created;
    messages.push_back(std::move(answer));

    mcp::CallToolResult result;
    mcp::TextContent output;
    output.text = words.take(70);
    result.content.emplace_back(std::move(output));
    Message response = Message::user().with_tool_response(call_id, result);
    response.created = created;
    messages.push_back(std::move(response));

    Message summary = Message::assistant().with_id(fmt::format("msg_{:08}b", i)).with_text(words.take(30));
    summary.created = created;
    messages.push_back(std::move(summary));
  }
  return Conversation(std::move(messages));
}

const Conversation& conversation() {
  static const Conversation c = build_conversation();
  return c;
}

const std::string& conversation_text() {
  static const std::string text = nuvex::base::write_compact(conversation());
  return text;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(conversation_text().size()));
  state.counters["json_bytes"] = static_cast<double>(conversation_text().size());
}

void BM_ParseOnly(benchmark::State& state) {
  const std::string& text = conversation_text();
  for (auto _ : state) {
    auto tree = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(tree);
  }
  set_bytes(state);
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_StrictParse(benchmark::State& state) {
  const std::string& text = conversation_text();
  for (auto _ : state) {
    auto tree = nuvex::base::parse_json(text);
    benchmark::DoNotOptimize(tree);
  }
  set_bytes(state);
}
BENCHMARK(BM_StrictParse)->Unit(benchmark::kMillisecond);

void BM_ReadConversation(benchmark::State& state) {
  const std::string& text = conversation_text();
  for (auto _ : state) {
    auto read = nuvex::base::read_json_text<Conversation>(text);
    if (!read) state.SkipWithError(read.error().message().c_str());
    benchmark::DoNotOptimize(read);
  }
  set_bytes(state);
}
BENCHMARK(BM_ReadConversation)->Unit(benchmark::kMillisecond);

void BM_WriteConversation(benchmark::State& state) {
  const Conversation& c = conversation();
  for (auto _ : state) {
    std::string text = nuvex::base::write_compact(c);
    benchmark::DoNotOptimize(text);
  }
  set_bytes(state);
}
BENCHMARK(BM_WriteConversation)->Unit(benchmark::kMillisecond);

void BM_FixConversation(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Conversation copy = conversation();
    state.ResumeTiming();
    auto fixed = fix_conversation(std::move(copy));
    benchmark::DoNotOptimize(fixed);
    state.PauseTiming();
    // Freeing the result is the caller's cost, not the repair's.
    { auto discard = std::move(fixed); }
    state.ResumeTiming();
  }
  set_bytes(state);
}
BENCHMARK(BM_FixConversation)->Unit(benchmark::kMillisecond);

}  // namespace
