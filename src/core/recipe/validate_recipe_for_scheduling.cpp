#include "core/recipe/validate_recipe_for_scheduling.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/yaml_tree.hpp"
#include "core/recipe/template_recipe.hpp"
#include "core/recipe/value_deserializer.hpp"

namespace nuvex::recipe {

namespace {

using Context = RecipeSchemaContext;
using Result = base::Expected<Recipe, SchedulerRecipeError>;

struct SchemaEntry {
  Context context;
  std::string_view name;
  Context leads_to;
};

constexpr std::array kSchema = {
    SchemaEntry{Context::root, "title", Context::scalar},
    SchemaEntry{Context::root, "prompt", Context::scalar},
    SchemaEntry{Context::root, "version", Context::scalar},
    SchemaEntry{Context::root, "description", Context::scalar},
    SchemaEntry{Context::root, "instructions", Context::scalar},
    SchemaEntry{Context::root, "retry", Context::retry},
    SchemaEntry{Context::root, "author", Context::author},
    SchemaEntry{Context::root, "settings", Context::settings},
    SchemaEntry{Context::root, "response", Context::response},
    SchemaEntry{Context::root, "extensions", Context::extension_list},
    SchemaEntry{Context::root, "activities", Context::scalar_list},
    SchemaEntry{Context::root, "parameters", Context::parameter_list},
    SchemaEntry{Context::root, "sub_recipes", Context::sub_recipe_list},
    SchemaEntry{Context::settings, "max_turns", Context::scalar},
    SchemaEntry{Context::settings, "nuvex_model", Context::scalar},
    SchemaEntry{Context::settings, "temperature", Context::scalar},
    SchemaEntry{Context::settings, "nuvex_provider", Context::scalar},
    SchemaEntry{Context::author, "contact", Context::scalar},
    SchemaEntry{Context::author, "metadata", Context::scalar},
    SchemaEntry{Context::parameter, "key", Context::scalar},
    SchemaEntry{Context::parameter, "default", Context::scalar},
    SchemaEntry{Context::parameter, "input_type", Context::scalar},
    SchemaEntry{Context::parameter, "requirement", Context::scalar},
    SchemaEntry{Context::parameter, "description", Context::scalar},
    SchemaEntry{Context::parameter, "options", Context::scalar_list},
    SchemaEntry{Context::extension, "cmd", Context::scalar},
    SchemaEntry{Context::extension, "cwd", Context::scalar},
    SchemaEntry{Context::extension, "uri", Context::scalar},
    SchemaEntry{Context::extension, "type", Context::scalar},
    SchemaEntry{Context::extension, "name", Context::scalar},
    SchemaEntry{Context::extension, "code", Context::scalar},
    SchemaEntry{Context::extension, "socket", Context::scalar},
    SchemaEntry{Context::extension, "timeout", Context::scalar},
    SchemaEntry{Context::extension, "bundled", Context::scalar},
    SchemaEntry{Context::extension, "client_id", Context::scalar},
    SchemaEntry{Context::extension, "description", Context::scalar},
    SchemaEntry{Context::extension, "display_name", Context::scalar},
    SchemaEntry{Context::extension, "instructions", Context::scalar},
    SchemaEntry{Context::extension, "client_secret_key", Context::scalar},
    SchemaEntry{Context::extension, "args", Context::scalar_list},
    SchemaEntry{Context::extension, "scopes", Context::scalar_list},
    SchemaEntry{Context::extension, "env_keys", Context::scalar_list},
    SchemaEntry{Context::extension, "dependencies", Context::scalar_list},
    SchemaEntry{Context::extension, "available_tools", Context::scalar_list},
    SchemaEntry{Context::extension, "envs", Context::free_form},
    SchemaEntry{Context::extension, "tools", Context::free_form},
    SchemaEntry{Context::extension, "headers", Context::free_form},
    SchemaEntry{Context::response, "json_schema", Context::free_form},
    SchemaEntry{Context::sub_recipe, "name", Context::scalar},
    SchemaEntry{Context::sub_recipe, "path", Context::scalar},
    SchemaEntry{Context::sub_recipe, "description", Context::scalar},
    SchemaEntry{Context::sub_recipe, "sequential_when_repeated", Context::scalar},
    SchemaEntry{Context::sub_recipe, "values", Context::free_form},
    SchemaEntry{Context::retry, "on_failure", Context::scalar},
    SchemaEntry{Context::retry, "max_retries", Context::scalar},
    SchemaEntry{Context::retry, "timeout_seconds", Context::scalar},
    SchemaEntry{Context::retry, "on_failure_timeout_seconds", Context::scalar},
    SchemaEntry{Context::retry, "checks", Context::check_list},
    SchemaEntry{Context::check, "type", Context::scalar},
    SchemaEntry{Context::check, "command", Context::scalar},
};

// Where the walk along a failure's location ended.
struct Walk {
  // Nullopt when a step left the schema.
  std::optional<std::string> path;
  Context context = Context::root;
  bool in_free_form = false;
};

Walk walk(const RecipePath& location) {
  Walk out{std::string(), Context::root, false};
  for (const auto& step : location) {
    std::optional<Context> next;
    if (step.kind == RecipePathStep::Kind::key) {
      next = schema_field(out.context, step.key);
      if (next) *out.path += (out.path->empty() ? "" : ".") + step.key;
    } else if (step.kind == RecipePathStep::Kind::index) {
      next = schema_item(out.context);
      if (next) *out.path += "[" + std::to_string(step.index) + "]";
    }
    if (!next) return Walk{std::nullopt, out.context, false};
    out.context = *next;
    if (out.context == Context::free_form) {
      out.in_free_form = true;
      return out;
    }
  }
  return out;
}

// The field a "missing field `x`" or "duplicate field `x`" message names.
std::optional<std::string_view> named_field(std::string_view message) {
  for (std::string_view head : {"missing field `", "duplicate field `"}) {
    if (!message.starts_with(head) || !message.ends_with('`')) continue;
    auto name = message.substr(head.size(), message.size() - head.size() - 1);
    if (name.find('`') != std::string_view::npos) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

std::optional<std::string> failure_message(const RecipeValueFailure& failure) {
  const Walk ended = walk(failure.path);
  std::string message = strip_error_location(failure.message);
  const std::string location = failure.path.empty() ? std::string() : format_recipe_path(failure.path);
  if (!location.empty() && message.starts_with(location + ": ")) message.erase(0, location.size() + 2);
  if (ended.path && !ended.in_free_form) {
    if (auto name = named_field(message); name && schema_field(ended.context, *name)) {
      return ended.path->empty() ? message : *ended.path + ": " + message;
    }
  }
  if (ended.path && !ended.path->empty()) return *ended.path + " is invalid";
  return std::nullopt;
}

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\n\r\f\v") - first + 1);
}

bool has_text(const std::optional<std::string>& s) { return s && !trimmed(*s).empty(); }

std::optional<std::string> check_recipe(const Recipe& recipe, const std::set<std::string>& template_variables) {
  if (!has_text(recipe.instructions) && !has_text(recipe.prompt))
    return "Recipe must specify at least one of `instructions` or `prompt`.";
  if (recipe.retry) {
    if (auto valid = recipe.retry->validate(); !valid) return "Invalid retry configuration: " + valid.error().message();
  }
  const std::vector<RecipeParameter> none;
  const auto& parameters = recipe.parameters ? *recipe.parameters : none;
  if (auto limits = validate_parameter_limits(parameters); !limits) return limits.error().message();

  auto positions = [&](auto&& pick) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < parameters.size(); ++i)
      if (pick(parameters[i])) out.push_back(i);
    return out;
  };
  if (auto at = positions(
          [](const RecipeParameter& p) { return p.input_type == RecipeParameterInputType::File && p.default_value; });
      !at.empty())
    return "file parameters cannot have default values at " + format_parameter_paths(at);
  if (auto at = positions([](const RecipeParameter& p) {
        return p.requirement == RecipeParameterRequirement::Optional && !p.default_value;
      });
      !at.empty())
    return "optional parameters require default values at " + format_parameter_paths(at);
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (parameters[j].key == parameters[i].key)
        return "duplicate parameter definition at parameters[" + std::to_string(i) + "]";
    }
  }

  std::vector<std::pair<std::string, std::string>> variables;  // name, normalised name
  for (const auto& name : template_variables) {
    if (name != "recipe_dir") variables.emplace_back(name, normalize_scheduling_parameter_key(name));
  }
  auto matches = [](const std::string& key, const std::pair<std::string, std::string>& variable) {
    return key == variable.first || key == variable.second;
  };
  const std::size_t undefined = static_cast<std::size_t>(std::ranges::count_if(variables, [&](const auto& variable) {
    return std::ranges::none_of(parameters, [&](const RecipeParameter& p) { return matches(p.key, variable); });
  }));
  if (undefined > 0) return "missing parameter definitions for " + std::to_string(undefined) + " template variables";
  if (auto at = positions([&](const RecipeParameter& p) {
        return std::ranges::none_of(variables, [&](const auto& variable) { return matches(p.key, variable); });
      });
      !at.empty())
    return "unnecessary parameter definitions at " + format_parameter_paths(at);

  if (recipe.response && recipe.response->json_schema) {
    if (auto valid = validate_json_schema(*recipe.response->json_schema); !valid) {
      const std::string& message = valid.error().message();
      if (message == "Empty JSON schema is not allowed" || message == "JSON schema must be an object") return message;
      return "response.json_schema is invalid";
    }
  }
  return std::nullopt;
}

}  // namespace

