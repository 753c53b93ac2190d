// A desktop client managing sources through the released program: the
// protocol library's own client drives `nuvex acp` and, for the read-only
// extra agent roots, `nuvex serve` (tests/acp/sources_methods.mjs). This side
// lays out the folders and reads what the program logged.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/nuvex_process.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::acp {
namespace {

namespace fs = std::filesystem;

const fs::path kScript = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "acp" / "sources_methods.mjs";

void write_skill(const fs::path& folder, const std::string& name) {
  fakes::write_file(folder / name / "SKILL.md", "---\nname: " + name + "\ndescription: d\n---\nSteps.");
}
void write_agent(const fs::path& file, const std::string& name) {
  fakes::write_file(file, "---\nname: " + name + "\ndescription: d\n---\nBody.");
}

TEST(SourcesEndToEnd, AClientListsCreatesExportsImportsAndDeletesSources) {
  fakes::TempDir root("sources-e2e");
  const fs::path base = fs::canonical(root.path());
  const fs::path home = base / "home";
  const fs::path project = base / "proj";
  const fs::path working = base / "web-work";
  const fs::path extra = base / "extra";
  fs::create_directories(working);

  write_skill(home / ".agents" / "skills", "zeta");
  write_skill(project / ".agents" / "skills", "alpha");
  write_skill(project / ".agents" / "skills", "review");
  const fs::path projects = base / "data" / "projects";
  fakes::write_file(projects / "web.md", "---\nname: web\ndescription: Shop\nworkingDirs: [" + working.string() +
                                             ", /elsewhere]\n---\nSell things.");
  fakes::write_file(projects / "Notes.md", "Just notes.");
  write_agent(project / ".agents" / "agents" / "reviewer.md", "Reviewer");
  write_agent(home / ".agents" / "agents" / "reviewer.md", "reviewer");
  write_agent(home / ".agents" / "agents" / "helper.md", "helper");
  fakes::write_file(project / ".agents" / "checks" / "lint.md", "---\ndescription: Lint\n---\nNo lint.");
  // An agents folder of the project that leads out of it.
  write_agent(base / "outside" / "stray.md", "stray");
  fs::create_directories(project / ".nuvex");
  fs::create_directory_symlink(base / "outside", project / ".nuvex" / "agents");
  write_agent(extra / "shared.md", "shared");

  const fs::path record = base / "record";
  auto run = cli::testing::run_nuvex(base, {kScript.string(), "--record", record.string(), "--", NUVEX_BINARY, "acp"},
                                     {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR},
                                      {"SOURCES_PROJECT", project.string()},
                                      {"SOURCES_WORKING_DIR", working.string()},
                                      {"SOURCES_EXTRA_ROOT", extra.string()}},
                                     "node");
  EXPECT_EQ(run.status, 0) << run.err << "\nagent's standard error:\n" << fakes::read_file(record / "agent.stderr");

  bool warned = false;
  for (const auto& line : cli::testing::log_lines(base))
    warned |= line["fields"].value("message", "") ==
              "Skipping project agent root outside the project: " + (project / ".nuvex" / "agents").string();
  EXPECT_TRUE(warned);
  // The read-only agent outlived the refused delete; the deleted one is gone.
  EXPECT_TRUE(fs::exists(extra / "shared.md"));
  EXPECT_TRUE(fs::exists(project / ".agents" / "agents" / "code-reviewer.md"));
  EXPECT_FALSE(fs::exists(project / ".agents" / "agents" / "code-reviewer-2.md"));
}

}  // namespace
}  // namespace nuvex::acp
