// Review check files, the folders they are found in, REVIEW.md rules and
// which definition of a name the review runs.

#include "core/checks/checks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::checks {
namespace {

namespace fs = std::filesystem;
using fakes::write_file;

std::string check_file(std::string_view frontmatter, std::string_view body = "Look closely.") {
  return "---\n" + std::string(frontmatter) + "\n---\n" + std::string(body) + "\n";
}

std::vector<std::string> names(const std::vector<Check>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) out.push_back(c.name);
  return out;
}

TEST(CheckFile, ReadsTheKeysAndKeepsTheBody) {
  auto check = Check::parse(
      "\n  ---\r\nname: style\r\ndescription: d\r\nmodel: m\r\nturn-limit: 3\r\ntools: [a, b]\r\n"
      "severity-default: high\r\nextra: ignored\r\n---\r\nOne\r\n---\r\nTwo\r\n",
      "/r/lint.md");
  ASSERT_TRUE(check.has_value()) << check.error().full_message();
  EXPECT_EQ(check->name, "style");
  EXPECT_EQ(check->description, "d");
  EXPECT_EQ(check->model, "m");
  EXPECT_EQ(check->turn_limit, 3u);
  EXPECT_EQ(check->tools, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(check->default_severity, "high");
  // CRLF becomes LF and a "---" in the body stays.
  EXPECT_EQ(check->instructions, "One\n---\nTwo");
  EXPECT_EQ(check->path, fs::path("/r/lint.md"));
  EXPECT_EQ(check->scope_dir, "");

  // No name, or an empty one, is the file stem.
  for (std::string_view fm : {"description: d", "name: ''"}) {
    auto unnamed = Check::parse(check_file(fm), "/r/lint.md");
    ASSERT_TRUE(unnamed.has_value());
    EXPECT_EQ(unnamed->name, "lint");
  }
}

TEST(CheckFile, RefusesBadFiles) {
  struct Case {
    std::string text;
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"# no front matter\n---\n", "/r/a.md", "check /r/a.md: missing frontmatter (must start with ---)"},
      {"---\nname: a\n", "/r/a.md", "check /r/a.md: missing closing --- in frontmatter"},
      {check_file("name: a\nname: b"), "/r/a.md", "check /r/a.md: invalid frontmatter YAML"},
      {check_file("turn-limit: -1"), "/r/a.md", "check /r/a.md: invalid frontmatter YAML"},
      {check_file("tools: x"), "/r/a.md", "check /r/a.md: invalid frontmatter YAML"},
      {check_file("- a list"), "/r/a.md", "check /r/a.md: invalid frontmatter YAML"},
      // The stem is needed even when the front matter names the check.
      {check_file("name: a"), "/r/\xff\xfe.md", "check /r/\xff\xfe.md: invalid filename"},
  };
  for (const auto& c : cases) {
    auto check = Check::parse(c.text, c.path);
    ASSERT_FALSE(check.has_value()) << c.text;
    EXPECT_EQ(check.error().message(), c.message);
  }
  // The YAML reader's complaint travels below the message.
  auto twice = Check::parse(check_file("name: a\nname: b"), "/r/a.md");
  EXPECT_GT(twice.error().chain().size(), 1u);
}

TEST(CheckFile, NameRuleAndSourceEntry) {
  auto check = Check::parse(check_file("name: style\nmodel: m\nturn-limit: 2\ntools: [t]\nseverity-default: low"),
                            "/r/lint.md");
  ASSERT_TRUE(check.has_value());
  auto rule = Check::validate_name_matches_filename(*check);
  ASSERT_FALSE(rule.has_value());
  EXPECT_EQ(rule.error().message(), "check /r/lint.md: name 'style' must match filename 'lint'");
  check->path = "/r/style.md";
  EXPECT_TRUE(Check::validate_name_matches_filename(*check).has_value());

  check->scope_dir = "src/net";
  const auto entry = check->to_source_entry(true);
  EXPECT_EQ(entry.type, protocol_types::SourceType::Agent);
  EXPECT_EQ(entry.name, "style");
  EXPECT_EQ(entry.description, "");
  EXPECT_EQ(entry.content, "Look closely.");
  EXPECT_EQ(entry.path, "/r/style.md");
  EXPECT_TRUE(entry.global);
  EXPECT_TRUE(entry.writable);
  EXPECT_EQ(base::Json(entry.properties),
            base::Json::parse(R"({"kind":"check","model":"m","scopeDir":"src/net","severityDefault":"low","tools":["t"],)"
                              R"("turnLimit":2})"));

  // A path that is not UTF-8 still gives a valid text.
  check->path = "/r/\xffstyle.md";
  EXPECT_EQ(check->to_source_entry(false).path, base::to_valid_utf8("/r/\xffstyle.md"));

  // Only what is there: a bare check carries just its kind.
  auto bare = Check::parse(check_file("description: x"), "/r/b.md");
  EXPECT_EQ(base::Json(bare->to_source_entry(false).properties), base::Json::parse(R"({"kind":"check"})"));
}

