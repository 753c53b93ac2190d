#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "core/recipe/recipe.hpp"

namespace nuvex::agents {
namespace {

using base::Json;
using testing_support::AgentTest;

class RecipeComponents : public AgentTest {
 protected:
  std::shared_ptr<Agent> agent = Agent::with_config(agent_config());

  std::string prompt() {
    return agent->prompt()->with_manager(
        [](PromptManager& manager) { return manager.builder().with_mode(conversation::NuvexMode::Approve).build(); });
  }
  static std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  }
};

const Json kSchema{{"type", "object"}, {"properties", {{"answer", {{"type", "string"}}}}}};

TEST_F(RecipeComponents, ApplyingTwiceKeepsOneToolAndOneSectionInItsPlace) {
  agent->prompt()->extend_system_prompt("before", "BEFORE-SECTION");
  ASSERT_TRUE(agent->apply_recipe_components(RecipeResponse{kSchema}, true));
  agent->prompt()->extend_system_prompt("after", "AFTER-SECTION");
  ASSERT_TRUE(agent->apply_recipe_components(RecipeResponse{kSchema}, true));

  ASSERT_TRUE(agent->final_output()->has_tool());
  const std::string section = FinalOutputTool::try_new(kSchema)->system_prompt();
  const std::string text = prompt();
  EXPECT_EQ(occurrences(text, section), 1u);
  EXPECT_LT(text.find("BEFORE-SECTION"), text.find(section));
  EXPECT_LT(text.find(section), text.find("AFTER-SECTION"));
}

TEST_F(RecipeComponents, ARefusedSchemaLeavesTheEarlierToolAndNothingChangesWithoutAResponse) {
  ASSERT_TRUE(agent->apply_recipe_components(RecipeResponse{kSchema}, true));
  const std::string before = prompt();
  auto refused = agent->apply_recipe_components(RecipeResponse{Json::array()}, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "json_schema must be an object");
  EXPECT_TRUE(agent->final_output()->has_tool());
  EXPECT_EQ(prompt(), before);

  auto fresh = Agent::with_config(agent_config());
  EXPECT_TRUE(fresh->apply_recipe_components(std::nullopt, true));
  EXPECT_TRUE(fresh->apply_recipe_components(RecipeResponse{kSchema}, false));
  EXPECT_FALSE(fresh->final_output()->has_tool());
}

TEST(RecipeResponseOfStoredRecipe, ReadsTheResponseSchema) {
  EXPECT_FALSE(recipe_response(Json{{"title", "t"}}));
  EXPECT_FALSE(recipe_response(Json{{"response", nullptr}}));
  auto response = recipe_response(Json{{"response", {{"json_schema", kSchema}}}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->json_schema, kSchema);
  auto without = recipe_response(Json{{"response", Json::object()}});
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->json_schema);
}

TEST(RecipeResponseOfStoredRecipe, ReadsTheSameFromARecipeRecord) {
  recipe::Recipe record;
  EXPECT_FALSE(recipe_record_response(record));
  record.response.emplace();
  auto without = recipe_record_response(record);
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->json_schema);
  record.response->json_schema = kSchema;
  auto response = recipe_record_response(record);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->json_schema, kSchema);
}

}  // namespace
}  // namespace nuvex::agents
