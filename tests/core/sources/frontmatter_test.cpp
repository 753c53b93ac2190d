// The front-matter splitter and the agent and project readers built on it.

#include "core/sources/frontmatter.hpp"

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"

namespace nuvex::sources {
namespace {

std::string body_of(std::string_view text) {
  auto parsed = parse_frontmatter(text);
  auto* found = std::get_if<Frontmatter>(&parsed);
  return found ? found->body : "<none>";
}

TEST(Frontmatter, SplitsAtTheFirstTwoMarkersAndKeepsTheRestOfTheBody) {
  struct Case {
    std::string text;
    std::string body;
  };
  const Case cases[] = {
      {"---\nname: a\n---\n\nBody\n", "Body"},
      // A rule in the body is joined back.
      {"---\nname: a\n---\nOne\n---\nTwo\n", "One\n---\nTwo"},
      // Text before the first marker is ignored; markers need no line breaks.
      {"Title ---name: a---body", "body"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_of(c.text), c.body) << c.text;

  EXPECT_TRUE(std::holds_alternative<NoFrontmatter>(parse_frontmatter("just text")));
  EXPECT_TRUE(std::holds_alternative<NoFrontmatter>(parse_frontmatter("---\nname: a\nno end")));
  // Empty YAML between the markers, or YAML that does not read, is an error.
  EXPECT_TRUE(std::holds_alternative<FrontmatterError>(parse_frontmatter("---\n---\nbody")));
  EXPECT_TRUE(std::holds_alternative<FrontmatterError>(parse_frontmatter("---\nname: [unclosed\n---\nbody")));
  // Four hyphens are a marker and a hyphen, which the YAML then starts with.
  EXPECT_TRUE(std::holds_alternative<FrontmatterError>(parse_frontmatter("----\nname: a\n---\nx")));
  // Three hyphens inside a value end the YAML there.
  auto cut = parse_frontmatter("---\ndescription: a---b\nname: x\n---\nbody");
  ASSERT_TRUE(std::holds_alternative<Frontmatter>(cut));
  EXPECT_EQ(std::get<Frontmatter>(cut).yaml["description"], "a");
}

TEST(Frontmatter, AgentFilesNeedFrontMatterProjectFilesNever) {
  auto agent = parse_agent_frontmatter("---\nname: n\ndescription: d\nmodel: m\ntools: [a]\n---\nDo it");
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(agent->frontmatter.name, "n");
  EXPECT_EQ(agent->frontmatter.description, "d");
  EXPECT_EQ(agent->frontmatter.properties.size(), 2u);
  EXPECT_EQ(agent->frontmatter.properties.at("tools"), base::Json::array({"a"}));
  EXPECT_EQ(agent->body, "Do it");

  auto missing = parse_agent_frontmatter("--- only one");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, SourceErrorKind::Invalid);
  EXPECT_EQ(missing.error().message, "Agent file is missing frontmatter");
  auto bad = parse_agent_frontmatter("---\nname: n\nname: m\n---\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("Invalid agent frontmatter: ")) << bad.error().message;

  // A project with a title before its front matter, or an empty front
  // matter, is all body.
  for (std::string_view text : {"# Title\n---\nname: p\n---\nbody", "---\n---\nbody"}) {
    auto project = parse_project_frontmatter(text);
    EXPECT_EQ(project.frontmatter.name, "");
    EXPECT_EQ(project.body, text);
  }
  EXPECT_EQ(parse_project_frontmatter("  ---\nname: p\n---\nbody").frontmatter.name, "p");
}

TEST(Frontmatter, WrittenFilesReadBack) {
  EXPECT_EQ(build_source_markdown("a", "b", "", {}).value(), "---\nname: a\ndescription: b\n---\n");
  EXPECT_EQ(build_source_markdown("a", "b", "Hi", {}).value(), "---\nname: a\ndescription: b\n---\n\nHi\n");
  // A property named like a field does not appear twice.
  const std::map<std::string, base::Json> properties = {{"name", "other"}, {"model", "m"}, {"n", 3}};
  const auto text = build_source_markdown("agent", "it's: odd", "  Body  ", properties).value();
  auto back = parse_agent_frontmatter(text);
  ASSERT_TRUE(back.has_value()) << text;
  EXPECT_EQ(back->frontmatter.name, "agent");
  EXPECT_EQ(back->frontmatter.description, "it's: odd");
  EXPECT_EQ(back->frontmatter.properties, (std::map<std::string, base::Json>{{"model", "m"}, {"n", 3}}));
  EXPECT_EQ(back->body, "Body");
}

// The editor writes an agent from what it read, properties in an order of
// their own: a text that ended in a line break or white space before some
// other key may come last in the file, where the reader trims it, and a
// text holding "---" would end the front matter early.
TEST(Frontmatter, AnAgentFileWrittenFromWhatWasReadReadsBackTheSame) {
  const char* files[] = {
      "---\nname: a\ndescription: d\ntools: |\n  shell\nmodel: m\n---\nBody",
      "---\ndescription: |\n  two\n  lines\nname: a\n---\nBody",
      "---\nname: a\ndescription: d\nzz: |+\n  keep\n\n\nmodel: m\n---\n",
      "---\nname: a\ndescription: d\ntools:\n  - |\n    shell\nb: 1\n---\n",
      "---\nname: a\ndescription: d\nz: \"wide\u3000\"\nb: 1\n---\n",
      "---\nname: \"a-\\x2D-b\"\ndescription: \"\\x2D\\x2D\\x2D\\x2D\"\n\"k\\x2D--\": \"x\\x2D--\"\n---\nBody\n---\nmore",
  };
  for (const char* file : files) {
    auto read = parse_agent_frontmatter(file);
    ASSERT_TRUE(read.has_value()) << file;
    const auto& f = read->frontmatter;
    const auto text = build_source_markdown(f.name, f.description, read->body, f.properties).value();
    auto back = parse_agent_frontmatter(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->frontmatter.name, f.name) << text;
    EXPECT_EQ(back->frontmatter.description, f.description) << text;
    EXPECT_EQ(back->frontmatter.properties, f.properties) << text;
    EXPECT_EQ(back->body, read->body) << text;
  }
  // The escapes do spell markers.
  EXPECT_EQ(parse_agent_frontmatter(files[5])->frontmatter.name, "a---b");
}

TEST(Frontmatter, ReadSourcePathRefusesALinkedFileAndTakesARelativeFolder) {
  fakes::TempDir dir("nuvex-source");
  fakes::write_file(dir.path() / "a.md", "text");
  std::filesystem::create_symlink(dir.path() / "a.md", dir.path() / "link.md");
  EXPECT_EQ(read_source_path(dir.path() / "a.md").value(), "text");
  EXPECT_FALSE(read_source_path(dir.path() / "link.md").has_value());
  EXPECT_FALSE(read_source_path(dir.path() / "missing" / "a.md").has_value());
}

}  // namespace
}  // namespace nuvex::sources
