// New agents: their names, file names and where they land.

#include "core/sources/editing.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/file.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/paths.hpp"

namespace nuvex::sources {
namespace {
namespace fs = std::filesystem;

std::optional<std::string> agent_name_error(std::string_view name) {
  auto valid = validate_agent_name(name);
  if (valid) return std::nullopt;
  EXPECT_EQ(valid.error().kind, SourceErrorKind::Invalid);
  return valid.error().message;
}

TEST(AgentNames, AreTrimmedBoundedAndFreeOfSeparators) {
  EXPECT_EQ(agent_name_error(" "), "Agent name must not be empty");
  EXPECT_EQ(agent_name_error(""), "Agent name must not be empty");
  EXPECT_EQ(agent_name_error(std::string(80, 'x')), std::nullopt);
  EXPECT_EQ(agent_name_error("  " + std::string(80, 'x') + "  "), std::nullopt);
  // Characters, not bytes, count.
  std::string accents;
  for (int i = 0; i < 80; ++i) accents += "é";
  EXPECT_EQ(agent_name_error(accents), std::nullopt);
  const auto long_name = std::string(81, 'x');
  EXPECT_EQ(agent_name_error(long_name),
            "Invalid agent name \"" + long_name + "\". Names must be at most 80 characters.");
  for (const char* name : {"a/b", "a\\b"})
    EXPECT_EQ(agent_name_error(name),
              std::string("Invalid agent name \"") + name + "\". Names must not contain path separators.");
  EXPECT_EQ(agent_name_error("!!!"), std::nullopt);
}

TEST(AgentNames, SlugsKeepLowerCaseLettersDigitsAndSingleHyphens) {
  const std::pair<std::string, std::string> cases[] = {
      {"Code Reviewer!", "code-reviewer"},
      {"!!!", "agent"},
      {"--A  B--", "a-b"},
      {"Ünïcode name 2", "n-code-name-2"},
      {"x" + std::string(62, 'y') + " z", "x" + std::string(62, 'y')},
      {std::string(70, 'a'), std::string(64, 'a')},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(slugify_agent_name(name), slug) << name;
}

class CreateAgent : public fakes::SettingsRootTest {
 protected:
  fakes::TempDir dir{"nuvex-create-agent"};
};

TEST_F(CreateAgent, NumbersTheFilesOfAgentsSharingASlug) {
  const auto project = dir.path().string();
  const auto folder = fs::canonical(dir.path()) / ".agents" / "agents";
  // Whatever already holds a name, even a folder, is passed over.
  fs::create_directories(folder / "code-reviewer-2.md");
  for (const char* file : {"code-reviewer.md", "code-reviewer-3.md"}) {
    auto created = create_agent_source("Code Reviewer!", "Reviews", "Look closely.", {{"model", "m"}}, false, project);
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_EQ(created->path, (folder / file).string());
    EXPECT_EQ(created->name, "Code Reviewer!");
    EXPECT_EQ(created->content, "Look closely.");
    EXPECT_EQ(created->properties.at("model"), base::Json("m"));
    EXPECT_FALSE(created->global);
    EXPECT_TRUE(created->writable);
  }
}

TEST_F(CreateAgent, GoesToTheSharedFolderWhenGlobalAndNeedsAProjectFolderOtherwise) {
  auto created = create_agent_source("Helper", "d", "", {}, true, std::nullopt);
  ASSERT_TRUE(created);
  EXPECT_EQ(fs::path(created->path), fs::canonical(config::Paths::shared_agents_dir()) / "helper.md");
  EXPECT_TRUE(created->global);

  auto missing = create_agent_source("Helper", "d", "", {}, false, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "projectDir is required when global is false");
  auto blank = create_agent_source("Helper", "d", "", {}, false, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "projectDir must not be empty when global is false");
  // A bad name fails before anything is made.
  auto bad = create_agent_source("a/b", "d", "", {}, false, dir.path().string());
  ASSERT_FALSE(bad);
  EXPECT_FALSE(fs::exists(dir.path() / ".agents"));
}

TEST_F(CreateAgent, UpdateRewritesInPlaceAndKeepsStoredPropertiesUnlessGiven) {
  auto created = create_agent_source("Code Reviewer", "d", "old", {{"model", "m"}, {"tools", "t"}}, false,
                                     dir.path().string());
  ASSERT_TRUE(created);
  auto renamed = update_agent_source(created->path, "Strict Reviewer", "d2", "new", std::nullopt, {});
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(renamed->path, created->path);
  EXPECT_EQ(renamed->name, "Strict Reviewer");
  EXPECT_EQ(renamed->content, "new");
  EXPECT_EQ(renamed->properties, created->properties);

  auto emptied = update_agent_source(created->path, "Strict Reviewer", "d2", "new",
                                     std::map<std::string, base::Json>{}, {});
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->properties.empty());
  auto bad = update_agent_source(created->path, " ", "d", "c", std::nullopt, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Agent name must not be empty");

  ASSERT_TRUE(delete_agent_source(created->path, {}));
  EXPECT_FALSE(fs::exists(created->path));
  auto again = delete_agent_source(created->path, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Source \"" + created->path + "\" not found");
}

// Front matter edited by hand into text that does not read still holds the
// user's keys: an update that does not give them leaves the file as it is.
TEST_F(CreateAgent, AnUpdateNeverDropsPropertiesItCannotRead) {
  const auto file = dir.path() / "a.md";
  const std::string text = "---\nname: a\ndescription: d\nmodel: [unclosed\n---\nbody";
  std::ofstream(file) << text;
  const std::vector<SourceRoot> extra = {{dir.path(), true}};
  auto updated = update_agent_source(file.string(), "a", "d2", "c", std::nullopt, extra);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind, SourceErrorKind::Invalid);
  EXPECT_TRUE(updated.error().message.starts_with("Agent file " + base::quoted_path(file) +
                                                  " keeps its properties in front matter that does not read ("))
      << updated.error().message;
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  // Given whole, the properties replace the front matter as asked.
  ASSERT_TRUE(
      update_agent_source(file.string(), "a", "d2", "c", std::map<std::string, base::Json>{{"model", "m"}}, extra));
}

TEST_F(CreateAgent, AgentsUnderAReadOnlyExtraRootCannotChange) {
  const auto root = dir.path() / "shared-agents";
  fs::create_directories(root);
  std::ofstream(root / "a.md") << "---\nname: a\n---\nbody";
  const std::vector<SourceRoot> extra = {{root, false}};
  const auto file = (root / "a.md").string();
  auto updated = update_agent_source(file, "a", "d", "c", std::nullopt, extra);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind, SourceErrorKind::Invalid);
  EXPECT_EQ(updated.error().message, "Source is read-only");
  auto deleted = delete_agent_source(file, extra);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message, "Source is read-only");
  EXPECT_TRUE(fs::exists(root / "a.md"));
  // The same root given as writable lets both through.
  ASSERT_TRUE(update_agent_source(file, "a", "d", "c", std::nullopt, {{root, true}}));
  ASSERT_TRUE(delete_agent_source(file, {{root, true}}));
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(RewriteSkillFolder, RenamesAfterWritingAndLeavesTheSkillAsItWasOnFailure) {
  fakes::TempDir dir("nuvex-rename-skill");
  const auto base = fs::canonical(dir.path());
  fs::create_directories(base / "old");
  fs::create_directories(base / "taken");
  std::ofstream(base / "old" / "SKILL.md") << "old text";

  auto same = rewrite_skill_folder(base / "old", "old", "same name");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, base / "old");
  EXPECT_EQ(slurp(base / "old" / "SKILL.md"), "same name");

