// Skill discovery over 200 skills of three supporting files each (every
// search folder walked, each SKILL.md read through the contained-file kit
// and parsed, supporting files listed, the built-in skills added), beside a
// bare recursive_directory_iterator walk that reads each SKILL.md whole.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bench_root.hpp"
#include "core/skills/discovery.hpp"
#include "store/config/config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nuvex;

constexpr int kSkills = 200;

struct Fixture {
  fs::path project;
  fs::path skills;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    std::string dir = (fs::temp_directory_path() / "nuvex-skills-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    const fs::path root = fs::canonical(dir);
    bench::use_temp_root(root / "settings");
    Fixture out{root / "project", root / "project" / ".agents" / "skills"};
    for (int i = 0; i < kSkills; ++i) {
      const fs::path skill = out.skills / fmt::format("skill-{}", i);
      fs::create_directories(skill / "scripts");
      std::ofstream(skill / "SKILL.md") << fmt::format(
          "---\nname: skill-{}\ndescription: Does task number {} well\nmetadata:\n  argument-hint: <file>\n---\n"
          "# Skill {}\n\nRun `scripts/run.sh $1` and read `template.md` first.\n",
          i, i, i);
      std::ofstream(skill / "template.md") << "A template\n";
      std::ofstream(skill / "reference.md") << "A reference\n";
      std::ofstream(skill / "scripts" / "run.sh") << "#!/bin/sh\necho run\n";
    }
    return out;
  }();
  return f;
}

void BM_DiscoverSkills(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto skills = skills::discover_skills_with_config(f.project, config::Config::global());
    if (skills.size() != kSkills + 2) std::abort();
    benchmark::DoNotOptimize(skills);
  }
}
BENCHMARK(BM_DiscoverSkills)->Unit(benchmark::kMillisecond);

void BM_BareWalkReadingEachSkillFile(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(f.skills)) {
      if (entry.path().filename() != "SKILL.md") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      bytes += text.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BareWalkReadingEachSkillFile)->Unit(benchmark::kMillisecond);

}  // namespace
