// Skill discovery over real folders: search order, first name winning, the
// built-in skills, supporting files, links, and walks that must stay bounded.

#include "core/skills/discovery.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/config.hpp"

namespace nuvex::skills {
namespace {

namespace fs = std::filesystem;
using protocol_types::SourceEntry;
using protocol_types::SourceType;

void write_skill(const fs::path& folder, std::string_view name, std::string_view description = "d") {
  fakes::write_file(folder / "SKILL.md",
                    fmt::format("---\nname: {}\ndescription: {}\n---\nBody of {}\n", name, description, name));
}

std::vector<std::string> names(const std::vector<SourceEntry>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.name);
  return out;
}

const SourceEntry* find(const std::vector<SourceEntry>& skills, std::string_view name) {
  auto it = std::ranges::find(skills, name, &SourceEntry::name);
  return it == skills.end() ? nullptr : &*it;
}

std::vector<std::string> warnings(const base::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == base::log::Level::Warn) out.push_back(r.message);
  return out;
}

class SkillDiscovery : public fakes::SettingsRootTest {
 protected:
  std::vector<SourceEntry> discover() { return discover_skills_with_config(project, config::Config::global()); }

  fakes::TempDir dir{"nuvex-skill-project"};
  fs::path project = fs::canonical(dir.path());
  fs::path home = fakes::SettingsRoot::home();
};

TEST_F(SkillDiscovery, WithNothingOnDiskOnlyTheBuiltInSkillsAreFound) {
  const auto skills = discover();
  ASSERT_EQ(names(skills), (std::vector<std::string>{"nuvex-doc-guide", "web-search"}));
  for (const auto& s : skills) {
    EXPECT_EQ(s.type, SourceType::BuiltinSkill);
    EXPECT_EQ(s.path, "builtin://skills/" + s.name);
    EXPECT_TRUE(s.global);
    EXPECT_FALSE(s.description.empty());
  }
  EXPECT_NE(find(skills, "nuvex-doc-guide")->content.find("{{NUVEX_DOCS_ROOT}}"), std::string::npos);
}

TEST_F(SkillDiscovery, SearchesTheFoldersInOrderAndTheFirstNameWins) {
  write_skill(home / ".agents/skills/dup", "dup", "user's");
  write_skill(project / ".claude/skills/dup", "dup", "project's");
  write_skill(home / ".config/agents/skills/late", "late");
  write_skill(fakes::SettingsRoot::path() / "config/skills/conf", "conf");
  write_skill(project / ".agents/skills/first", "first");
  // A user skill hides the built-in one of its name.
  write_skill(home / ".claude/skills/web", "web-search", "mine");

  const auto skills = discover();
  EXPECT_EQ(names(skills), (std::vector<std::string>{"first", "dup", "conf", "web-search", "late", "nuvex-doc-guide"}));
  EXPECT_EQ(find(skills, "dup")->description, "project's");
  EXPECT_FALSE(find(skills, "dup")->global);
  EXPECT_TRUE(find(skills, "dup")->writable);
  EXPECT_EQ(find(skills, "web-search")->type, SourceType::Skill);
  EXPECT_TRUE(find(skills, "late")->global);

  // Without a project folder the project rows are left out.
  EXPECT_EQ(all_skill_dirs_with_config(std::nullopt, config::Config::global()).size(), 4u);
}