  auto clash = rewrite_skill_folder(base / "old", "taken", "new text");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message, "A source named \"taken\" already exists");
  EXPECT_EQ(slurp(base / "old" / "SKILL.md"), "same name");
  EXPECT_TRUE(fs::is_empty(base / "taken"));

  // A rename the system refuses (here a name longer than a file name may
  // be): the old folder keeps its old text.
  auto refused = rewrite_skill_folder(base / "old", std::string(300, 'n'), "new text");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SourceErrorKind::Failed);
  EXPECT_TRUE(refused.error().message.starts_with("Failed to rename source directory: ")) << refused.error().message;
  EXPECT_EQ(slurp(base / "old" / "SKILL.md"), "same name");

  auto moved = rewrite_skill_folder(base / "old", "fresh", "new text");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, base / "fresh");
  EXPECT_FALSE(fs::exists(base / "old"));
  EXPECT_EQ(slurp(base / "fresh" / "SKILL.md"), "new text");
}

TEST(RemoveSkillFolder, RemovesLinksInsideWithoutFollowingThem) {
  fakes::TempDir dir("nuvex-remove-skill");
  const auto skill = dir.path() / "skills" / "review";
  const auto outside = dir.path() / "keep";
  fs::create_directories(skill / "scripts" / "deep");
  fs::create_directories(outside);
  std::ofstream(skill / "SKILL.md") << "---\nname: review\n---\nx";
  std::ofstream(skill / "scripts" / "deep" / "a.sh") << "echo";
  std::ofstream(outside / "precious.txt") << "keep me";
  fs::create_directory_symlink(outside, skill / "scripts" / "linked");
  fs::create_symlink(outside / "precious.txt", skill / "file-link");

  ASSERT_TRUE(remove_skill_folder(skill));
  EXPECT_FALSE(fs::exists(fs::symlink_status(skill)));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
}

TEST(RemoveSkillFolder, RefusesAFolderWithoutARegularSkillFileOrThatIsALink) {
  fakes::TempDir dir("nuvex-remove-skill");
  const auto plain = dir.path() / "plain";
  fs::create_directories(plain);
  std::ofstream(plain / "notes.txt") << "x";
  const auto linked_file = dir.path() / "linked-file";
  fs::create_directories(linked_file);
  fs::create_symlink(plain / "notes.txt", linked_file / "SKILL.md");
  const auto real = dir.path() / "real";
  fs::create_directories(real);
  std::ofstream(real / "SKILL.md") << "x";
  fs::create_directory_symlink(real, dir.path() / "alias");

  // None of them is a skill any more: the answer is the one an update of it
  // gets, not a failure to delete.
  for (const auto& folder : {plain, linked_file, dir.path() / "alias", dir.path() / "missing"}) {
    auto removed = remove_skill_folder(folder);
    ASSERT_FALSE(removed) << folder;
    EXPECT_EQ(removed.error().kind, SourceErrorKind::Invalid) << folder;
    EXPECT_EQ(removed.error().message, "Source \"" + folder.string() + "\" not found");
  }
  EXPECT_TRUE(fs::exists(plain / "notes.txt"));
  EXPECT_TRUE(fs::exists(real / "SKILL.md"));
}

}  // namespace
}  // namespace nuvex::sources
