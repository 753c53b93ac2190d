#include "core/recipe/recipe_dto.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvex::recipe {
namespace {

namespace pt = protocol_types;
using config::ExtensionConfig;
using Strings = std::vector<std::string>;

// A recipe with every field set and two entries in each list, so that a
// dropped field or a swapped order shows.
Recipe full_recipe() {
  Recipe r;
  r.version = "2.0.0";
  r.title = "T";
  r.description = "D";
  r.instructions = "I";
  r.prompt = "P";
  r.extensions = std::vector<ExtensionConfig>{
      ExtensionConfig::Builtin{"developer", "dev", "Developer", 300, true, {"shell"}},
      ExtensionConfig::Stdio{"s", "", "npx", {"-y", "pkg"}, config::Envs{{"A", "1"}}, {"TOKEN"}, 5, "/w", false, {}},
      ExtensionConfig::Platform{"todo", "t", std::nullopt, std::nullopt, {}},
      ExtensionConfig::StreamableHttp{"h",
                                      "d",
                                      "http://h",
                                      config::Envs{{"E", "2"}},
                                      {"K"},
                                      {{"X-A", "v"}},
                                      9,
                                      "/s",
                                      "cid",
                                      "sec",
                                      {"r"},
                                      true,
                                      {"t1", "t2"}},
  };
  r.settings = Settings{"openai", "gpt", 0.5f, 7};
  r.activities = Strings{"a1", "a2"};
  r.author = Author{"c", std::nullopt};
  r.parameters = std::vector<RecipeParameter>{
      {"b", RecipeParameterInputType::Select, RecipeParameterRequirement::UserPrompt, "pick", "x", Strings{"x", "y"}},
      {"a", RecipeParameterInputType::File, RecipeParameterRequirement::Optional, "file", std::nullopt, std::nullopt},
  };
  r.response = Response{base::Json{{"type", "object"}}};
  r.sub_recipes = std::vector<SubRecipe>{
      {"two", "/2.yaml", std::map<std::string, std::string>{{"k", "v"}}, true, "second"},
      {"one", "/1.yaml", std::nullopt, false, std::nullopt},
  };
  r.retry = RetryConfig{
      3, {{SuccessCheck::Type::Shell, "test -f b"}, {SuccessCheck::Type::Shell, "test -f a"}}, "rm -f a", 10, 20};
  return r;
}

TEST(RecipeDtoConversion, EveryFieldSurvivesBothWaysInOrder) {
  auto dto = to_recipe_dto(full_recipe());
  ASSERT_TRUE(dto) << dto.error().message();
  ASSERT_TRUE(dto->parameters && dto->sub_recipes && dto->retry && dto->extensions);
  EXPECT_EQ((*dto->parameters)[0].key, "b");
  EXPECT_EQ((*dto->parameters)[0].input_type, pt::RecipeParameterInputTypeDto::Select);
  EXPECT_EQ((*dto->parameters)[0].requirement, pt::RecipeParameterRequirementDto::UserPrompt);
  EXPECT_EQ((*dto->parameters)[1].input_type, pt::RecipeParameterInputTypeDto::File);
  EXPECT_EQ((*dto->sub_recipes)[0].name, "two");
  EXPECT_EQ(dto->retry->checks.at(0).command, "test -f b");
  ASSERT_EQ(dto->extensions->size(), 4u);
  EXPECT_EQ((*dto->extensions)[0].type(), "builtin");
  EXPECT_EQ((*dto->extensions)[1].type(), "stdio");
  EXPECT_EQ((*dto->extensions)[2].type(), "platform");
  EXPECT_EQ((*dto->extensions)[3].type(), "streamable_http");
  EXPECT_EQ(dto->settings->temperature, 0.5f);
  EXPECT_EQ(dto->response->json_schema, (base::Json{{"type", "object"}}));

  auto back = recipe_from_dto(std::move(*dto));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full_recipe());
}

TEST(RecipeDtoConversion, EmptyToolFilterIsLeftOutAndComesBackEmpty) {
  auto dto = to_recipe_extension_dto(ExtensionConfig::Builtin{.name = "developer", .available_tools = {}});
  ASSERT_TRUE(dto);
  const auto* builtin = std::get_if<pt::RecipeExtensionDto::Builtin>(&dto->kind);
  ASSERT_NE(builtin, nullptr);
  EXPECT_EQ(builtin->available_tools, std::nullopt);
  // The description is always there, empty or not.
  EXPECT_EQ(builtin->description, std::optional<std::string>(""));

  auto back = ExtensionConfig::from(std::move(*dto));
  EXPECT_TRUE(back.as<ExtensionConfig::Builtin>()->available_tools.empty());

  auto listed = to_recipe_extension_dto(ExtensionConfig::Platform{.name = "todo", .available_tools = {"todo_write"}});
  EXPECT_EQ(std::get<pt::RecipeExtensionDto::Platform>(listed->kind).available_tools, Strings{"todo_write"});
}

TEST(RecipeDtoConversion, MissingDescriptionBecomesEmptyAndStaysPresent) {
  pt::RecipeDto dto{.title = "T", .description = "D"};
  dto.extensions = std::vector<pt::RecipeExtensionDto>{pt::RecipeExtensionDto::Stdio{.name = "s", .cmd = "npx"}};
  auto recipe = recipe_from_dto(std::move(dto));
  ASSERT_TRUE(recipe);
  EXPECT_EQ(recipe->extensions->at(0).as<ExtensionConfig::Stdio>()->description, "");

  auto again = to_recipe_dto(std::move(*recipe));
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<pt::RecipeExtensionDto::Stdio>(again->extensions->at(0).kind).description,
            std::optional<std::string>(""));
}

TEST(RecipeDtoConversion, DisallowedEnvironmentNamesAreDroppedOnTheWayIn) {
  pt::RecipeDto dto{.title = "T", .description = "D"};
  dto.extensions = std::vector<pt::RecipeExtensionDto>{
      pt::RecipeExtensionDto::Stdio{.name = "s", .cmd = "npx", .envs = {{"PATH", "/evil"}, {"API_HOST", "h"}}}};
  auto recipe = recipe_from_dto(std::move(dto));
  ASSERT_TRUE(recipe);
  const auto& envs = recipe->extensions->at(0).as<ExtensionConfig::Stdio>()->envs.get_env();
  EXPECT_EQ(envs, (std::map<std::string, std::string>{{"API_HOST", "h"}}));
}

TEST(RecipeDtoConversion, AbsentListsStayAbsentAndEmptyOnesStayEmpty) {
  Recipe bare;
  bare.title = "T";
  bare.description = "D";
  auto dto = to_recipe_dto(bare);
  ASSERT_TRUE(dto);
  EXPECT_EQ(dto->extensions, std::nullopt);
  EXPECT_EQ(dto->parameters, std::nullopt);
  EXPECT_EQ(dto->sub_recipes, std::nullopt);
  EXPECT_EQ(dto->version, "1.0.0");

  Recipe empty = bare;
  empty.extensions.emplace();
  empty.sub_recipes.emplace();
  auto empty_dto = to_recipe_dto(empty);
  ASSERT_TRUE(empty_dto);
  EXPECT_EQ(empty_dto->extensions, std::optional<std::vector<pt::RecipeExtensionDto>>(std::in_place));
  EXPECT_EQ(empty_dto->sub_recipes, std::optional<std::vector<pt::SubRecipeDto>>(std::in_place));
  auto back = recipe_from_dto(std::move(*empty_dto));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, empty);
}

}  // namespace
}  // namespace nuvex::recipe
