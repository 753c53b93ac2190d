#pragma once

// Making a recipe in code (an ad-hoc subagent task, a recipe saved from a
// session): every setter replaces its field, and `build` refuses a recipe
// without a title, a description, or instructions and prompt both.

#include <optional>
#include <string>
#include <vector>

#include "core/recipe/recipe.hpp"

namespace nuvex::recipe {

class RecipeBuilder {
 public:
  RecipeBuilder&& version(std::string v) && { return set(r_.version, std::move(v)); }
  RecipeBuilder&& title(std::string v) && { return set(title_, std::move(v)); }
  RecipeBuilder&& description(std::string v) && { return set(description_, std::move(v)); }
  RecipeBuilder&& instructions(std::string v) && { return set(r_.instructions, std::move(v)); }
  RecipeBuilder&& prompt(std::string v) && { return set(r_.prompt, std::move(v)); }
  RecipeBuilder&& extensions(std::vector<config::ExtensionConfig> v) && { return set(r_.extensions, std::move(v)); }
  RecipeBuilder&& settings(Settings v) && { return set(r_.settings, std::move(v)); }
  RecipeBuilder&& activities(std::vector<std::string> v) && { return set(r_.activities, std::move(v)); }
  RecipeBuilder&& author(Author v) && { return set(r_.author, std::move(v)); }
  RecipeBuilder&& parameters(std::vector<RecipeParameter> v) && { return set(r_.parameters, std::move(v)); }
  RecipeBuilder&& response(Response v) && { return set(r_.response, std::move(v)); }
  RecipeBuilder&& sub_recipes(std::vector<SubRecipe> v) && { return set(r_.sub_recipes, std::move(v)); }
  RecipeBuilder&& retry(RetryConfig v) && { return set(r_.retry, std::move(v)); }

  // "Title is required", "Description is required", "At least one of
  // 'prompt' or 'instructions' is required": the first that applies. The
  // implicit extensions of loaded recipes are not added.
  base::Result<Recipe> build() &&;

 private:
  template <class Slot, class V>
  RecipeBuilder&& set(Slot& slot, V&& v) {
    slot = std::forward<V>(v);
    return std::move(*this);
  }

  Recipe r_;
  std::optional<std::string> title_;
  std::optional<std::string> description_;
};

}  // namespace nuvex::recipe
