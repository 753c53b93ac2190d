// Agents listed from the agent roots.

#include "core/sources/listing.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/log.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::sources {
namespace {
namespace fs = std::filesystem;

void write_agent(const fs::path& path, std::string_view name, std::string_view body = "body") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "---\nname: " << name << "\ndescription: d\nmodel: m\n---\n" << body;
}

class AgentListing : public fakes::SettingsRootTest {
 protected:
  fakes::TempDir dir{"nuvex-agents"};
  fs::path project() const { return dir.path() / "proj"; }
  fs::path home_agents() const { return fakes::SettingsRoot::home() / ".agents" / "agents"; }
};

std::vector<std::string> warnings(const base::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == base::log::Level::Warn) out.push_back(r.message);
  return out;
}

std::vector<std::string> names(const std::vector<SourceEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST_F(AgentListing, ProjectAgentsHideGlobalOnesOfTheSameNameInAnyCase) {
  write_agent(project() / ".agents" / "agents" / "reviewer.md", "Reviewer", "project body");
  write_agent(home_agents() / "reviewer.md", "reviewer", "global body");
  write_agent(home_agents() / "other.md", "Other");

  auto entries = list_agent_files(project(), {});
  ASSERT_EQ(names(entries), (std::vector<std::string>{"Reviewer", "Other"}));
  EXPECT_EQ(entries[0].content, "project body");
  EXPECT_FALSE(entries[0].global);
  EXPECT_TRUE(entries[0].writable);
  EXPECT_EQ(entries[0].type, protocol_types::SourceType::Agent);
  EXPECT_EQ(entries[0].properties.at("model"), base::Json("m"));
  EXPECT_TRUE(entries[1].global);
}

TEST_F(AgentListing, SkipsWhatIsNotAnAgentFileInsideItsRoot) {
  const auto agents = project() / ".nuvex" / "agents";
  write_agent(agents / "kept.md", "kept");
  write_agent(agents / "upper.MD", "upper");
  write_agent(agents / "text.txt", "text");
  fs::create_directories(agents / "folder.md");
  write_agent(dir.path() / "outside.md", "outside");
  fs::create_symlink(dir.path() / "outside.md", agents / "link.md");
  ::mkfifo((agents / "fifo.md").c_str(), 0600);
  // No front matter: skipped, the rest still listed.
  std::ofstream(agents / "plain.md") << "just text";

  base::log::Capture capture;
  EXPECT_EQ(names(list_agent_files(project(), {})), (std::vector<std::string>{"kept"}));
  auto warned = warnings(capture);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].starts_with("Skipping agent source " + (fs::canonical(agents) / "plain.md").string() + ": "));
  EXPECT_NE(warned[0].find("Agent file is missing frontmatter"), std::string::npos) << warned[0];
}

TEST_F(AgentListing, SkipsAProjectAgentsFolderLinkedOutsideTheProject) {
  write_agent(dir.path() / "elsewhere" / "x.md", "x");
  fs::create_directories(project() / ".agents");
  fs::create_directory_symlink(dir.path() / "elsewhere", project() / ".agents" / "agents");
  // A link that stays inside the project is fine.
  write_agent(project() / "shared" / "y.md", "y");
  fs::create_directories(project() / ".claude");
  fs::create_directory_symlink(project() / "shared", project() / ".claude" / "agents");

  base::log::Capture capture;
  EXPECT_EQ(names(list_agent_files(project(), {})), (std::vector<std::string>{"y"}));
  EXPECT_EQ(warnings(capture), (std::vector<std::string>{"Skipping project agent root outside the project: " +
                                                         (project() / ".agents" / "agents").string()}));
}

TEST_F(AgentListing, ExtraRootsListAsGlobalAndKeepTheirWritableFlag) {
  write_agent(dir.path() / "ro" / "a.md", "a");
  write_agent(dir.path() / "rw" / "b.md", "b");
  auto entries = list_agent_files(std::nullopt, {{dir.path() / "ro", false}, {dir.path() / "rw", true}});
  ASSERT_EQ(names(entries), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(entries[0].global);
  EXPECT_FALSE(entries[0].writable);
  EXPECT_TRUE(entries[1].writable);
  EXPECT_EQ(entries[0].path, (fs::canonical(dir.path() / "ro") / "a.md").string());
}

TEST(SourceEntries, BuiltinSkillsLiveUnderTheirOwnScheme) {
  auto entry = skill_source_entry("hello", "d", "c", "/x/hello", false, {});
  EXPECT_TRUE(entry.writable);
  entry.supporting_files = {"a.txt"};
  auto builtin = builtin_skill_entry(entry);
  EXPECT_EQ(builtin.type, protocol_types::SourceType::BuiltinSkill);
  EXPECT_EQ(builtin.path, "builtin://skills/hello");
  EXPECT_TRUE(builtin.global);
  EXPECT_TRUE(builtin.supporting_files.empty());
}

}  // namespace
}  // namespace nuvex::sources
