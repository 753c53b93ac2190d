// Listing 200 cached MCP apps through the app cache, beside reading the same
// files and parsing each with the JSON library alone: what reading them as
// app records (and serving the built-in Clock) adds to the bare read.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "core/nuvex_apps/cache.hpp"

namespace {

namespace fs = std::filesystem;
using nuvex::nuvex_apps::McpAppCache;
using nuvex::nuvex_apps::NuvexApp;

constexpr int kApps = 200;

const McpAppCache& filled_cache() {
  static const McpAppCache cache = [] {
    std::string root = (fs::temp_directory_path() / "nuvex-app-cache-bench-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) std::abort();
    McpAppCache made = McpAppCache::open_in(fs::path(root) / "mcp-apps-cache");
    for (int i = 0; i < kApps; ++i) {
      NuvexApp app;
      app.resource.uri = "ui://bench/app-" + std::to_string(i);
      app.resource.name = "app-" + std::to_string(i);
      app.resource.description = "A cached app";
      app.resource.mime_type = std::string(nuvex::nuvex_apps::kAppMimeType);
      app.resource.text = "<html><body>" + std::string(4000, 'x') + "</body></html>";
      app.mcp_servers = {"bench"};
      app.window = nuvex::nuvex_apps::WindowProps{};
      if (!made.store_app(app)) std::abort();
    }
    return made;
  }();
  return cache;
}

void BM_ListApps(benchmark::State& state) {
  const McpAppCache& cache = filled_cache();
  for (auto _ : state) {
    auto apps = cache.list_apps();
    if (!apps || apps->size() != kApps + 1) state.SkipWithError("the cache did not list every app");
    benchmark::DoNotOptimize(apps);
  }
}

void BM_BareReadAndParse(benchmark::State& state) {
  const fs::path dir = filled_cache().dir();
  for (auto _ : state) {
    std::size_t parsed = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() != ".json") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto value = nlohmann::ordered_json::parse(text, nullptr, false);
      parsed += value.is_discarded() ? 0 : 1;
      benchmark::DoNotOptimize(value);
    }
    if (parsed != kApps + 1) state.SkipWithError("a file did not parse");
  }
}

}  // namespace

BENCHMARK(BM_ListApps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareReadAndParse)->Unit(benchmark::kMillisecond);
