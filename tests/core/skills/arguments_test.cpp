// Argument placeholders in a skill body and the loaded-skill text.

#include "core/skills/arguments.hpp"

#include <gtest/gtest.h>

#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::skills {
namespace {

using nuvex::testing::ScopedEnv;
using protocol_types::SourceEntry;
using protocol_types::SourceType;

std::string applied(std::string_view content, std::string_view args, std::vector<std::string> names = {}) {
  auto out = apply_skill_arguments(content, args, names);
  return out ? *out : "error: " + out.error().message();
}

TEST(SkillArguments, ReplacesEachPlaceholderForm) {
  const std::string args = R"(one "two three")";
  struct Case {
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {"[$ARGUMENTS[1]] [$2]", "[two three] [two three]"},
      {"all: $ARGUMENTS", "all: " + args},
      {"[$3][$0][$ARGUMENTS[5]][$ARGUMENTS[99999999999999999999999]]", "[][][][]"},
      // The bare form followed by text, and an undeclared name left alone.
      {"$ARGUMENTS[x] $ARGUMENTSX", args + "[x] $ARGUMENTSX"},
  };
  for (const auto& c : cases) EXPECT_EQ(applied(c.content, args), c.expected) << c.content;

  EXPECT_EQ(applied("$file|$pages|$HOME", "x", {"file", "pages"}), "x||$HOME");
  // A dollar sign inside an argument is not expanded again.
  EXPECT_EQ(applied("$1 $2", "$2 b"), "$2 b");
}

TEST(SkillArguments, WithoutPlaceholdersTheArgumentsAreAppended) {
  EXPECT_EQ(applied("Do it.", "a b"), "Do it.\n\nARGUMENTS: a b");
  EXPECT_EQ(applied("Do it.", ""), "Do it.\n\nARGUMENTS: ");
  // Undeclared names do not count as placeholders.
  EXPECT_EQ(applied("Use $HOME.", "x"), "Use $HOME.\n\nARGUMENTS: x");
  // An unclosed quote is only an error when there is something to fill.
  EXPECT_EQ(applied("Do it.", "\"open"), "Do it.\n\nARGUMENTS: \"open");
  EXPECT_EQ(applied("$1", "\"open"), "error: Unmatched quote in command");
}

class LoadedSkill : public fakes::SettingsRootTest {};

TEST_F(LoadedSkill, HeadsTheBodyAndListsTheSupportingFilesInsideTheFolder) {
  SourceEntry skill;
  skill.name = "my-skill";
  skill.description = "Does things";
  skill.content = "Run $1.";
  skill.path = "/skills/my-skill";
  EXPECT_EQ(loaded_skill_context_with_args(skill, std::nullopt).value(),
            "# Loaded Skill: my-skill (skill)\n\nDoes things\n\n## Content\n\nRun $1.\n");

  skill.supporting_files = {"/skills/my-skill/a.sh", "/skills/other/x.md", "/skills/my-skill/sub/b.md"};
  EXPECT_EQ(loaded_skill_context_with_args(skill, "go").value(),
            "# Loaded Skill: my-skill (skill)\n\nDoes things\n\n## Content\n\nRun go.\n"
            "\n## Supporting Files\n\nSkill directory: /skills/my-skill\n\n"
            "Relative paths in this skill resolve from the skill directory. The shell tool runs in the session working "
            "directory, so use the resolved path below or `cd` into the skill directory before running supporting "
            "scripts.\n\n"
            "- a.sh \u2192 /skills/my-skill/a.sh (load_skill(name: \"my-skill/a.sh\"))\n"
            "- sub/b.md \u2192 /skills/my-skill/sub/b.md (load_skill(name: \"my-skill/sub/b.md\"))");
  EXPECT_EQ(loaded_skill_context_with_args(skill, "\"x").error().message(), "Unmatched quote in command");
}

TEST_F(LoadedSkill, OnlyTheBuiltInDocGuideGetsTheDocumentationRoot) {
  SourceEntry guide;
  guide.type = SourceType::BuiltinSkill;
  guide.name = "nuvex-doc-guide";
  guide.content = "Read {{NUVEX_DOCS_ROOT}}/map and {{NUVEX_DOCS_ROOT}}.";
  {
    ScopedEnv unset("NUVEX_DOCS_ROOT", nullptr);
    EXPECT_NE(loaded_skill_context_with_args(guide, std::nullopt)
                  ->find("Read " + default_docs_root() + "/map and " + default_docs_root() + "."),
              std::string::npos);
  }
  ScopedEnv set("NUVEX_DOCS_ROOT", "  /docs  ");
  const auto text = loaded_skill_context_with_args(guide, std::nullopt).value();
  EXPECT_TRUE(text.starts_with("# Loaded Skill: nuvex-doc-guide (builtin skill)")) << text;
  EXPECT_NE(text.find("Read /docs/map and /docs."), std::string::npos) << text;

  SourceEntry user = guide;
  user.type = SourceType::Skill;
  EXPECT_NE(loaded_skill_context_with_args(user, std::nullopt)->find("{{NUVEX_DOCS_ROOT}}/map"), std::string::npos);
}

// Without a setting the guide reads the documentation of the program that
// runs: installed beside it under <prefix>/share/doc/nuvex, or for a program
// in the build tree (this test's own) the source tree.
TEST(DocsRoot, TheCopyInstalledBesideTheProgramElseTheSourceTreeOfTheBuild) {
  namespace fs = std::filesystem;
  const fs::path source = fs::path(NUVEX_FIXTURES_DIR).parent_path().parent_path();
  EXPECT_EQ(fs::path(default_docs_root()), source);
  ASSERT_TRUE(fs::is_regular_file(source / "README.md"));
  EXPECT_TRUE(fs::is_directory(source / "docs"));

  // Outside the build tree the installed folder is the answer, there or not.
  fakes::TempDir prefix("nuvex-prefix");
  EXPECT_EQ(docs_root_beside(prefix.path() / "bin" / "nuvex"), prefix.path() / "share" / "doc" / "nuvex");
}

}  // namespace
}  // namespace nuvex::skills
