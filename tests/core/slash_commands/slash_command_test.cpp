#include "core/slash_commands/slash_command.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/slash_commands/recipe_slash_command.hpp"
#include "core/slash_commands/skill_slash_command.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::slash_commands {
namespace {

using skills::InstalledSkill;

std::vector<std::string> names(const std::vector<SlashCommandEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.name);
  return out;
}

// The skills every lookup finds while the fixture lives, and what loading
// one was asked with.
class ScriptedSkills : public fakes::SettingsRootTest {
 protected:
  ScriptedSkills() {
    skills::set_installed_skills_source(
        {[this](const std::filesystem::path& dir) {
           listed_for.push_back(dir);
           return installed;
         },
         [this](const InstalledSkill& skill, const std::optional<std::string>& args) -> base::Result<std::string> {
           loads.emplace_back(skill.name, args);
           if (skill.name == "broken") return base::fail("the arguments do not fit");
           return "# Loaded Skill: " + skill.name + (args ? " with " + *args : "");
         }});
  }
  ~ScriptedSkills() override { skills::set_installed_skills_source({}); }

  std::vector<InstalledSkill> installed;
  std::vector<std::filesystem::path> listed_for;
  std::vector<std::pair<std::string, std::optional<std::string>>> loads;
};

TEST(SlashCommandListing, BuiltInsComeInTableOrderWithoutPathOrHint) {
  const auto builtin = slash_command::list_builtin_commands();
  EXPECT_EQ(names(builtin), (std::vector<std::string>{"prompts", "prompt", "compact", "clear", "skills", "doctor",
                                                      "goal", "grind", "status"}));
  EXPECT_EQ(builtin[4], (SlashCommandEntry{"skills", "List installed skills and other available sources", std::nullopt,
                                           std::nullopt, SlashCommandType::Builtin}));
  EXPECT_EQ(to_string(SlashCommandType::Recipe), "Recipe");
}

TEST(SlashCommandListing, EarlierKindsKeepTheirNamesAndOnlyTheFirstRecipeOfANameIsListed) {
  auto recipe = [](std::string name, std::string path) {
    return SlashCommandEntry{std::move(name), "r", std::move(path), std::nullopt, SlashCommandType::Recipe};
  };
  auto skill = [](std::string name, std::string description) {
    return SlashCommandEntry{std::move(name), std::move(description), std::nullopt, std::nullopt,
                             SlashCommandType::Skill};
  };
  const auto merged = slash_command::merge_command_sources(
      slash_command::list_builtin_commands(),
      {recipe("status", "/r/status.yaml"), recipe("daily", "/r/first.yaml"), recipe("daily", "/r/second.yaml")},
      {skill("compact", "c"), skill("daily", "d"), skill("review", "one"), skill("review", "two")});
  ASSERT_EQ(merged.size(), 12u);
  EXPECT_EQ(merged[8].command_type, SlashCommandType::Builtin);
  EXPECT_EQ(merged[9], recipe("daily", "/r/first.yaml"));
  EXPECT_EQ(merged[10], skill("review", "one"));
  EXPECT_EQ(merged[11], skill("review", "two"));
}

TEST(SlashCommandListing, SkillEntriesAreNormalisedAndCarryTheirArgumentHint) {
  const std::vector<InstalledSkill> sources = {
      {"/Review-Code", "reviews", "", {}, false, false, "<file>", {}},
      {"//", "no name", "", {}, false, false, std::nullopt, {}},
      {"plain", "p", "", {}, true, false, "", {}},
  };
  EXPECT_EQ(slash_command::commands_from_sources(sources),
            (std::vector<SlashCommandEntry>{
                {"review-code", "reviews", std::nullopt, "<file>", SlashCommandType::Skill},
                {"plain", "p", std::nullopt, std::nullopt, SlashCommandType::Skill},
            }));
}

TEST_F(ScriptedSkills, TheListOffersSkillsFoundForTheWorkingDirectory) {
  installed = {{"Compact", "hidden by the built-in", "", {}, false, false, std::nullopt, {}},
               {"notes", "take notes", "", {}, false, false, std::nullopt, {}}};
  const auto listed = slash_command::list_acp_commands(std::filesystem::path("/work/project"));
  EXPECT_EQ(names(listed).back(), "notes");
  EXPECT_EQ(listed.size(), 10u);
  EXPECT_EQ(listed_for, (std::vector<std::filesystem::path>{"/work/project"}));
}