std::string SchedulerRecipeError::display() const {
  if (format_) return *format_ == RecipeFileFormat::Json ? "Invalid JSON recipe" : "Invalid YAML recipe";
  return "Invalid recipe: " + message_;
}

std::optional<Context> schema_field(Context context, std::string_view name) {
  for (const auto& entry : kSchema) {
    if (entry.context == context && entry.name == name) return entry.leads_to;
  }
  return std::nullopt;
}

std::optional<Context> schema_item(Context context) {
  switch (context) {
    case Context::scalar_list: return Context::scalar;
    case Context::parameter_list: return Context::parameter;
    case Context::extension_list: return Context::extension;
    case Context::sub_recipe_list: return Context::sub_recipe;
    case Context::check_list: return Context::check;
    default: return std::nullopt;
  }
}

std::string normalize_scheduling_parameter_key(std::string_view name) {
  auto tree = base::read_yaml_tree(name);
  if (!tree) return std::string(name);
  switch (tree->kind) {
    case base::YamlNode::Kind::null: return "null";
    case base::YamlNode::Kind::boolean: return tree->boolean ? "true" : "false";
    case base::YamlNode::Kind::number: return base::yaml_number_text(tree->number);
    default: return std::string(name);
  }
}

std::string format_parameter_paths(const std::vector<std::size_t>& positions) {
  std::string out;
  for (auto position : positions) {
    if (!out.empty()) out += ", ";
    out += "parameters[" + std::to_string(position) + "]";
  }
  return out;
}

