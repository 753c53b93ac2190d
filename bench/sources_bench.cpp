// What a desktop client's source and app listings cost beside the bare file
// work under them, side by side in one run:
// - 500 skills, 300 agents and 200 projects listed as sources (every skill
//   folder searched and each file read through the contained-file kit and
//   parsed, the built-in skills added, the project's review checks looked
//   for, the entries sorted) beside a bare recursive_directory_iterator walk
//   that reads each of those files whole;
// - 200 cached MCP apps listed through the app cache (each file read and
//   parsed as an app record, the built-in Clock served) beside reading the
//   same files and parsing each with the JSON library alone.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "core/nuvex_apps/cache.hpp"
#include "core/source_ops/listing.hpp"
#include "ratio_reporter.hpp"
#include "store/config/paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nuvex;
using nuvex_apps::McpAppCache;
using nuvex_apps::NuvexApp;
using protocol_types::SourceType;

constexpr int kSkills = 500;
constexpr int kAgents = 300;
constexpr int kProjects = 200;
constexpr int kApps = 200;

struct Fixture {
  fs::path project;
  fs::path projects;  // the projects folder of the settings root
  std::optional<McpAppCache> cache;
};

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

const Fixture& fixture() {
  static const Fixture f = [] {
    std::string dir = (fs::temp_directory_path() / "nuvex-sources-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    const fs::path root = fs::canonical(dir);
    bench::use_temp_root(root / "settings");
    Fixture out;
    out.project = root / "project";
    out.projects = config::Paths::data_dir() / "projects";
    for (int i = 0; i < kSkills; ++i)
      write(out.project / ".agents" / "skills" / fmt::format("skill-{}", i) / "SKILL.md",
            fmt::format("---\nname: skill-{}\ndescription: Does task number {} well\n---\n# Skill {}\n\n"
                        "Read the file, then change it as asked.\n",
                        i, i, i));
    for (int i = 0; i < kAgents; ++i)
      write(out.project / ".agents" / "agents" / fmt::format("agent-{}.md", i),
            fmt::format("---\nname: Agent {}\ndescription: Reviews area {}\nmodel: gpt-4o\n---\n"
                        "You review the code of area {} and answer briefly.\n",
                        i, i, i));
    for (int i = 0; i < kProjects; ++i)
      write(out.projects / fmt::format("project-{}.md", i),
            fmt::format("---\nname: Project {}\ndescription: Shop number {}\nworkingDirs:\n  - /work/shop-{}\n---\n"
                        "Use pnpm, never npm.\n",
                        i, i, i));

    out.cache = McpAppCache::open_in(root / "mcp-apps-cache");
    for (int i = 0; i < kApps; ++i) {
      NuvexApp app;
      app.resource.uri = "ui://bench/app-" + std::to_string(i);
      app.resource.name = "app-" + std::to_string(i);
      app.resource.description = "A cached app";
      app.resource.mime_type = std::string(nuvex_apps::kAppMimeType);
      app.resource.text = "<html><body>" + std::string(4000, 'x') + "</body></html>";
      app.mcp_servers = {"bench"};
      app.window = nuvex_apps::WindowProps{};
      if (!out.cache->store_app(app)) std::abort();
    }
    return out;
  }();
  return f;
}

// ---- sources ----------------------------------------------------------------

void BM_ListSources(benchmark::State& state) {
  const auto& f = fixture();
  const std::optional<std::string> project = f.project.string();
  for (auto _ : state) {
    // What a client's sources page asks: skills and projects, then agents.
    auto skills_and_projects = source_ops::list_sources_with_roots(std::nullopt, project, false, {});
    auto agents = source_ops::list_sources_with_roots(SourceType::Agent, project, false, {});
    if (!skills_and_projects || !agents) state.SkipWithError("a listing failed");
    // The built-in skills come with the skills.
    else if (skills_and_projects->size() < kSkills + kProjects || agents->size() != kAgents)
      state.SkipWithError("a listing left sources out");
    benchmark::DoNotOptimize(skills_and_projects);
    benchmark::DoNotOptimize(agents);
  }
}

void BM_BareSourceWalk(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    std::size_t files = 0, bytes = 0;
    for (const fs::path& top : {f.project / ".agents", f.projects})
      for (const auto& entry : fs::recursive_directory_iterator(top)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes += text.size();
        ++files;
      }
    if (files != kSkills + kAgents + kProjects) state.SkipWithError("the walk missed a file");
    benchmark::DoNotOptimize(bytes);
  }
}

// ---- apps -------------------------------------------------------------------

void BM_ListApps(benchmark::State& state) {
  const McpAppCache& cache = *fixture().cache;
  for (auto _ : state) {
    auto apps = cache.list_apps();
    if (!apps || apps->size() != kApps + 1) state.SkipWithError("the cache did not list every app");
    benchmark::DoNotOptimize(apps);
  }
}

void BM_BareAppReadAndParse(benchmark::State& state) {
  const fs::path dir = fixture().cache->dir();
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

BENCHMARK(BM_ListSources)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSourceWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListApps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareAppReadAndParse)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  nuvex::bench::RatioReporter reporter(
      {{"source listing / bare walk", "BM_ListSources", "BM_BareSourceWalk", 3.0},
       {"app listing / bare read+parse", "BM_ListApps", "BM_BareAppReadAndParse", 1.5}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