TEST_F(ScriptedSkills, ASkillCommandMatchesItsNameIgnoringAsciiCaseOnly) {
  installed = {{"review-code", "reviews", "", {}, false, false, std::nullopt, {}}};
  EXPECT_EQ(skill_slash_command::resolve_command("Review-Code", "src/a.cpp", std::nullopt),
            "# Loaded Skill: review-code with src/a.cpp");
  EXPECT_EQ(skill_slash_command::resolve_command("review_code", "", std::nullopt), std::nullopt);
  // No arguments at all for an empty text.
  EXPECT_EQ(skill_slash_command::resolve_command("review-code", "", std::nullopt), "# Loaded Skill: review-code");
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[1].second, std::nullopt);
}

TEST_F(ScriptedSkills, ASkillThatCannotLoadAnswersItsErrorText) {
  installed = {{"broken", "b", "", {}, false, false, std::nullopt, {}}};
  const auto resolved = skill_slash_command::resolve_command("Broken", "x", std::nullopt);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), "Skill /Broken: the arguments do not fit");
}

TEST_F(ScriptedSkills, TheSkillsListingNamesEachSkillAndMarksBuiltIns) {
  EXPECT_EQ(skill_slash_command::format_installed_skills(std::nullopt),
            "No skills installed.\n\n"
            "Skills are loaded from SKILL.md files in:\n"
            "  - ~/.agents/skills/ (global)\n"
            "  - ~/.agents/plugins/*/skills/ (installed plugins)\n"
            "  - .agents/skills/ (in current project)\n");
  installed = {{"docs", "read the docs", "", {}, true, true, std::nullopt, {}},
               {"notes", "take notes", "", {}, false, false, std::nullopt, {}}};
  EXPECT_EQ(skill_slash_command::format_installed_skills(std::filesystem::path("/p")),
            "**Installed skills (2):**\n\n"
            "- **docs** *(builtin)*: read the docs\n"
            "- **notes**: take notes\n");
}

class RecipeEntries : public ScriptedSkills {
 protected:
  std::string write(const std::string& file, const std::string& text) {
    const auto path = dir_.path() / file;
    std::ofstream(path) << text;
    return path.native();
  }
  fakes::TempDir dir_{"slash-listing"};
};

TEST_F(RecipeEntries, ARecipeCommandShowsItsDescriptionAsWrittenAndAHintOfItsParameters) {
  const std::string standup = write("standup.yaml", R"(title: Stand-up
description: A stand-up about {{ topic }}
prompt: Plan {{ topic }} for {{ audience }} in a {{ tone }} tone.
parameters:
  - key: tone
    input_type: string
    requirement: optional
    default: plain
    description: how it sounds
  - key: topic
    input_type: string
    requirement: required
    description: what it is about
  - key: audience
    input_type: string
    requirement: user_prompt
    description: who listens
)");
  const std::string bare = write("bare.yaml", "title: Bare\ndescription: No parameters\nprompt: Go.\n");
  const std::string broken = write("broken.yaml", "title: [unclosed\n");
  const std::vector<SlashCommandMapping> mappings = {{"/StandUp", standup},
                                                     {"", bare},
                                                     {"bare", bare},
                                                     {"gone", (dir_.path() / "gone.yaml").native()},
                                                     {"broken", broken}};
  EXPECT_EQ(slash_command::commands_from_mappings(mappings),
            (std::vector<SlashCommandEntry>{
                {"standup", "A stand-up about {{ topic }}", standup, "<topic> <audience> [--tone <tone>]",
                 SlashCommandType::Recipe},
                {"bare", "No parameters", bare, std::nullopt, SlashCommandType::Recipe},
            }));
}

TEST_F(RecipeEntries, TheFullListTakesTheStoredBindingsBuiltInNamesWinning) {
  const std::string bare = write("bare.yaml", "title: Bare\ndescription: No parameters\nprompt: Go.\n");
  const std::string other = write("other.yaml", "title: Other\ndescription: Another\nprompt: Go.\n");
  ASSERT_TRUE(recipe_slash_command::save_slash_commands({{"status", bare}, {"daily", other}, {"daily", bare}}));
  installed = {{"daily", "a skill", "", {}, false, false, std::nullopt, {}}};
  const auto listed = slash_command::list_acp_commands(std::nullopt);
  ASSERT_EQ(listed.size(), 10u);
  EXPECT_EQ(listed[8].name, "status");
  EXPECT_EQ(listed[8].command_type, SlashCommandType::Builtin);
  EXPECT_EQ(listed[9], (SlashCommandEntry{"daily", "Another", other, std::nullopt, SlashCommandType::Recipe}));
}

}  // namespace
}  // namespace nuvex::slash_commands
