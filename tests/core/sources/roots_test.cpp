// Where agent files are looked for and which paths name one.

#include "core/sources/roots.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/paths.hpp"

namespace nuvex::sources {
namespace {
namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text = "---\nname: a\n---\nbody") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class SourceRoots : public fakes::SettingsRootTest {
 protected:
  fakes::TempDir dir{"nuvex-roots"};
};

TEST_F(SourceRoots, ListsProjectFoldersFirstThenGlobalOnesThenExtraRootsInOrder) {
  const fs::path project = "/p";
  const std::vector<SourceRoot> extra = {{"/x", false}, {"/y", true}};
  auto roots = agent_roots(project, extra);
  ASSERT_EQ(roots.size(), 10u);
  EXPECT_EQ(roots[0].root, (SourceRoot{"/p/.agents/agents", true}));
  EXPECT_EQ(roots[2].root.path, fs::path("/p/.claude/agents"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(roots[i].global);
  const auto home = fakes::SettingsRoot::home();
  EXPECT_EQ(roots[4].root.path, home / ".agents" / "agents");
  EXPECT_EQ(roots[6].root.path, home / ".claude" / "agents");
  EXPECT_EQ(roots[7].root.path, config::Paths::config_dir() / "agents");
  for (int i = 3; i < 10; ++i) EXPECT_TRUE(roots[i].global) << i;
  // Extra roots keep their own writable flag.
  EXPECT_EQ(roots[8].root, extra[0]);
  EXPECT_EQ(roots[9].root, extra[1]);

  EXPECT_EQ(agent_roots(std::nullopt, {}).size(), 5u);
}

TEST_F(SourceRoots, ComparesWholeComponentsAfterResolvingLinks) {
  fs::create_directories(dir.path() / "a" / "b");
  fs::create_directories(dir.path() / "a" / "bc");
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "link");
  EXPECT_TRUE(is_under_root(dir.path() / "a" / "b" / "f.md", dir.path() / "a" / "b"));
  EXPECT_FALSE(is_under_root(dir.path() / "a" / "bc", dir.path() / "a" / "b"));
  EXPECT_TRUE(is_under_root(dir.path() / "link" / "b", dir.path() / "a"));
  EXPECT_EQ(canonicalize_or_original("/no/such/file"), fs::path("/no/such/file"));
}

TEST_F(SourceRoots, ResolvesOnlyMarkdownFilesInAgentFoldersGlobalFoldersOrExtraRoots) {
  const auto project_agent = dir.path() / "proj" / ".nuvex" / "agents" / "r.md";
  const auto global_agent = fakes::SettingsRoot::home() / ".agents" / "agents" / "g.md";
  const auto extra_agent = dir.path() / "extra" / "deep" / "e.md";
  const auto stray = dir.path() / "proj" / "notes" / "agents" / "s.md";
  const auto upper = dir.path() / "proj" / ".agents" / "agents" / "u.MD";
  for (const auto& p : {project_agent, global_agent, extra_agent, stray, upper}) write(p);
  fs::create_directories(dir.path() / "proj" / ".agents" / "agents" / "folder.md");
  const std::vector<SourceRoot> extra = {{dir.path() / "extra", false}};

  for (const auto& p : {project_agent, global_agent, extra_agent}) {
    auto resolved = resolve_agent_file_with_roots(p.string(), extra);
    ASSERT_TRUE(resolved) << p;
    EXPECT_EQ(*resolved, fs::canonical(p));
  }
  EXPECT_TRUE(is_global_agent_file(global_agent));
  EXPECT_FALSE(is_global_agent_file(project_agent));

  // An extra root only counts when passed.
  EXPECT_FALSE(resolve_agent_file_with_roots(extra_agent.string(), {}));
  const fs::path refused[] = {stray, upper, dir.path() / "proj" / ".agents" / "agents" / "folder.md",
                              dir.path() / "missing.md"};
  for (const auto& p : refused) {
    auto resolved = resolve_agent_file_with_roots(p.string(), extra);
    ASSERT_FALSE(resolved) << p;
    EXPECT_EQ(resolved.error().kind, SourceErrorKind::Invalid);
    EXPECT_EQ(resolved.error().message, "Source \"" + p.string() + "\" not found");
  }
  auto empty = resolve_agent_file_with_roots("", extra);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "Source path must not be empty");
}

}  // namespace
}  // namespace nuvex::sources
