// The visualiser's largest page, Mermaid (over 3 MB, nearly all library), as
// the server reads it (template filled, tile template set, wrapped as a
// resources/read answer) beside a bare copy of the same texts into one
// string; the ratio is printed last.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "mcp_servers/autovisualiser/assets.hpp"
#include "mcp_servers/autovisualiser/server.hpp"

namespace {

using namespace nuvex;
using namespace nuvex::mcp_servers::autovisualiser;

std::string_view asset(std::string_view name) {
  for (const auto& a : asset_files())
    if (a.name == name) return a.text;
  std::fprintf(stderr, "no embedded %.*s\n", static_cast<int>(name.size()), name.data());
  std::exit(1);
}

void BM_MermaidPageRead(benchmark::State& state) {
  mcp::ServerDefinition def = make_server();
  mcp::ServerResource* mermaid = nullptr;
  for (auto& r : def.resources)
    if (r.resource["uri"] == "ui://autovisualiser/mermaid") mermaid = &r;
  mcp::ServerRequestContext ctx;
  for (auto _ : state) {
    auto read = mermaid->read(ctx);
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_MermaidPageRead)->Unit(benchmark::kMicrosecond);

void BM_MermaidAssetsBareCopy(benchmark::State& state) {
  const std::string_view parts[] = {asset("mermaid.html"), asset("mermaid.min.js"), asset("base.css"),
                                    asset("bridge.js")};
  for (auto _ : state) {
    std::size_t size = 0;
    for (auto p : parts) size += p.size();
    std::string page;
    page.reserve(size);
    for (auto p : parts) page.append(p);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_MermaidAssetsBareCopy)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (!times_.contains("BM_MermaidPageRead") || !times_.contains("BM_MermaidAssetsBareCopy")) return;
    const double r = times_["BM_MermaidPageRead"] / times_["BM_MermaidAssetsBareCopy"];
    std::printf("%-52s %6.2fx (aim <= 2.0x) %s\n", "Mermaid page read / bare copy of its assets", r,
                r <= 2.0 ? "ok" : "OVER");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // The server makes its cache folder on construction: a throwaway root
  // keeps it out of the user's.
  char root[] = "/tmp/nuvex-visualiser-bench.XXXXXX";
  if (!mkdtemp(root)) return 1;
  setenv("NUVEX_PATH_ROOT", root, 1);
  setenv("NUVEX_DISABLE_KEYRING", "1", 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