TEST_F(SkillDiscovery, ListsOnlyRegularFilesAsSupportingFilesAndKeepsNestedSkillsApart) {
  const fs::path skill = project / ".agents/skills/outer";
  write_skill(skill, "outer");
  fakes::write_file(skill / "run.sh", "echo\n");
  fakes::write_file(skill / "sub/notes.md", "n");
  fakes::write_file(skill / ".git/config", "x");
  write_skill(skill / "inner", "inner");
  fakes::write_file(skill / "inner/inner.txt", "i");
  fakes::write_file(project / "outside.txt", "secret");
  fs::create_symlink(project / "outside.txt", skill / "link.txt");
  fs::create_directories(project / "elsewhere");
  fakes::write_file(project / "elsewhere/far.txt", "far");
  fs::create_symlink(project / "elsewhere", skill / "linked-folder");
  ASSERT_EQ(mkfifo((skill / "pipe").c_str(), 0600), 0);

  const auto skills = discover();
  const auto* outer = find(skills, "outer");
  const auto* inner = find(skills, "inner");
  ASSERT_TRUE(outer && inner);
  auto files = outer->supporting_files;
  std::ranges::sort(files);
  EXPECT_EQ(files, (std::vector<std::string>{(skill / "run.sh").string(), (skill / "sub/notes.md").string()}));
  EXPECT_EQ(inner->supporting_files, (std::vector<std::string>{(skill / "inner/inner.txt").string()}));
  EXPECT_EQ(outer->path, skill.string());
}

TEST_F(SkillDiscovery, ASkillReachedThroughALinkIsRecordedUnderItsCanonicalFolder) {
  write_skill(project / "real/linked", "linked");
  fakes::write_file(project / "real/linked/a.md", "a");
  fs::create_directories(project / ".agents/skills");
  fs::create_symlink(project / "real", project / ".agents/skills/via");
  // A link back to an ancestor does not make the walk loop.
  fs::create_symlink(project / ".agents", project / ".agents/skills/loop");

  const auto skills = discover();
  const auto* linked = find(skills, "linked");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->path, (project / "real/linked").string());
  EXPECT_EQ(linked->supporting_files, (std::vector<std::string>{(project / "real/linked/a.md").string()}));
}

TEST_F(SkillDiscovery, ASkillFileThatIsALinkAFifoOrASocketIsNotRead) {
  write_skill(project / "target", "target");
  fs::create_directories(project / ".agents/skills/linked");
  fs::create_symlink(project / "target/SKILL.md", project / ".agents/skills/linked/SKILL.md");
  fs::create_directories(project / ".agents/skills/fifo");
  ASSERT_EQ(mkfifo((project / ".agents/skills/fifo/SKILL.md").c_str(), 0600), 0);
  fs::create_directories(project / ".agents/skills/sock");
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (project / ".agents/skills/sock/SKILL.md").string();
  ASSERT_LT(sock.size(), sizeof(addr.sun_path));
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  base::log::Capture capture;
  const auto skills = discover();
  close(fd);
  EXPECT_EQ(find(skills, "target"), nullptr);
  const auto seen = warnings(capture);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(
      seen[0].starts_with("Failed to read skill file " + (project / ".agents/skills/linked/SKILL.md").string() + ": "))
      << seen[0];
}

TEST_F(SkillDiscovery, ABrokenSkillCostsOnlyItselfWithItsWarning) {
  write_skill(project / ".agents/skills/good", "good");
  fakes::write_file(project / ".agents/skills/noname/SKILL.md", "---\ndescription: x\n---\n");
  fakes::write_file(project / ".agents/skills/slash/SKILL.md", "---\nname: a/b\n---\n");
  fakes::write_file(project / ".agents/skills/bad/SKILL.md", "---\nname: [\n---\n");
  base::log::Capture capture;
  EXPECT_NE(find(discover(), "good"), nullptr);
  auto seen = warnings(capture);
  std::ranges::sort(seen);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].starts_with("Failed to parse skill frontmatter: ")) << seen[0];
  EXPECT_EQ(seen[1], "Skill at '" + (project / ".agents/skills/noname").string() +
                         "' is missing a required 'name' in frontmatter, skipping");
  EXPECT_EQ(seen[2], "Skill name 'a/b' contains '/', skipping");
}

