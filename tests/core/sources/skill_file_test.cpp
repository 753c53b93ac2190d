// SKILL.md texts as skill records, written skills and skill names.

#include "core/sources/skill_file.hpp"

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"

namespace nuvex::sources {
namespace {

using protocol_types::SourceEntry;

TEST(SkillFile, ReadsTheRecordOrSkipsTheText) {
  auto only_name = parse_skill_content("---\nname: 'Pdf Tools: x'\n---\nUse it.\n", "/s/pdf", true, false);
  ASSERT_TRUE(only_name.has_value());
  EXPECT_EQ(only_name->type, protocol_types::SourceType::Skill);
  // Discovery takes names the source operations would refuse.
  EXPECT_EQ(only_name->name, "Pdf Tools: x");
  EXPECT_EQ(only_name->description, "");
  EXPECT_EQ(only_name->content, "Use it.");
  EXPECT_EQ(only_name->path, "/s/pdf");
  EXPECT_TRUE(only_name->global);
  EXPECT_FALSE(only_name->writable);
  EXPECT_TRUE(only_name->properties.empty());

  auto with_metadata = parse_skill_content(
      "---\nname: a\ndescription: d\nmetadata:\n  argument-hint: <file>\n  arguments: [file, 2, '', pages]\n---\nx",
      "/s/a", false, true);
  ASSERT_TRUE(with_metadata.has_value());
  EXPECT_EQ(skill_argument_names(*with_metadata), (std::vector<std::string>{"file", "pages"}));
  EXPECT_EQ(skill_argument_hint(*with_metadata), "<file>");

  // No name, a name with "/", a key twice, no closing marker, no front matter.
  for (std::string_view text : {"---\ndescription: no name\n---\nx", "---\nname: a/b\n---\nx",
                                "---\nname: a\nname: b\n---\nx", "---\nname: a\nno closing marker", "no front matter"})
    EXPECT_FALSE(parse_skill_content(text, "/s", false, false).has_value()) << text;
}

TEST(SkillFile, ArgumentMetadataOfTheWrongKindCountsAsAbsent) {
  SourceEntry skill;
  skill.properties = {{"arguments", "file"}, {"argument-hint", ""}};
  EXPECT_TRUE(skill_argument_names(skill).empty());
  EXPECT_FALSE(skill_argument_hint(skill).has_value());
}

TEST(SkillFile, BuildsASkillFileThatReadsBack) {
  EXPECT_EQ(build_skill_md("a", "it's", "", {}), "---\nname: a\ndescription: it's\n---\n");
  EXPECT_EQ(build_skill_md("a", "d", "Body", {{"arguments", base::Json::array({"x"})}}),
            "---\nname: a\ndescription: d\nmetadata:\n  arguments:\n    - x\n---\n\nBody\n");
  // A valid name that YAML would read as a number stays a name.
  auto numeric = build_skill_md("2024", "d", "", {});
  ASSERT_TRUE(numeric);
  auto numeric_back = parse_skill_content(*numeric, "/s", false, false);
  ASSERT_TRUE(numeric_back.has_value()) << *numeric;
  EXPECT_EQ(numeric_back->name, "2024");

  // Line breaks and empty lines come back as they were given.
  const struct {
    std::string description;
    std::map<std::string, base::Json> metadata;
  } cases[] = {
      {"line one\nline two", {}},
      {"'quoted' and \"double\": # not a comment", {}},
      {"d", {{"notes", "first\n\n\nafter two empty lines"}, {"z", 1}}},
      {"first\n\nthird", {{"argument-hint", "<file>"}, {"arguments", base::Json::array({"file", "pages"})}}},
      {"", {{"nested", base::Json{{"text", "a\n\nb"}, {"list", base::Json::array({1, "two"})}}}}},
  };
  for (const auto& c : cases) {
    auto text = build_skill_md("a-skill", c.description, "Body\n\n---\nmore", c.metadata);
    ASSERT_TRUE(text) << c.description;
    auto back = parse_skill_content(*text, "/s", false, false);
    ASSERT_TRUE(back.has_value()) << *text;
    EXPECT_EQ(back->name, "a-skill");
    EXPECT_EQ(back->description, c.description) << *text;
    EXPECT_EQ(back->properties, c.metadata) << *text;
    EXPECT_EQ(back->content, "Body\n\n---\nmore");
  }

  EXPECT_EQ(parse_skill_frontmatter("---\ndescription: d\n---\nbody").description, "d");
  const auto plain = parse_skill_frontmatter("# Title\n---\ndescription: d\n---\n");
  EXPECT_EQ(plain.description, "");
  EXPECT_EQ(plain.body, "# Title\n---\ndescription: d\n---\n");
}

// The reader cuts the file at every "---" and trims the front matter, so the
// writer escapes a third hyphen and quotes a last text that ends in white
// space: each of these once had to be refused.
TEST(SkillFile, WritesMarkersAndTrailingWhiteSpaceSoThatTheyReadBack) {
  const struct {
    std::string name;
    std::string description;
    std::map<std::string, base::Json> metadata;
  } cases[] = {
      {"a---b", "d", {}},
      {"a", "before\n---\nafter", {}},
      {"a", "d", {{"k", "x---y"}}},
      {"a", "d", {{"k---", 1}}},
      {"a", "two\nlines\n", {}},
      {"a", "ends in a wide space\u3000", {}},
      {"a", "d", {{"k", "two\nlines \n\n"}}},
      {"a", "d", {{"k", base::Json::array({"x", "shell\n"})}}},
  };
  for (const auto& c : cases) {
    auto text = build_skill_md(c.name, c.description, "Body", c.metadata);
    ASSERT_TRUE(text) << c.description << ": " << text.error().message;
    auto back = parse_skill_content(*text, "/s", false, false);
    ASSERT_TRUE(back.has_value()) << *text;
    EXPECT_EQ(back->name, c.name) << *text;
    EXPECT_EQ(back->description, c.description) << *text;
    EXPECT_EQ(back->properties, c.metadata) << *text;
    EXPECT_EQ(back->content, "Body") << *text;
  }
}

TEST(SkillFile, ValidatesNamesInOrder) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"", "Skill name must not be empty"},
      {std::string(65, 'A'),
       "Invalid skill name \"" + std::string(65, 'A') + "\". Names must be at most 64 characters."},
      {"Pdf", "Invalid skill name \"Pdf\". Names may only contain lowercase letters, digits, and hyphens."},
      {"-pdf", "Invalid skill name \"-pdf\". Names must not start or end with a hyphen."},
      {std::string(64, 'a'), ""},
      {"pdf-2", ""},
  };
  for (const auto& c : cases) {
    auto result = validate_skill_name(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, SourceErrorKind::Invalid);
    EXPECT_EQ(result.error().message, c.error);
  }
}

TEST(SkillFile, InfersTheNameFromTheFileOrTheFolder) {
  fakes::TempDir dir("nuvex-skill-name");
  fakes::write_file(dir.path() / "named" / "SKILL.md", "---\nname: real\n---\n");
  std::filesystem::create_directories(dir.path() / "bare");
  fakes::write_file(dir.path() / "broken" / "SKILL.md", "---\nname: [\n---\n");
  EXPECT_EQ(infer_skill_name(dir.path() / "named"), "real");
  EXPECT_EQ(infer_skill_name(dir.path() / "bare"), "bare");
  EXPECT_EQ(infer_skill_name(dir.path() / "broken"), "broken");
}

}  // namespace
}  // namespace nuvex::sources
