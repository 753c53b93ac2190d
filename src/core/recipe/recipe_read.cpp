#include "core/recipe/recipe_read.hpp"

#include <fmt/format.h>

#include "core/recipe/record_reader.hpp"
#include "core/recipe/value_deserializer.hpp"

namespace nuvex::recipe {

namespace {

base::Result<Recipe> read_strict(const Json& v) {
  detail::RecordReader reader;
  detail::RecordReaders<detail::RecordReader> readers{reader};
  return readers.recipe(v);
}

}  // namespace

base::Result<Recipe> read_recipe_text(std::string_view text) {
  base::YamlNode tree = NUVEX_TRY(base::read_yaml_tree(text));
  return read_recipe_text_tree(tree);
}

base::Result<Recipe> read_recipe_text_tree(const base::YamlNode& tree) {
  auto recipe = detail::read_recipe_tree(tree, detail::TreeReadMode::text);
  if (recipe) return std::move(*recipe);
  const auto& failure = recipe.error();
  if (failure.path.empty()) return base::fail(failure.message);
  return base::fail(fmt::format("{}: {}", format_recipe_path(failure.path), failure.message));
}

base::Result<Recipe> read_recipe_json_text(std::string_view json_text) {
  Json tree = NUVEX_TRY(base::parse_json(json_text));
  return read_strict(tree);
}

base::Result<Recipe> read_recipe_json_value(const Json& value) { return read_strict(value); }

base::Result<Recipe> from_json(Json& v, base::Tag<Recipe>) { return read_strict(v); }

}  // namespace nuvex::recipe
