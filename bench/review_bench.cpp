// The review's own work on a diff beside the git run that produces it: a
// 20,000-line diff of 500 files split per file, with new-file diffs written
// for 500 untracked files, against one `git diff` of the same repository.
// And the reading of children's answers: 1,000 fenced findings answers read
// leniently, against a bare nlohmann parse of the same objects.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "cli/commands/review/diff.hpp"
#include "cli/commands/review/findings.hpp"
#include "core/subprocess/git_command.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace fs = std::filesystem;
namespace review = nuvex::cli::review;

constexpr int kFiles = 500;
// Each tracked file's diff is 40 lines: four header lines, the hunk header,
// 17 removed and 18 added lines.
constexpr int kOldLines = 17;
constexpr int kNewLines = 18;
constexpr int kUntrackedLines = 10;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string lines(const char* what, int file, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += fmt::format("{} line {} of file {}\n", what, i, file);
  return text;
}

void git(const fs::path& repo, std::vector<std::string> args) {
  nuvex::base::ProcessSpec spec{.program = "git", .cwd = repo};
  spec.args = {"-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "-c", "init.defaultBranch=main"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto ran = nuvex::base::run_process(spec);
  if (!ran || !ran->status.success()) {
    std::fprintf(stderr, "git %s failed\n", args.front().c_str());
    std::exit(1);
  }
}

struct Repo {
  fs::path root;
  std::vector<std::string> untracked;
  std::string tracked_diff;

  Repo() {
    std::string pattern = (fs::temp_directory_path() / "nuvex-review-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::exit(1);
    root = fs::canonical(pattern);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    git(root, {"init", "-q"});
    for (int f = 0; f < kFiles; ++f)
      write(root / fmt::format("src/m{}/f{}.txt", f % 20, f), lines("old", f, kOldLines));
    git(root, {"add", "-A"});
    git(root, {"commit", "-q", "-m", "base"});
    for (int f = 0; f < kFiles; ++f)
      write(root / fmt::format("src/m{}/f{}.txt", f % 20, f), lines("new", f, kNewLines));
    for (int f = 0; f < kFiles; ++f) {
      untracked.push_back(fmt::format("added/n{}/u{}.txt", f % 20, f));
      write(root / untracked.back(), lines("untracked", f, kUntrackedLines));
    }
    auto diff = review::collect_diff(root, std::nullopt, {});
    if (!diff) std::exit(1);
    tracked_diff = std::move(*diff);
  }
  ~Repo() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Repo& repo() {
  static Repo r;
  return r;
}

void BM_SplitAndSynthesize(benchmark::State& state) {
  Repo& r = repo();
  std::ostringstream err;
  for (auto _ : state) {
    auto root = review::open_untracked_root(r.root);
    if (!root) state.SkipWithError("open root");
    std::string whole = r.tracked_diff + review::synthesize_untracked_diff(*root, r.untracked, err).text;
    auto chunks = review::split_diff_by_file(whole);
    if (chunks.size() != 2 * kFiles) state.SkipWithError("wrong chunk count");
    benchmark::DoNotOptimize(chunks);
  }
}
BENCHMARK(BM_SplitAndSynthesize)->Unit(benchmark::kMillisecond);

void BM_GitDiff(benchmark::State& state) {
  Repo& r = repo();
  nuvex::base::ProcessSpec spec = nuvex::subprocess::git_command();
  spec.cwd = r.root;
  spec.args.insert(spec.args.end(), {"diff", "--no-ext-diff", "HEAD"});
  for (auto _ : state) {
    auto ran = nuvex::base::run_process(spec);
    if (!ran || ran->stdout_data.size() != r.tracked_diff.size()) state.SkipWithError("git diff");
    benchmark::DoNotOptimize(ran);
  }
}
BENCHMARK(BM_GitDiff)->Unit(benchmark::kMillisecond);

// 1,000 answers as models write them: three findings in a fenced JSON
// object, every other one after a line of prose.
std::vector<std::string> fenced_answers() {
  std::vector<std::string> out;
  out.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    nlohmann::ordered_json findings = nlohmann::ordered_json::array();
    for (int k = 0; k < 3; ++k)
      findings.push_back({{"severity", k == 0 ? "high" : "low"},
                          {"path", "src/module" + std::to_string(i) + "/file" + std::to_string(k) + ".cpp"},
                          {"line_start", 10 * k + 1},
                          {"line_end", 10 * k + 4},
                          {"summary", "The error of the call on this line is dropped, so a failed write reads as "
                                      "success; return it to the caller {" + std::to_string(k) + "}."}});
    const std::string object = nlohmann::ordered_json{{"findings", std::move(findings)}}.dump(2);
    out.push_back(i % 2 ? "I reviewed the change.\n```json\n" + object + "\n```\nThat is all."
                        : "```json\n" + object + "\n```");
  }
  return out;
}

// The same objects without fences or prose.
std::vector<std::string> bare_objects(const std::vector<std::string>& answers) {
  std::vector<std::string> out;
  for (const auto& a : answers) {
    const auto open = a.find('{');
    out.push_back(a.substr(open, a.rfind('}') - open + 1));
  }
  return out;
}

void BM_ParseFencedFindings(benchmark::State& state) {
  const auto answers = fenced_answers();
  for (auto _ : state)
    for (const auto& answer : answers) {
      auto findings = review::parse_findings(answer);
      benchmark::DoNotOptimize(findings);
    }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(answers.size()));
}
BENCHMARK(BM_ParseFencedFindings)->Unit(benchmark::kMillisecond);

void BM_BareNlohmannFindings(benchmark::State& state) {
  const auto objects = bare_objects(fenced_answers());
  for (auto _ : state)
    for (const auto& object : objects) {
      auto tree = nlohmann::json::parse(object);
      benchmark::DoNotOptimize(tree);
    }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(objects.size()));
}
BENCHMARK(BM_BareNlohmannFindings)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::fprintf(stderr, "diff of %zu lines\n", static_cast<std::size_t>(std::ranges::count(repo().tracked_diff, '\n')));
  nuvex::bench::RatioReporter reporter({
      {"split + 500 untracked diffs / git diff", "BM_SplitAndSynthesize", "BM_GitDiff", 0.5},
      {"1,000 fenced findings answers / bare nlohmann", "BM_ParseFencedFindings", "BM_BareNlohmannFindings", 2.0},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
