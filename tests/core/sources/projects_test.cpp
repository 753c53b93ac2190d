// Project files in the data folder: entries, listing, lookup by slug, working
// folders and resolving client-given paths.

#include "core/sources/projects.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::sources {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Projects, EntryTakesTheSlugAndSetsTitleOnlyWhenTheNameDiffers) {
  fakes::SettingsRoot root;
  write(project_file_path("plain"), "Just notes\n");
  write(project_file_path("web"), "---\nname: Web Shop\ndescription: The shop\ntitle: old\nworkingDirs: [/a]\n---\nBody");
  write(project_file_path("same"), "---\nname: same\n---\nx");
  write(project_file_path("kept"), "---\nname: kept\ntitle: Kept Title\n---\nx");

  auto plain = read_project("plain");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->name, "plain");
  EXPECT_EQ(plain->description, "");
  EXPECT_EQ(plain->content, "Just notes\n");
  EXPECT_TRUE(plain->properties.empty());
  EXPECT_TRUE(plain->global);
  EXPECT_TRUE(plain->writable);
  EXPECT_EQ(plain->type, protocol_types::SourceType::Project);
  EXPECT_EQ(plain->path, project_file_path("plain").string());

  auto web = read_project("web");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->description, "The shop");
  EXPECT_EQ(web->content, "Body");
  EXPECT_EQ(web->properties.at("title"), "Web Shop");
  EXPECT_EQ(web->properties.at("workingDirs"), base::Json::parse(R"(["/a"])"));

  EXPECT_FALSE(read_project("same")->properties.contains("title"));
  EXPECT_EQ(read_project("kept")->properties.at("title"), "Kept Title");
}

TEST(Projects, ListingKeepsOnlyReadableMarkdownFilesDirectlyInTheFolder) {
  fakes::SettingsRoot root;
  // No folder yet: no projects, no error.
  auto none = read_project_dir();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const fs::path dir = projects_dir();
  write(dir / "a.md", "A");
  write(dir / "notes.txt", "not a project");
  fs::create_directories(dir / "x.md");
  write(dir / "sub" / "deep.md", "not searched");
  write(root.path() / "outside.md", "linked");
  fs::create_symlink(root.path() / "outside.md", dir / "link.md");
  // A stem that is no UTF-8 cannot be a project id.
  write(dir / "\xff\xfe.md", "bad name");
  write(dir / ".md", "no stem");

  auto listed = read_project_dir();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "a");
}

TEST(Projects, ReadProjectErrors) {
  fakes::SettingsRoot root;
  write(root.path() / "outside.md", "linked");
  fs::create_directories(projects_dir());
  fs::create_symlink(root.path() / "outside.md", project_file_path("linked"));

  struct Case {
    std::string slug;
    SourceErrorKind kind;
    std::string data;
  };
  const Case cases[] = {
      {"missing", SourceErrorKind::Invalid, "Project \"missing\" not found"},
      // A link as the project file is never followed into the prompt.
      {"linked", SourceErrorKind::Failed, "Failed to read project file"},
  };
  for (const auto& c : cases) {
    auto result = read_project(c.slug);
    ASSERT_FALSE(result) << c.slug;
    EXPECT_EQ(result.error().kind, c.kind) << c.slug;
    EXPECT_EQ(result.error().message, c.data) << c.slug;
  }
  // The slug rule is checked before the disk: no path escapes the folder.
  for (std::string_view bad : {"Web", "../etc/passwd", "", "a/b"}) {
    auto result = read_project(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().kind, SourceErrorKind::Invalid) << bad;
  }
}

TEST(Projects, WorkingDirsAreAListOfTextsOrNothing) {
  fakes::SettingsRoot root;
  write(project_file_path("list"), "---\nworkingDirs: [/b, /a, /b]\n---\n");
  write(project_file_path("single"), "---\nworkingDirs: /a\n---\n");
  write(project_file_path("mixed"), "---\nworkingDirs: [/a, 3]\n---\n");
  EXPECT_EQ(project_working_dirs("list"), (std::vector<std::string>{"/b", "/a", "/b"}));
  EXPECT_TRUE(project_working_dirs("single").empty());
  EXPECT_TRUE(project_working_dirs("mixed").empty());
  EXPECT_TRUE(project_working_dirs("missing").empty());
  EXPECT_TRUE(project_working_dirs("Bad Slug").empty());
}

TEST(Projects, ResolvingAClientPathTestsTheCanonicalPath) {
  fakes::SettingsRoot root;
  const fs::path dir = projects_dir();
  write(dir / "web.md", "W");
  write(dir / "notes.txt", "N");
  write(dir / "sub" / "deep.md", "D");
  fs::create_directories(dir / "folder.md");
  write(root.path() / "other.md", "O");
  // A sibling folder whose name starts like the projects folder.
  write(dir.parent_path() / "projects-old" / "x.md", "X");
  fs::create_symlink(dir / "web.md", root.path() / "via-link.md");

  EXPECT_EQ(resolve_project_path((root.path() / "via-link.md").string()).value(), fs::canonical(dir / "web.md"));
  EXPECT_TRUE(resolve_project_path((dir / "sub" / "deep.md").string()));

  struct Case {
    fs::path path;
    std::string data;
  };
  const std::string other = fs::canonical(root.path() / "other.md").string();
  const std::string old = fs::canonical(dir.parent_path() / "projects-old" / "x.md").string();
  const Case cases[] = {
      {dir / "gone.md", "Project source \"" + (dir / "gone.md").string() + "\" not found"},
      {root.path() / "other.md", "Path \"" + other + "\" is not a project source"},
      {dir.parent_path() / "projects-old" / "x.md", "Path \"" + old + "\" is not a project source"},
      {dir / "notes.txt", "Path \"" + (dir / "notes.txt").string() + "\" is not a markdown file"},
      {dir / "folder.md", "Project source \"" + (dir / "folder.md").string() + "\" not found"},
  };
  for (const auto& c : cases) {
    auto result = resolve_project_path(c.path.string());
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().kind, SourceErrorKind::Invalid) << c.path;
    EXPECT_EQ(result.error().message, c.data) << c.path;
  }
}

TEST(Projects, ExistingPropertiesLeaveOutNameAndDescription) {
  fakes::SettingsRoot root;
  write(project_file_path("web"), "---\nname: Web\ndescription: d\nworkingDirs: [/a]\ncolor: red\n---\nBody");
  auto props = read_existing_project_properties(project_file_path("web"));
  EXPECT_EQ(props.size(), 2u);
  EXPECT_EQ(props.at("color"), "red");
  EXPECT_TRUE(read_existing_project_properties(project_file_path("missing")).empty());
}

}  // namespace
}  // namespace nuvex::sources
