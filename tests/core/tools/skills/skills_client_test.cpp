// The skills extension: its tool declaration, the skills list of the
// instructions, and load_skill's answers for skills, supporting files,
// suggestions and refusals.

#include "core/tools/skills/skills_client.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::tools::skills {
namespace {

namespace fs = std::filesystem;

void write_skill(const fs::path& folder, std::string_view name, std::string_view body = "Body") {
  fakes::write_file(folder / "SKILL.md", "---\nname: " + std::string(name) + "\ndescription: about " +
                                             std::string(name) + "\n---\n" + std::string(body) + "\n");
}

struct Answer {
  std::string text;
  bool error;
};

class SkillsClientTest : public fakes::SettingsRootTest {
 protected:
  Answer call(base::Json arguments, std::string tool = "load_skill") {
    ToolCallContext context;
    context.session_id = "s";
    context.working_dir = project;
    auto result = client.call_tool(context, tool, std::move(arguments), base::CancellationToken());
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(result->content.size(), 1u);
    return {std::get<mcp::TextContent>(result->content.at(0)).text, result->is_error.value_or(true)};
  }
  Answer load(std::string name) { return call(base::Json{{"name", std::move(name)}}); }

  SkillsClient client;
  fakes::TempDir dir{"nuvex-skills-client"};
  fs::path project = fs::canonical(dir.path());
  fs::path skills = project / ".agents/skills";
};

TEST_F(SkillsClientTest, DeclaresOneToolAndNoCapabilities) {
  const auto tools = client.list_tools("s", std::nullopt, base::CancellationToken()).value();
  ASSERT_EQ(tools.tools.size(), 1u);
  const auto& tool = tools.tools[0];
  EXPECT_EQ(tool.name, "load_skill");
  EXPECT_EQ(tool.description->size(), 455u);
  EXPECT_EQ(tool.input_schema.dump(),
            R"({"type":"object","required":["name"],"properties":{"name":{"type":"string","description":"Name of the )"
            R"(skill to load. Use \"skill-name/path\" to load a supporting file."},"args":{"type":"string",)"
            R"("description":"Optional arguments to provide when loading the skill."}}})");
  const auto info = client.get_info().value();
  EXPECT_EQ(info.capabilities, base::Json::object());
  EXPECT_EQ((*info.server_info)["name"], "skills");
  EXPECT_EQ((*info.server_info)["title"], "Skills");
}

TEST_F(SkillsClientTest, InstructionsListTheSkillsSortedByName) {
  write_skill(skills / "z", "zeta");
  write_skill(skills / "a", "alpha");
  const std::string text = client.get_instructions("s", project.string()).value();
  const std::string heading =
      "\n\nYou have these skills at your disposal, when it is clear they can help you solve a problem or you are "
      "asked to use them:";
  ASSERT_TRUE(text.starts_with(heading)) << text;
  std::vector<std::string> listed;
  for (std::size_t at = text.find("\n\u2022 "); at != std::string::npos; at = text.find("\n\u2022 ", at + 1)) {
    const std::size_t start = at + std::string_view("\n\u2022 ").size();
    listed.push_back(text.substr(start, text.find(" - ", start) - start));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"alpha", "nuvex-doc-guide", "web-search", "zeta"}));
  EXPECT_TRUE(text.ends_with("\n\u2022 zeta - about zeta")) << text;
}

TEST_F(SkillsClientTest, LoadsASkillWithOrWithoutArguments) {
  write_skill(skills / "greet", "greet", "Say hello to $1.");
  const auto plain = load("greet");
  EXPECT_FALSE(plain.error);
  EXPECT_EQ(plain.text, "# Loaded Skill: greet (skill)\n\nabout greet\n\n## Content\n\nSay hello to $1.\n");
  const auto with_args = call({{"name", "greet"}, {"args", "Ada"}});
  EXPECT_NE(with_args.text.find("Say hello to Ada."), std::string::npos) << with_args.text;
  // `args` that is not a string is ignored.
  EXPECT_EQ(call({{"name", "greet"}, {"args", 3}}).text, plain.text);
  const auto unmatched = call({{"name", "greet"}, {"args", "\"Ada"}});
  EXPECT_TRUE(unmatched.error);
  EXPECT_EQ(unmatched.text, "Failed to parse skill arguments: Unmatched quote in command");
}

TEST_F(SkillsClientTest, LoadsSupportingFilesAndRefusesWhatItCannotLoad) {
  const fs::path skill = skills / "my-skill";
  write_skill(skill, "my-skill");
  fakes::write_file(skill / "scripts/run.sh", "echo run\n");
  fakes::write_file(project / "secret.txt", "secret");
  fs::create_symlink(project / "secret.txt", skill / "link.txt");
  ASSERT_EQ(mkfifo((skill / "pipe").c_str(), 0600), 0);
  write_skill(skills / "bare", "bare");

  const auto loaded = load("my-skill/scripts\\run.sh");
  EXPECT_FALSE(loaded.error) << loaded.text;
  EXPECT_EQ(loaded.text, "# Loaded: my-skill/scripts\\run.sh\n\necho run\n\n\n---\nFile loaded into context.");

  struct Case {
    std::string name;
    std::string text;
  };
  const Case refused[] = {
      {"my-skill/", "File 'my-skill/' not found. Available: scripts/run.sh"},
      {"my-skill/../secret.txt", "File 'my-skill/../secret.txt' not found. Available: scripts/run.sh"},
      {"my-skill/" + (project / "secret.txt").string(),
       "File 'my-skill/" + (project / "secret.txt").string() + "' not found. Available: scripts/run.sh"},
      {"my-skill/link.txt", "File 'my-skill/link.txt' not found. Available: scripts/run.sh"},
      {"my-skill/pipe", "File 'my-skill/pipe' not found. Available: scripts/run.sh"},
      {"bare/x", "Skill 'bare' has no supporting files."},
      {"web-search/x",
       "Failed to resolve 'web-search': " + std::make_error_code(std::errc::no_such_file_or_directory).message()},
  };
  for (const auto& c : refused) {
    const auto answer = load(c.name);
    EXPECT_TRUE(answer.error) << c.name;
    EXPECT_EQ(answer.text, c.text) << c.name;
  }
}

TEST_F(SkillsClientTest, SuggestsSimilarNamesOrSaysNotFound) {
  // In two search folders, so that discovery order is known.
  write_skill(skills / "pdf", "pdf");
  write_skill(project / ".claude/skills/pdf-tools", "pdf-tools");
  struct Case {
    base::Json arguments;
    std::string text;
  };
  const Case cases[] = {
      {{{"name", "PDF"}}, "Skill 'PDF' not found. Did you mean: pdf, pdf-tools?"},
      {{{"name", "nothing-like-it"}}, "Skill 'nothing-like-it' not found."},
      {{{"name", ""}}, "Missing required parameter: name"},
      {{{"name", 3}}, "Missing required parameter: name"},
      {base::Json::object(), "Missing required parameter: name"},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.arguments);
    EXPECT_TRUE(answer.error);
    EXPECT_EQ(answer.text, c.text) << c.arguments.dump();
  }
  EXPECT_EQ(call({{"name", "pdf"}}, "other").text, "Unknown tool: other");
}

}  // namespace
}  // namespace nuvex::tools::skills