Result validate_recipe_for_scheduling(std::string_view text, const std::optional<std::string>& dir,
                                      RecipeFileFormat format) {
  const auto format_error = [format] { return std::unexpected(SchedulerRecipeError::invalid_format(format)); };
  auto prepared = prepare_recipe_template_with_environment(text, dir);
  if (!prepared) return format_error();
  auto document = base::read_yaml_tree(prepared->text);
  if (!document) return format_error();

  base::Expected<Recipe, RecipeValueFailure> read = [&] {
    if (document->kind == base::YamlNode::Kind::mapping) {
      if (const auto* wrapped = document->find("recipe"))
        return detail::read_recipe_tree(*wrapped, detail::TreeReadMode::strict);
    }
    return read_recipe_value(*document);
  }();
  if (!read) {
    auto message = failure_message(read.error());
    if (!message) return format_error();
    return std::unexpected(SchedulerRecipeError::invalid_recipe(std::move(*message)));
  }

  Recipe recipe = std::move(*read);
  recipe.ensure_analyze_for_developer();
  recipe.ensure_summon_for_subrecipes();
  if (auto fault = check_recipe(recipe, prepared->variables))
    return std::unexpected(SchedulerRecipeError::invalid_recipe(std::move(*fault)));
  return recipe;
}

}  // namespace nuvex::recipe
