#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands_fixture.hpp"
#include "core/agents/final_output_tool.hpp"
#include "core/skills/installed_skills.hpp"
#include "core/turn/execute_commands.hpp"
#include "fakes/scoped_env.hpp"

namespace nuvex::turn {
namespace {

using conversation::Message;
using testing_support::CommandTest;

class Commands : public CommandTest {};

TEST_F(Commands, TextsThatNameNoCommandGiveNothing) {
  for (const char* text : {"hello", "please compact this conversation", "/", "/summarize this", "/goal\tship it",
                           "/Status", "/unknown x"}) {
    auto outcome = run(text);
    ASSERT_TRUE(outcome) << text << ": " << outcome.error().full_message();
    EXPECT_FALSE(*outcome) << text;
  }
  EXPECT_TRUE(stored_messages().empty());
}

TEST_F(Commands, GoalAndGrindAreSeparateValuesOfTheAgent) {
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"/goal", "No goal set. Use `/goal <description>` to set one."},
      {"/goal ship  it", "Goal set. The agent will verify this goal is met before finishing:\n\n> ship  it"},
      {"/goal", "Current goal: ship  it"},
      {"/grind", "No grind goal set. Use `/grind <description>` to set one."},
      {"/grind fix tests", "Grind goal set. The agent will keep working until max_turns is reached:\n\n> fix tests"},
      {"/goal OFF", "Goal set. The agent will verify this goal is met before finishing:\n\n> OFF"},
      {"/goal off", "Goal cleared. The agent will finish normally."},
      {"/goal", "No goal set. Use `/goal <description>` to set one."},
      {"/grind", "Current grind goal: fix tests"},
      {"/grind clear", "Grind cleared. The agent will finish normally."},
  };
  for (const auto& [text, expected] : steps) {
    const Message m = reply(text);
    EXPECT_EQ(m.role, conversation::Role::Assistant) << text;
    EXPECT_TRUE(ordinary(m)) << text;
    EXPECT_EQ(m.as_concat_text(), expected) << text;
  }
  EXPECT_FALSE(agent->goal());
  EXPECT_FALSE(agent->grind());
  EXPECT_TRUE(stored_messages().empty());
}

TEST_F(Commands, PromptsListsByExtensionWithFilter) {
  EXPECT_EQ(reply("/prompts").as_concat_text(), "No prompts available.\n");
  EXPECT_EQ(reply("/prompts missing").as_concat_text(), "Extension 'missing' not found");

  add_fake_extension(config::ExtensionConfig::Builtin{.name = "beta"})->prompts = {named_prompt("review"),
                                                                                   named_prompt("plan")};
  add_fake_extension(config::ExtensionConfig::Builtin{.name = "alpha"})->prompts = {named_prompt("draft")};
  const Message all = reply("/prompts");
  EXPECT_TRUE(ordinary(all));
  EXPECT_EQ(all.as_concat_text(), "Available prompts:\n\n**alpha**:\n  - draft\n\n**beta**:\n  - review\n  - plan\n\n");
  EXPECT_EQ(reply("/prompts beta ignored words").as_concat_text(),
            "Available prompts:\n\n**beta**:\n  - review\n  - plan\n\n");
}

TEST_F(Commands, StatusShowsModelModeAndContextShare) {
  testing::ScopedEnv limit("NUVEX_CONTEXT_LIMIT", "100");
  agent->mode_slot()->set(conversation::NuvexMode::SmartApprove);
  conversation::Usage current;
  current.total_tokens = 150;
  conversation::Usage lifetime;
  lifetime.total_tokens = 1234;
  ASSERT_TRUE(sessions->update(session.id).usage(current).accumulated_usage(lifetime).apply({}));
  const Message status = reply("/status");
  EXPECT_TRUE(user_only(status));
  EXPECT_EQ(status.as_concat_text(),
            "**Session status**\n\n- Model: gpt-4o\n- Provider: scripted\n- Mode: smart_approve\n- Tokens "
            "(lifetime): 1234\n- Context: 150 / 100 tokens (100%)");
}

TEST_F(Commands, StatusShareRoundsHalvesUpAndZeroLimitIsNotApplicable) {
  conversation::Usage current;
  current.total_tokens = 33;
  ASSERT_TRUE(sessions->update(session.id).usage(current).apply({}));
  provider->limit = 200;
  EXPECT_TRUE(reply("/status").as_concat_text().ends_with("- Tokens (lifetime): 0\n- Context: 33 / 200 tokens (17%)"));
  provider->limit = 0;
  EXPECT_TRUE(reply("/status").as_concat_text().ends_with("- Context: 33 / 0 tokens (N/A)"));
  current.total_tokens = -5;
  ASSERT_TRUE(sessions->update(session.id).usage(current).apply({}));
  provider->limit = 10;
  EXPECT_TRUE(reply("/status").as_concat_text().ends_with("- Context: 0 / 10 tokens (0%)"));
}