TEST(CheckFile, ScopeDirectoriesOfChangedPaths) {
  EXPECT_EQ(candidate_scope_dirs({"src/net/a.rs", "src/b.rs", "c.rs"}), (std::vector<std::string>{"src", "src/net"}));
  EXPECT_EQ(candidate_scope_dirs({"./x/y.rs"}), std::vector<std::string>{"x"});
  EXPECT_EQ(candidate_scope_dirs({"x\\y.rs", "x//./z/w.rs"}), (std::vector<std::string>{"x", "x/z"}));
  EXPECT_TRUE(candidate_scope_dirs({"c.rs", ""}).empty());
}

TEST(CheckFile, ReadingAFolderSkipsWhatIsNotACheck) {
  fakes::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path dir = root / ".agents" / "checks";
  write_file(dir / "b.md", check_file("description: b"));
  write_file(dir / "a.md", check_file("description: a"));
  write_file(dir / "README.md", "not a check");
  write_file(dir / "notes.txt", "not a check");
  write_file(dir / "check.MD", "not a check");
  write_file(root / "outside.md", check_file("name: x"));
  fs::create_symlink(root / "outside.md", dir / "x.md");
  fs::create_directory(dir / "sub.md");
  fs::create_symlink(root / "gone.md", dir / "dangling.md");

  auto checks = read_checks_dir(root, dir, "src", false);
  ASSERT_TRUE(checks.has_value()) << checks.error().full_message();
  EXPECT_EQ(names(*checks), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*checks)[0].scope_dir, "src");

  // Read on its own, the linked file is refused rather than followed.
  auto linked = Check::from_path(dir / "x.md");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "read check file: " + (dir / "x.md").string());

  // A checks folder reached through a link, or missing, holds nothing.
  fs::create_directories(root / "real");
  fs::create_symlink(root / ".agents", root / "real" / ".agents");
  EXPECT_TRUE(read_checks_dir(root, root / "real" / ".agents" / "checks", "real", false)->empty());
  EXPECT_TRUE(read_checks_dir(root, root / "none" / ".agents" / "checks", "none", false)->empty());
  // A changed path above the root names a scope that is never left for.
  EXPECT_TRUE(read_checks_dir(root / ".agents", root / ".agents" / ".." / ".agents" / "checks", "..", false)->empty());
  auto above = discover_with_globals(root / "real", {"../x.md"}, {});
  ASSERT_TRUE(above.has_value()) << above.error().full_message();
  EXPECT_TRUE(above->checks.empty());
  auto outside = read_checks_dir(root / "real", root / "checks", "", false);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "checks dir " + (root / "checks").string() + " is outside scan root");
}

class CheckDiscovery : public ::testing::Test {
 protected:
  fakes::TempDir tmp;
  fs::path repo = tmp / "repo";
  fs::path home = tmp / "home";
  fs::path nuvex_globals = home / ".config" / "nuvex" / "checks";
  fs::path agents_globals = home / ".config" / "agents" / "checks";
  std::vector<fs::path> globals{nuvex_globals, agents_globals};
  void SetUp() override { fs::create_directories(repo); }
};

TEST_F(CheckDiscovery, DeeperDefinitionsWinAndTheResultIsSortedAndUnique) {
  write_file(nuvex_globals / "style.md", check_file("description: global nuvex"));
  write_file(agents_globals / "style.md", check_file("description: global agents"));
  write_file(agents_globals / "other.md", check_file("name: zeta\ndescription: named apart from its file"));
  write_file(repo / ".agents" / "checks" / "style.md", check_file("description: repo"));
  write_file(repo / "src" / ".agents" / "checks" / "style.md", check_file("description: src"));
  write_file(repo / "a" / ".agents" / "checks" / "dup.md", check_file("description: a"));
  write_file(repo / "b" / ".agents" / "checks" / "dup.md", check_file("description: b"));
  write_file(repo / ".agents" / "checks" / "only.md", check_file("description: repo only"));

  auto review = discover_with_globals(repo, {"src/main.cc", "b/x", "a/y"}, globals);
  ASSERT_TRUE(review.has_value()) << review.error().full_message();
  EXPECT_EQ(names(review->checks), (std::vector<std::string>{"dup", "only", "style", "zeta"}));
  const auto& dup = review->checks[0];
  EXPECT_EQ(dup.description, "a");
  EXPECT_EQ(dup.scope_dir, "a");
  EXPECT_EQ(review->checks[2].description, "src");
  EXPECT_EQ(review->checks[2].path, fs::canonical(repo) / "src" / ".agents" / "checks" / "style.md");
  // A global check keeps the folder as configured.
  EXPECT_EQ(review->checks[3].path, agents_globals / "other.md");

  // Without the scope's changes the repository's own definition wins over the globals.
  auto root_only = discover_with_globals(repo, {}, globals);
  EXPECT_EQ(root_only->checks[1].description, "repo");
  // With the repository check gone, the first global folder wins.
  fs::remove(repo / ".agents" / "checks" / "style.md");
  EXPECT_EQ(discover_with_globals(repo, {}, globals)->checks[1].description, "global nuvex");
}