TEST_F(SkillDiscovery, AWalkStopsAtItsDepthAndEntryBounds) {
  fs::path deep = project / ".agents/skills";
  for (std::size_t i = 0; i < kMaxSearchDepth; ++i) deep /= "d";
  write_skill(deep, "at-the-bound");
  write_skill(deep / "d", "past-the-bound");
  {
    const auto skills = discover();
    EXPECT_NE(find(skills, "at-the-bound"), nullptr);
    EXPECT_EQ(find(skills, "past-the-bound"), nullptr);
  }

  // A folder link to "/" would walk the whole disk on every turn.
  const fs::path wide = home / ".agents/skills";
  fs::create_directories(wide);
  fs::create_symlink("/", wide / "root");
  fs::create_directories(wide / "many");
  for (std::size_t i = 0; i <= kMaxSearchEntries; ++i) {
    const std::string name = (wide / "many" / std::to_string(i)).string();
    ::close(::open(name.c_str(), O_CREAT | O_WRONLY, 0600));
  }
  base::log::Capture capture;
  const auto skills = discover();
  EXPECT_NE(find(skills, "web-search"), nullptr);
  EXPECT_EQ(warnings(capture),
            (std::vector<std::string>{"Skill search in " + wide.string() + " stopped after 20000 entries"}));
}

TEST_F(SkillDiscovery, BaseFoldersAndClientNamedFolders) {
  EXPECT_EQ(skill_base_dir(true, std::nullopt).value(), home / ".agents/skills");
  EXPECT_EQ(skill_base_dir(false, "X").value(), fs::path("X/.agents/skills"));
  EXPECT_EQ(skill_base_dir(false, std::nullopt).error().message, "projectDir is required when global is false");
  EXPECT_EQ(skill_base_dir(false, "   ").error().message, "projectDir must not be empty when global is false");

  write_skill(project / ".agents/skills/x", "x");
  fs::create_directories(project / ".agents/skills/empty");
  write_skill(project / ".agents/plugins/p/skills/y", "y");
  write_skill(home / ".agents/skills/g", "g");
  write_skill(project / "loose", "loose");
  EXPECT_EQ(resolve_discoverable_skill_dir((project / ".agents/skills/x").string()).value(),
            project / ".agents/skills/x");
  EXPECT_EQ(resolve_discoverable_skill_dir((home / ".agents/skills/g").string()).value(),
            fs::canonical(home / ".agents/skills/g"));
  EXPECT_TRUE(is_global_skill_dir(home / ".agents/skills/g"));
  EXPECT_FALSE(is_global_skill_dir(project / ".agents/skills/x"));
  for (const fs::path& refused : {project / ".agents/skills/empty", project / ".agents/plugins/p/skills/y",
                                  project / "missing", project / "loose"}) {
    auto result = resolve_discoverable_skill_dir(refused.string());
    ASSERT_FALSE(result.has_value()) << refused;
    EXPECT_EQ(result.error().message, "Source \"" + refused.string() + "\" not found");
  }
  EXPECT_EQ(resolve_discoverable_skill_dir("").error().message, "Source path must not be empty");
}

TEST_F(SkillDiscovery, PluginSkillFoldersJoinTheirScopeKeepingTheFolderAsFound) {
  write_skill(project / "plugin-skills/ps", "demo:ps");
  fs::create_symlink(project / "plugin-skills", project / "plugin-link");
  write_skill(project / "global-plugin/gs", "demo:gs");
  set_plugin_skill_dirs_source([&](const std::optional<fs::path>&, const config::Config&) {
    return std::vector<PluginSkillDir>{{project / "global-plugin", true}, {project / "plugin-link", false}};
  });
  write_skill(home / ".agents/skills/u", "u");
  const auto skills = discover();
  set_plugin_skill_dirs_source({});
  EXPECT_EQ(names(skills), (std::vector<std::string>{"demo:ps", "u", "demo:gs", "nuvex-doc-guide", "web-search"}));
  EXPECT_EQ(find(skills, "demo:ps")->path, (project / "plugin-link/ps").string());
  EXPECT_FALSE(find(skills, "demo:ps")->writable);
  EXPECT_TRUE(find(skills, "demo:gs")->global);
}

}  // namespace
}  // namespace nuvex::skills
