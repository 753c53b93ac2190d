// The summon extension's per-turn text with 5 running and 20 completed
// background tasks, beside formatting the same lines from a vector; and the
// disk scan of 200 recipe and agent files, beside a bare walk of the same
// folders reading each file.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/session/session_manager.hpp"
#include "core/tools/summon/background_tasks.hpp"
#include "core/tools/summon/filesystem_sources.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nuvex;
using tools::summon::BackgroundTask;
using tools::summon::BackgroundTasks;
using tools::summon::TaskOutcome;

constexpr int kRunning = 5;
constexpr int kCompleted = 20;
constexpr int kFiles = 200;

fs::path temp_root() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "nuvex-summon-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return root;
}

struct Tables {
  std::shared_ptr<session::SessionManager> sessions;
  std::unique_ptr<BackgroundTasks> tasks;
  base::CancellationToken release;
};

Tables& tables() {
  static Tables t = [] {
    Tables made;
    auto created = session::SessionManager::create(temp_root() / "data");
    if (!created) std::abort();
    made.sessions = std::make_shared<session::SessionManager>(std::move(*created));
    made.tasks = std::make_unique<BackgroundTasks>(made.sessions, tools::summon::TaskClocks{});
    for (int i = 0; i < kRunning + kCompleted; ++i) {
      auto session = made.sessions->create_session(temp_root(), "task " + std::to_string(i),
                                                   session::SessionType::SubAgent, conversation::NuvexMode::Auto, {});
      if (!session) std::abort();
      for (const char* text : {"Subagent ID: x\n\ngo", "working", "done"}) {
        auto message = text[0] == 'S' ? conversation::Message::user().with_text(text)
                                      : conversation::Message::assistant().with_text(text);
        if (!made.sessions->add_message(session->id, message, {})) std::abort();
      }
      auto slot = made.tasks->reserve(1000);
      if (!slot) std::abort();
      BackgroundTask task;
      task.id = session->id;
      task.description = "describe task " + std::to_string(i);
      task.started_at = std::chrono::steady_clock::now();
      auto run = task.run;
      const bool finishes = i >= kRunning;
      made.tasks->start(std::move(*slot), std::move(task), [release = made.release, finishes] {
        if (!finishes) release.wait();
        return TaskOutcome{TaskOutcome::Kind::Text, "result"};
      });
      if (finishes) run->done.wait();
    }
    made.tasks->cleanup_completed_tasks();
    return made;
  }();
  return t;
}

void BM_StatusText(benchmark::State& state) {
  auto& t = tables();
  for (auto _ : state) {
    auto text = t.tasks->status_text();
    if (!text) state.SkipWithError("no status text");
    benchmark::DoNotOptimize(text);
  }
}

void BM_BareStatusLines(benchmark::State& state) {
  struct Line {
    std::string id, description;
    bool running;
  };
  std::vector<Line> lines;
  for (int i = 0; i < kRunning + kCompleted; ++i)
    lines.push_back({"20260101_" + std::to_string(i), "describe task " + std::to_string(i), i < kRunning});
  for (auto _ : state) {
    std::string out = "Background tasks:";
    for (const auto& l : lines)
      out += l.running ? "\n• " + l.id + ": \"" + l.description + "\" - running 10s, 1 turns, idle 0s"
                       : "\n• " + l.id + ": \"" + l.description + "\" - completed in 0s (1 turns) - use load(\"" +
                             l.id + "\") to get result";
    out += "\n\n→ Use load(source: \"<id>\") to wait for a task, or load(source: \"<id>\", cancel: true) to stop it";
    benchmark::DoNotOptimize(out);
  }
}

const fs::path& project() {
  static const fs::path dir = [] {
    const fs::path w = temp_root() / "project";
    for (const char* sub : {".agents/recipes", ".agents/agents"}) fs::create_directories(w / sub);
    for (int i = 0; i < kFiles / 2; ++i) {
      const std::string n = std::to_string(i);
      std::string recipe_name = "r";
      recipe_name.append(n).append(".yaml");
      std::string agent_name = "a";
      agent_name.append(n).append(".md");
      std::ofstream(w / ".agents/recipes" / recipe_name)
          << "title: Recipe " << i << "\ndescription: does thing " << i << "\ninstructions: |\n  Step one.\n"
          << "  Step two.\nprompt: go\n";
      std::ofstream(w / ".agents/agents" / agent_name)
          << "---\nname: agent" << i << "\ndescription: helps with " << i << "\nmodel: m1\n---\nYou are agent " << i
          << ".\nBe thorough.\n";
    }
    return w;
  }();
  return dir;
}

void BM_DiskScan(benchmark::State& state) {
  const fs::path& w = project();
  for (auto _ : state) {
    auto found = tools::summon::discover_filesystem_sources(w);
    if (found.size() != kFiles) state.SkipWithError("the scan missed files");
    benchmark::DoNotOptimize(found);
  }
}

void BM_BareWalkAndRead(benchmark::State& state) {
  const fs::path& w = project();
  for (auto _ : state) {
    std::size_t read = 0;
    for (const char* sub : {".agents/recipes", ".agents/agents"})
      for (const auto& entry : fs::directory_iterator(w / sub)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        read += text.empty() ? 0 : 1;
        benchmark::DoNotOptimize(text);
      }
    if (read != kFiles) state.SkipWithError("a file was not read");
  }
}

}  // namespace

BENCHMARK(BM_StatusText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareStatusLines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiskScan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareWalkAndRead)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  ::setenv("NUVEX_PATH_ROOT", (temp_root() / "root").c_str(), 1);
  ::setenv("HOME", (temp_root() / "home").c_str(), 1);
  ::setenv("NUVEX_DISABLE_KEYRING", "1", 1);
  ::unsetenv("NUVEX_RECIPE_PATH");
  benchmark::Initialize(&argc, argv);
  nuvex::bench::RatioReporter reporter(
      {{"status text, 5 running + 20 completed / bare lines", "BM_StatusText", "BM_BareStatusLines", 3.0},
       {"disk scan of 200 files / bare walk and read", "BM_DiskScan", "BM_BareWalkAndRead", 2.0}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  tables().release.cancel();
  std::error_code ignored;
  fs::remove_all(temp_root(), ignored);
  return 0;
}