TEST_F(Commands, StatusAndClearFailWithoutProvider) {
  agent->provider_slot()->set(nullptr);
  EXPECT_EQ(error_of("/status"), "Provider not set");
  EXPECT_EQ(error_of("/clear"), "Provider not set");
  testing::ScopedEnv limit("NUVEX_CONTEXT_LIMIT", "0");
  agent->provider_slot()->set(provider);
  EXPECT_NE(error_of("/status").find("NUVEX_CONTEXT_LIMIT"), std::string::npos);
}

TEST_F(Commands, ClearEmptiesConversationAndCurrentCountsOnly) {
  store(Message::user().with_text("one"));
  store(Message::assistant().with_text("two"));
  conversation::Usage current{10, 20, 30, 4, 5};
  conversation::Usage lifetime{100, 200, 300, 40, 50};
  ASSERT_TRUE(sessions->update(session.id).usage(current).accumulated_usage(lifetime).apply({}));

  const Message cleared = reply("/clear");
  EXPECT_TRUE(user_only(cleared));
  EXPECT_EQ(cleared.as_concat_text(), "Conversation cleared");
  EXPECT_TRUE(stored_messages().empty());
  const auto row = stored(session.id);
  EXPECT_EQ(row.usage, (conversation::Usage{0, 0, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(row.accumulated_usage, lifetime);
}

TEST_F(Commands, ClearRefusesAProviderThatKeepsItsOwnContext) {
  store(Message::user().with_text("one"));
  conversation::Usage current{10, 20, 30, 4, 5};
  ASSERT_TRUE(sessions->update(session.id).usage(current).apply({}));
  provider->own_context = true;
  EXPECT_EQ(error_of("/clear"),
            "/clear is not available for provider 'scripted' because it manages its own conversation context");
  EXPECT_EQ(stored_messages().size(), 1u);
  EXPECT_EQ(stored(session.id).usage, current);
}

TEST_F(Commands, SkillsListsWhatIsInstalled) {
  // Discovery always finds the built-in skills; a source that finds nothing
  // stands in for a build without them.
  struct NoSkills {
    NoSkills() {
      skills::set_installed_skills_source(
          {.list = [](const std::filesystem::path&) { return std::vector<skills::InstalledSkill>{}; }, .load = {}});
    }
    ~NoSkills() { skills::set_installed_skills_source({}); }
  } no_skills;
  const Message skills = reply("/skills");
  EXPECT_TRUE(ordinary(skills));
  EXPECT_TRUE(
      skills.as_concat_text().starts_with("No skills installed.\n\nSkills are loaded from SKILL.md files in:\n"))
      << skills.as_concat_text();
}

TEST_F(Commands, RecipeWithUnusableSchemaIsNotValidAndChangesNothing) {
  const recipe_slash_command::ResolvedRecipeCommand resolved{
      base::Json{{"title", "Daily"}, {"prompt", "p"}, {"response", base::Json::object()}}, "Do the daily."};
  const auto outcome = turn::apply_resolved_recipe_command(*agent, "daily", resolved, session.id);
  ASSERT_TRUE(outcome) << outcome.error().full_message();
  EXPECT_EQ(outcome->role, conversation::Role::Assistant);
  EXPECT_EQ(outcome->as_concat_text(), "Recipe /daily is not valid: json_schema is required");
  EXPECT_FALSE(stored(session.id).recipe);
  EXPECT_FALSE(agent->final_output()->has_tool());
}

TEST_F(Commands, ResolvedRecipeInstallsFinalOutputStoresRecipeAndAnswersItsPrompt) {
  const base::Json schema = {{"type", "object"}, {"properties", {{"done", {{"type", "boolean"}}}}}};
  auto param = [](const char* key) {
    return base::Json{{"key", key}, {"input_type", "string"}, {"requirement", "required"}, {"description", "d"}};
  };
  const base::Json recipe = {{"title", "Daily"},
                             {"description", "D"},
                             {"instructions", "Report for {{ day }}."},
                             {"parameters", base::Json::array({param("day"), param("unused")})},
                             {"response", {{"json_schema", schema}}}};
  const auto outcome = turn::apply_resolved_recipe_command(*agent, "daily", {recipe, "Report for Monday."}, session.id);
  ASSERT_TRUE(outcome) << outcome.error().full_message();
  EXPECT_EQ(outcome->role, conversation::Role::User);
  EXPECT_EQ(outcome->as_concat_text(), "Report for Monday.");

  const auto row = stored(session.id);
  ASSERT_TRUE(row.recipe);
  EXPECT_EQ((*row.recipe)["parameters"].size(), 1u) << row.recipe->dump();
  EXPECT_TRUE(agent->final_output()->has_tool());
}

}  // namespace
}  // namespace nuvex::turn