TEST_F(CheckDiscovery, BadGlobalFilesAreSkippedAndBadRepositoryFilesFail) {
  write_file(nuvex_globals / "broken.md", "no front matter");
  write_file(nuvex_globals / "good.md", check_file("description: g"));
  ::testing::internal::CaptureStderr();
  auto review = discover_with_globals(repo, {}, globals);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(review.has_value()) << review.error().full_message();
  EXPECT_EQ(names(review->checks), std::vector<std::string>{"good"});
  const fs::path broken = fs::canonical(nuvex_globals) / "broken.md";
  EXPECT_EQ(err, "nuvex review: skipping " + broken.string() + ": check " + broken.string() +
                     ": missing frontmatter (must start with ---)\n");

  // The same file in a scope of the repository fails discovery; so does a
  // repository check named apart from its file.
  write_file(repo / "src" / ".agents" / "checks" / "broken.md", "no front matter");
  auto scoped = discover_with_globals(repo, {"src/a.cc"}, globals);
  ASSERT_FALSE(scoped.has_value());
  EXPECT_EQ(scoped.error().message(), "check " + (fs::canonical(repo) / "src/.agents/checks/broken.md").string() +
                                          ": missing frontmatter (must start with ---)");
  fs::remove(repo / "src" / ".agents" / "checks" / "broken.md");
  write_file(repo / ".agents" / "checks" / "lint.md", check_file("name: style"));
  auto misnamed = discover_with_globals(repo, {}, globals);
  ASSERT_FALSE(misnamed.has_value());
  EXPECT_NE(misnamed.error().message().find("name 'style' must match filename 'lint'"), std::string::npos);

  auto missing_root = discover_with_globals(tmp / "gone", {}, globals);
  ASSERT_FALSE(missing_root.has_value());
  EXPECT_EQ(missing_root.error().message(), "canonicalize repo root " + (tmp / "gone").string());
}

TEST_F(CheckDiscovery, ReviewRulesBecomeChecks) {
  write_file(repo / ".agents" / "REVIEW.md", "\n  No globals.\n\n");
  write_file(repo / "src" / ".agents" / "REVIEW.md", "");
  write_file(tmp / "secret.md", "outside rules");
  fs::create_directories(repo / "lib" / ".agents");
  fs::create_symlink(tmp / "secret.md", repo / "lib" / ".agents" / "REVIEW.md");

  auto review = discover_with_globals(repo, {"src/a.cc", "lib/b.cc"}, {});
  ASSERT_TRUE(review.has_value()) << review.error().full_message();
  ASSERT_EQ(names(review->checks), (std::vector<std::string>{"repo-rules", "repo-rules:src"}));
  const auto& root_rules = review->checks[0];
  const fs::path root_path = repo / ".agents" / "REVIEW.md";
  EXPECT_EQ(root_rules.description, "Auto-derived from " + root_path.string());
  EXPECT_EQ(root_rules.instructions,
            "You are enforcing the project's `REVIEW.md` rules for the entire repository.\n\nThese rules were "
            "authored in `" + root_path.string() + "`. Apply them strictly to the diff.\n\n---\n\nNo globals.");
  EXPECT_EQ(root_rules.path, root_path);
  // A blank file still gives a check, its instructions the preamble alone.
  const auto& src_rules = review->checks[1];
  EXPECT_EQ(src_rules.scope_dir, "src");
  EXPECT_TRUE(src_rules.instructions.starts_with(
      "You are enforcing the project's `REVIEW.md` rules for files under `src/`.\n\n"));
  EXPECT_TRUE(src_rules.instructions.ends_with("strictly to the diff.\n\n---\n\n"));

  // A check file of the same name in the repository folder comes first at the same level.
  write_file(repo / ".agents" / "checks" / "repo-rules.md", check_file("description: file"));
  EXPECT_EQ(discover_with_globals(repo, {}, {})->checks[0].description, "file");
}

TEST_F(CheckDiscovery, GlobalFoldersFollowTheHomeVariables) {
  {
    nuvex::testing::ScopedEnv no_home("HOME", nullptr);
    nuvex::testing::ScopedEnv no_profile("USERPROFILE", nullptr);
    EXPECT_TRUE(global_checks_dirs().empty());
    EXPECT_TRUE(discover(repo, {})->checks.empty());
    nuvex::testing::ScopedEnv profile("USERPROFILE", home.c_str());
    EXPECT_EQ(global_checks_dirs(), globals);
  }
  nuvex::testing::ScopedEnv at_home("HOME", home.c_str());
  EXPECT_EQ(global_checks_dirs(), globals);
  // A global folder that is a link is followed.
  write_file(tmp / "elsewhere" / "linked.md", check_file("description: l"));
  fs::create_directories(nuvex_globals.parent_path());
  fs::create_symlink(tmp / "elsewhere", nuvex_globals);
  auto review = discover(repo, {});
  ASSERT_TRUE(review.has_value());
  EXPECT_EQ(names(review->checks), std::vector<std::string>{"linked"});
  EXPECT_EQ(review->checks[0].path, nuvex_globals / "linked.md");
}

}  // namespace
}  // namespace nuvex::checks
