// Counting the tokens of a long conversation that has no recorded total, at
// 1,000 and 10,000 messages. The cost per message should not grow with the
// conversation, and the whole count should stay close to one bare tokenizer
// pass over the same texts joined: the digests, the cache and the message
// framing are the only extra work.
//
// Also at those sizes, the work of a compaction that does not wait on a
// model: the automatic threshold test of a session without a recorded total
// (dominated by the same count), leaving out half of the tool responses, and
// the text of the summary request (every message in its compacting form,
// rendered into the compaction prompt).

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "context_management/format.hpp"
#include "context_management/summarize.hpp"
#include "context_management/templates.hpp"
#include "core/context_management/compaction.hpp"
#include "core/context_management/context_tokens.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/provider.hpp"
#include "tokenizer/encoder.hpp"

namespace {

using nuvex::base::Json;
using namespace nuvex::conversation;
namespace mcp = nuvex::mcp;

class Words {
 public:
  std::string take(int count) {
    static constexpr std::array<const char*, 24> kWords = {
        "the",    "session", "reads",  "a",       "file",   "and",    "writes",     "its",
        "result", "into",    "buffer", "while",   "tokens", "stream", "slowly",     "through",
        "parser", "returns", "config", "handler", "error",  "value",  "repository", "function"};
    std::string out;
    for (int i = 0; i < count; ++i) {
      if (i > 0) out += ' ';
      auto r = next();
      // Numbers and paths keep the texts distinct, as real ones are.
      if (r % 11 == 0) {
        out += fmt::format("{}", r % 100000);
      } else if (r % 13 == 0) {
        out += fmt::format("src/{}/{}.rs", kWords[(r >> 8) % kWords.size()], kWords[(r >> 16) % kWords.size()]);
      } else {
        out += kWords[r % kWords.size()];
      }
    }
    return out;
  }

 private:
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }
  std::uint64_t state_ = 42;
};

// Rounds of a question, an answer with a tool call and the tool's result.
std::vector<Message> build_conversation(std::size_t size) {
  Words words;
  std::vector<Message> messages;
  messages.reserve(size);
  for (int i = 0; messages.size() < size; ++i) {
    const std::string call_id = fmt::format("toolu_{:08}", i);
    messages.push_back(Message::user().with_text(words.take(40)));
    if (messages.size() == size) break;

    mcp::CallToolRequestParams call;
    call.name = "developer__shell";
    call.arguments = Json{{"command", fmt::format("grep -rn {} src/", words.take(2))}};
    messages.push_back(Message::assistant().with_text(words.take(60)).with_tool_request(call_id, call));
    if (messages.size() == size) break;

    mcp::CallToolResult result;
    result.content.emplace_back(mcp::TextContent{words.take(150), std::nullopt, std::nullopt});
    messages.push_back(Message::user().with_tool_response(call_id, result));
  }
  return messages;
}

// The texts the count reads, joined: what one bare tokenizer pass would see.
std::string joined_texts(const std::vector<Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    for (const auto& block : m.content) {
      if (const auto* t = block.as<mcp::TextContent>()) {
        out += t->text;
      } else if (const auto* r = block.as<ToolRequest>()) {
        out += r->id + ":" + r->tool_call->name + ":" + r->tool_call->arguments->dump();
      } else if (auto text = block.as_tool_response_text()) {
        out += *text;
      }
      out += '\n';
    }
  }
  return out;
}

void BM_CountContextTokens(benchmark::State& state) {
  auto messages = build_conversation(static_cast<std::size_t>(state.range(0)));
  std::int32_t tokens = 0;
  for (auto _ : state) {
    tokens = nuvex::context_management::count_context_tokens(messages).value();
    benchmark::DoNotOptimize(tokens);
  }
  state.counters["tokens"] = tokens;
  state.counters["per_message"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CountContextTokens)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_BareTokenizerPass(benchmark::State& state) {
  auto text = joined_texts(build_conversation(static_cast<std::size_t>(state.range(0))));
  auto encoder = nuvex::tokenizer::o200k_base().value();
  std::size_t tokens = 0;
  for (auto _ : state) {
    tokens = encoder->count(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["per_message"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareTokenizerPass)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// A provider that is never asked for anything but its name: the context
// limit comes from NUVEX_CONTEXT_LIMIT.
class IdleProvider : public nuvex::provider_types::Provider {
 public:
  std::string get_name() const override { return "idle"; }
  nuvex::provider_types::ProviderResult<nuvex::provider_types::MessageStream> stream(
      const nuvex::provider_types::ModelConfig&, std::string_view, const std::vector<Message>&,
      const std::vector<mcp::Tool>&, const nuvex::base::CancellationToken&) const override {
    return std::unexpected(nuvex::provider_types::ProviderError::not_implemented("stream"));
  }
};

// Settings from an empty folder, so the user's own files play no part; the
// folder goes when the process ends.
void use_empty_settings() {
  struct Root {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / fmt::format("nuvex-context-bench-{}", ::getpid());
    Root() {
      std::filesystem::create_directories(dir);
      ::setenv("NUVEX_PATH_ROOT", dir.c_str(), 1);
      ::setenv("NUVEX_DISABLE_KEYRING", "1", 1);
      ::setenv("NUVEX_CONTEXT_LIMIT", "1000000000", 1);
    }
    ~Root() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  };
  static const Root root;
}

void BM_CheckIfCompactionNeeded(benchmark::State& state) {
  use_empty_settings();
  auto messages = build_conversation(static_cast<std::size_t>(state.range(0)));
  IdleProvider provider;
  const nuvex::context_management::SessionTokenState no_total;
  for (auto _ : state) {
    bool needed = nuvex::context_management::check_if_compaction_needed(provider, no_total, messages, 0.8).value();
    benchmark::DoNotOptimize(needed);
  }
  state.counters["per_message"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CheckIfCompactionNeeded)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_FilterHalfOfToolResponses(benchmark::State& state) {
  auto messages = build_conversation(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto kept = nuvex::context_management::summarize::filter_tool_responses(messages, 50);
    benchmark::DoNotOptimize(kept.data());
  }
}
BENCHMARK(BM_FilterHalfOfToolResponses)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_CompactionRequestText(benchmark::State& state) {
  namespace cm = nuvex::context_management;
  auto messages = build_conversation(static_cast<std::size_t>(state.range(0)));
  const auto prompt = std::string(cm::templates::builtin_template("compaction.md").value());
  const std::vector<std::reference_wrapper<const nuvex::conversation::Message>> kept(messages.begin(), messages.end());
  std::size_t bytes = 0;
  for (auto _ : state) {
    cm::summarize::SummarizeContext context{cm::summarize::conversation_text(kept)};
    auto system_prompt = cm::templates::render(prompt, std::move(context).to_context()).value();
    bytes = system_prompt.size();
    benchmark::DoNotOptimize(system_prompt.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CompactionRequestText)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
