#pragma once

// The recipe record: a reusable task description (what the agent is told,
// what it is asked first, which extensions and model settings a run uses,
// the parameters its text takes, sub-recipes, a structured answer and a
// retry block). One textual form serves recipe files, deep links, the
// sessions database and exports: every writer puts the keys in the order of
// the members below and leaves absent optional keys out (a sub-recipe's
// `values` excepted, which is written null).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"
#include "base/yaml_tree.hpp"
#include "core/recipe/retry_config.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::recipe {

using base::Json;

// "1.0.0": the version of a recipe that names none.
std::string default_version();

enum class RecipeParameterInputType { String, Number, Boolean, Date, File, Select };
enum class RecipeParameterRequirement { Required, Optional, UserPrompt };

// The names as a recipe writes them: "string" ... "select"; "required",
// "optional", "user_prompt".
std::string_view to_string(RecipeParameterInputType type);
std::string_view to_string(RecipeParameterRequirement requirement);

struct Author {
  std::optional<std::string> contact;
  std::optional<std::string> metadata;
  bool operator==(const Author&) const = default;
};

struct Settings {
  std::optional<std::string> nuvex_provider;
  std::optional<std::string> nuvex_model;
  std::optional<float> temperature;
  std::optional<std::uint64_t> max_turns;
  bool operator==(const Settings&) const = default;
};

struct Response {
  // In practice a JSON Schema object; checked where it is used.
  std::optional<Json> json_schema;
  bool operator==(const Response&) const = default;
};

struct SubRecipe {
  std::string name;
  // Path of the sub-recipe's file.
  std::string path;
  // Parameter values handed to the sub-recipe; every value is text.
  std::optional<std::map<std::string, std::string>> values;
  bool sequential_when_repeated = false;
  std::optional<std::string> description;
  bool operator==(const SubRecipe&) const = default;
};

struct RecipeParameter {
  // The template variable's name.
  std::string key;
  RecipeParameterInputType input_type = RecipeParameterInputType::String;
  RecipeParameterRequirement requirement = RecipeParameterRequirement::Required;
  std::string description;
  // Written `default`.
  std::optional<std::string> default_value;
  // The choices of a `select` parameter.
  std::optional<std::vector<std::string>> options;
  bool operator==(const RecipeParameter&) const = default;
};

struct Recipe {
  std::string version = default_version();
  std::string title;
  std::string description;
  // Extends the agent's system prompt for the run.
  std::optional<std::string> instructions;
  // The first user message of the run.
  std::optional<std::string> prompt;
  // An empty list is kept apart from none: it is written back.
  std::optional<std::vector<config::ExtensionConfig>> extensions;
  std::optional<Settings> settings;
  std::optional<std::vector<std::string>> activities;
  std::optional<Author> author;
  std::optional<std::vector<RecipeParameter>> parameters;
  std::optional<Response> response;
  std::optional<std::vector<SubRecipe>> sub_recipes;
  std::optional<RetryConfig> retry;

  // Recipe text, YAML or JSON alike, with the implicit extensions added (see
  // the ensure passes). A document whose top level holds `recipe` is read
  // from that key's value, where text fields take only strings; otherwise a
  // text field takes any scalar as written. The error is the reader's message
  // without its " at line ..." place: "sub_recipes[0]: missing field `path`".
  static base::Result<Recipe> from_content(std::string_view content);
  // The same over a document already read into a tree.
  static base::Result<Recipe> from_document(const base::YamlNode& document);
  // `read_recipe_file` then `from_content`; a read failure comes back as is.
  static base::Result<Recipe> from_file_path(const std::filesystem::path& path);

  // A builtin `developer` extension brings the platform `analyze` one, unless
  // something named "analyze" is listed already.
  void ensure_analyze_for_developer();
  // Sub-recipes (even an empty list) bring the platform `summon` extension,
  // unless something named "summon" is listed already.
  void ensure_summon_for_subrecipes();

  // True when any text of the recipe (keys included) holds a Unicode tag
  // character (U+E0000 to U+E007F), which renders invisibly and can smuggle
  // instructions past a reader.
  bool check_for_security_warnings() const;

  // YAML text in key order, multi-line texts in literal style, or "Failed to
  // serialize recipe: ..." when the writer cannot hold a value.
  base::Result<std::string> to_yaml() const;

  bool operator==(const Recipe&) const = default;
};

// The JSON value of each record, keys in order. `base::write_compact` and
// `base::write_pretty` give the compact and indented texts.
Json to_json(const Author& author);
Json to_json(const Settings& settings);
Json to_json(const Response& response);
Json to_json(const SubRecipe& sub_recipe);
Json to_json(const RecipeParameter& parameter);
Json to_json(const Recipe& recipe);

// The message before its first " at line" (all of it when there is none).
std::string strip_error_location(std::string_view message);

}  // namespace nuvex::recipe
