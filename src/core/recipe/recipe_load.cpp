#include <algorithm>

#include "base/utf8.hpp"
#include "base/yaml_tree.hpp"
#include "core/recipe/read_recipe_file.hpp"
#include "core/recipe/recipe.hpp"
#include "core/recipe/recipe_read.hpp"
#include "core/recipe/value_deserializer.hpp"

namespace nuvex::recipe {

namespace {

config::ExtensionConfig implicit_platform_extension(std::string name) {
  return config::ExtensionConfig::Platform{.name = std::move(name), .description = ""};
}

bool lists_name(const std::vector<config::ExtensionConfig>& extensions, std::string_view name) {
  return std::ranges::any_of(extensions, [&](const auto& e) { return e.name() == name; });
}

bool holds_tag_character(std::string_view text) {
  // U+E0000..U+E007F are F3 A0 80 80 .. F3 A0 81 BF in UTF-8: scanning for
  // the lead bytes finds them without decoding the rest.
  for (std::size_t i = text.find('\xF3'); i != std::string_view::npos; i = text.find('\xF3', i + 1)) {
    if (i + 3 < text.size() && text[i + 1] == '\xA0' && (text[i + 2] == '\x80' || text[i + 2] == '\x81')) {
      return true;
    }
  }
  return false;
}

bool any_text_holds_tag_character(const Json& value) {
  if (value.is_string()) return holds_tag_character(value.get_ref<const std::string&>());
  if (value.is_array()) return std::ranges::any_of(value, any_text_holds_tag_character);
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (holds_tag_character(key) || any_text_holds_tag_character(item)) return true;
    }
  }
  return false;
}

}  // namespace

std::string strip_error_location(std::string_view message) {
  const auto at = message.find(" at line");
  return std::string(at == std::string_view::npos ? message : message.substr(0, at));
}

base::Result<Recipe> Recipe::from_content(std::string_view content) {
  auto document = base::read_yaml_tree(content);
  if (!document) return base::fail(strip_error_location(document.error().message()));
  return from_document(*document);
}

base::Result<Recipe> Recipe::from_document(const base::YamlNode& document) {
  base::Result<Recipe> read = [&]() -> base::Result<Recipe> {
    // A document wrapping the recipe under `recipe` is read from that value,
    // as a stored value is: text fields take only strings there, and the
    // message carries no path.
    if (document.kind == base::YamlNode::Kind::mapping) {
      if (const auto* wrapped = document.find("recipe")) {
        auto recipe = detail::read_recipe_tree(*wrapped, detail::TreeReadMode::strict);
        if (!recipe) return base::fail(recipe.error().message);
        return std::move(*recipe);
      }
    }
    return read_recipe_text_tree(document);
  }();
  if (!read) return base::fail(strip_error_location(read.error().message()));
  read->ensure_analyze_for_developer();
  read->ensure_summon_for_subrecipes();
  return read;
}

base::Result<Recipe> Recipe::from_file_path(const std::filesystem::path& path) {
  RecipeFile file = NUVEX_TRY(read_recipe_file(path));
  return from_content(file.content);
}

void Recipe::ensure_analyze_for_developer() {
  if (!extensions || extensions->empty()) return;
  const bool has_developer = std::ranges::any_of(*extensions, [](const config::ExtensionConfig& e) {
    const auto* builtin = e.as<config::ExtensionConfig::Builtin>();
    return builtin && builtin->name == "developer";
  });
  if (!has_developer || lists_name(*extensions, "analyze")) return;
  extensions->push_back(implicit_platform_extension("analyze"));
}

void Recipe::ensure_summon_for_subrecipes() {
  if (!sub_recipes) return;
  if (!extensions) {
    extensions.emplace();
  } else if (lists_name(*extensions, "summon")) {
    return;
  }
  extensions->push_back(implicit_platform_extension("summon"));
}

bool Recipe::check_for_security_warnings() const { return any_text_holds_tag_character(to_json(*this)); }

}  // namespace nuvex::recipe
