// A claude turn of 10,000 text deltas through the provider's reader (line
// cutting, stream-json reading, one partial message per delta), beside a bare
// getline-and-parse loop over the same program's output. Both talk to one
// long-lived fake program (tests/fakes/fake_cli_agent.cpp), as the provider
// does, so neither pays for a start.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/child.hpp"
#include "ratio_reporter.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/claude_code.hpp"
#include "providers/init/registry_cell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nuvex;

constexpr int kDeltas = 10000;

struct Setup {
  fs::path root;
  fs::path bin;

  Setup() {
    if (std::string_view(NUVEX_FAKE_CLI_AGENT).empty()) {
      std::fputs("the fake agent program is built with the tests\n", stderr);
      std::exit(1);
    }
    char pattern[] = "/tmp/nuvex-cli-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    bin = root / "bin";
    fs::create_directories(bin);
    fs::create_directories(root / "home");
    fs::create_symlink(NUVEX_FAKE_CLI_AGENT, bin / "claude");
    const nlohmann::ordered_json delta = {
        {"type", "stream_event"},
        {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", "token "}}}}}};
    const nlohmann::ordered_json result = {{"type", "result"}, {"subtype", "success"}, {"is_error", false},
                                           {"usage", {{"input_tokens", 10}, {"output_tokens", kDeltas}}}};
    const nlohmann::ordered_json scenario = {
        {"claude",
         {{"runs",
           {{{"stdin", "lines"},
             {"turns", {{{{"repeat", kDeltas}, {"write", delta.dump()}}, {{"write", result.dump()}}}}}}}}}}};
    std::ofstream(root / "scenario.json") << scenario.dump();
    ::setenv("NUVEX_PATH_ROOT", root.c_str(), 1);
    ::setenv("NUVEX_DISABLE_KEYRING", "1", 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("NUVEX_MODE", "auto", 1);
    ::setenv("NUVEX_SEARCH_PATHS", fmt::format("[\"{}\"]", bin.string()).c_str(), 1);
    ::setenv("FAKE_CLI_SCENARIO", (root / "scenario.json").c_str(), 1);
    ::unsetenv("FAKE_CLI_LOG_DIR");
    if (!providers::init::get_registry()) std::abort();
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_ClaudeTurnReader(benchmark::State& state) {
  setup();
  auto provider = providers::ClaudeCodeProvider::from_env({}, std::nullopt);
  if (!provider) std::abort();
  const std::vector<conversation::Message> messages = {conversation::Message::user().with_text("hi")};
  const base::CancellationToken token;
  for (auto _ : state) {
    auto stream = (*provider)->stream(provider_types::ModelConfig("default"), "", messages, {}, token);
    if (!stream) std::abort();
    std::size_t deltas = 0;
    while (auto item = stream->next(token)) {
      if (!*item) std::abort();
      if ((*item)->first) ++deltas;
    }
    if (deltas != kDeltas) std::abort();
  }
}
BENCHMARK(BM_ClaudeTurnReader)->Unit(benchmark::kMillisecond);

void BM_BareGetlineParse(benchmark::State& state) {
  setup();
  auto child = base::Child::spawn({.program = (setup().bin / "claude").string(), .args = {}});
  if (!child) std::abort();
  base::Fd in = child->take_stdin();
  FILE* out = ::fdopen(child->take_stdout().release(), "r");
  const std::string user = R"({"type":"user","session_id":"","message":{"role":"user","content":[]}})" "\n";
  char* line = nullptr;
  std::size_t cap = 0;
  for (auto _ : state) {
    if (base::write_all(in.get(), user) != 0) std::abort();
    std::size_t deltas = 0;
    for (;;) {
      const ssize_t n = ::getline(&line, &cap, out);
      if (n <= 0) std::abort();
      auto value = nlohmann::ordered_json::parse(std::string_view(line, static_cast<std::size_t>(n)), nullptr, false);
      if (value.value("type", "") == "result") break;
      benchmark::DoNotOptimize(value);
      ++deltas;
    }
    if (deltas != kDeltas) std::abort();
  }
  std::free(line);
  std::fclose(out);
}
BENCHMARK(BM_BareGetlineParse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nuvex::bench::RatioReporter reporter(
      {{"claude turn reader / bare getline+parse", "BM_ClaudeTurnReader", "BM_BareGetlineParse", 1.5}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
