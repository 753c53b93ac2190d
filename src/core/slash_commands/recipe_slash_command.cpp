#include "core/slash_commands/recipe_slash_command.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <system_error>

#include "base/contained_file.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/recipe/build_recipe.hpp"
#include "core/recipe/validate_recipe.hpp"
#include "provider_types/conversation/text_utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::slash_commands::recipe_slash_command {
namespace {

using recipe::ParameterValues;

bool names_a_parameter(std::string_view word) { return word.size() >= 2 && word.starts_with("--"); }

bool contains(const std::vector<std::string>& keys, std::string_view key) {
  return std::ranges::find(keys, key) != keys.end();
}

std::string not_valid(std::string_view name, std::string_view reason) {
  return fmt::format("Recipe /{} is not valid: {}", name, reason);
}

}  // namespace

std::vector<SlashCommandMapping> list_commands() {
  auto mappings = config::Config::global().get_param<std::vector<SlashCommandMapping>>(kSlashCommandsKey);
  if (!mappings) {
    base::log::warn(fmt::format("Failed to load {}: {}. Falling back to empty list.", kSlashCommandsKey,
                                mappings.error().display()));
    return {};
  }
  return std::move(*mappings);
}

namespace {

// One change of the bindings, read and written under the settings' write
// lock so that two changes at once cannot lose one another.
base::Result<void> change_slash_commands(
    const std::function<config::ConfigResult<void>(std::vector<SlashCommandMapping>&)>& change) {
  auto saved = config::Config::global().update_settings([&](config::Mapping& values) -> config::ConfigResult<bool> {
    std::vector<SlashCommandMapping> mappings;
    NUVEX_TRY(change(mappings));
    values[std::string(kSlashCommandsKey)] = base::to_json_value(mappings);
    return true;
  });
  if (!saved) return base::fail(fmt::format("Failed to save slash commands: {}", saved.error().display()));
  return {};
}

}  // namespace

base::Result<void> save_slash_commands(std::vector<SlashCommandMapping> mappings) {
  return change_slash_commands([&](std::vector<SlashCommandMapping>& stored) -> config::ConfigResult<void> {
    stored = std::move(mappings);
    return {};
  });
}

base::Result<void> set_recipe_slash_command(const std::filesystem::path& recipe_path,
                                            std::optional<std::string_view> command) {
  const std::string path = base::to_valid_utf8(recipe_path.native());
  std::optional<std::string> normalized;
  if (command) normalized = normalize_command(*command);
  return change_slash_commands([&](std::vector<SlashCommandMapping>& mappings) -> config::ConfigResult<void> {
    // Bindings that do not read are the user's to mend; writing the one
    // changed binding in their place would drop all the others.
    auto stored = config::Config::global().get_param<std::vector<SlashCommandMapping>>(kSlashCommandsKey);
    if (!stored && stored.error().kind() != config::ConfigError::Kind::NotFound)
      return std::unexpected(config::ConfigError::deserialize(
          fmt::format("the {} setting does not read as slash commands ({}), and nuvex leaves it as it is until it is "
                      "fixed",
                      kSlashCommandsKey, stored.error().display())));
    if (stored) mappings = std::move(*stored);
    std::erase_if(mappings, [&](const SlashCommandMapping& mapping) { return mapping.recipe_path == path; });
    if (normalized && !normalized->empty()) mappings.push_back({*normalized, path});
    return {};
  });
}

std::optional<std::string> get_recipe_for_command(std::string_view command) {
  const std::string wanted = normalize_command(command);
  for (auto& mapping : list_commands())
    if (mapping.command == wanted) return std::move(mapping.recipe_path);
  return std::nullopt;
}

base::Result<ParameterValues> parse_recipe_args(std::string_view args, const std::vector<std::string>& positional,
                                                const std::vector<std::string>& named) {
  const std::vector<std::string> words = NUVEX_TRY(conversation::split_command_args(args));
  std::vector<std::string> positional_words;
  ParameterValues named_values;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!names_a_parameter(word)) {
      positional_words.push_back(word);
      continue;
    }
    const std::string key = word.substr(2);
    if (contains(positional, key))
      return base::fail(fmt::format("Parameter '{}' is required; pass it positionally, not as --{}", key, key));
    if (!contains(named, key)) return base::fail(fmt::format("Unknown parameter: --{}", key));
    if (i + 1 >= words.size() || names_a_parameter(words[i + 1]))
      return base::fail(fmt::format("Missing value for --{}", key));
    named_values.emplace_back(key, words[++i]);
  }

  ParameterValues values;
  if (positional.size() == 1) {
    if (!positional_words.empty())
      values.emplace_back(positional.front(), fmt::format("{}", fmt::join(positional_words, " ")));
  } else {
    if (positional_words.size() > positional.size())
      return base::fail(fmt::format("Unexpected positional argument: {}", positional_words[positional.size()]));
    for (std::size_t i = 0; i < positional_words.size(); ++i)
      values.emplace_back(positional[i], std::move(positional_words[i]));
  }
  for (auto& value : named_values) values.push_back(std::move(value));
  return values;
}

std::optional<std::filesystem::path> recipe_directory(const std::filesystem::path& recipe_file) {
  if (!recipe_file.has_filename()) return std::nullopt;
  const std::filesystem::path parent = recipe_file.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

base::Expected<std::optional<ResolvedRecipeCommand>, std::string> resolve_command(std::string_view name,
                                                                                  std::string_view args) {
  const auto bound = get_recipe_for_command(fmt::format("/{}", name));
  if (!bound) return std::nullopt;
  const std::filesystem::path path(*bound);
  std::error_code ec;
  // A binding whose file is gone stands aside for the other kinds of command.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;

  auto text = base::read_file_within(path, base::kSourceFileMaxBytes);
  if (!text) return std::unexpected(not_valid(name, text.error().message()));
  const auto found_dir = recipe_directory(path);
  if (!found_dir) return std::unexpected(not_valid(name, "unable to resolve recipe directory"));
  const std::filesystem::path& recipe_dir = *found_dir;

  // The declared parameters, read from the template without rendering it.
  auto validated = recipe::validate_recipe_template(*text, base::to_valid_utf8(recipe_dir.native()));
  if (!validated) return std::unexpected(not_valid(name, validated.error().message()));
  const recipe::Recipe declared = std::move(*validated).into_recipe();
  std::vector<std::string> positional;
  std::vector<std::string> named;
  for (const auto& parameter : declared.parameters.value_or(std::vector<recipe::RecipeParameter>{}))
    (parameter.requirement == recipe::RecipeParameterRequirement::Optional ? named : positional)
        .push_back(parameter.key);

  recipe::ParameterValues values;
  if (!args.empty() && positional.size() == 1 && named.empty()) {
    // The whole text is the one value, quotes and spacing as typed.
    values.emplace_back(positional.front(), std::string(args));
  } else if (!args.empty()) {
    auto parsed = parse_recipe_args(args, positional, named);
    if (!parsed) return std::unexpected(fmt::format("Recipe /{}: {}", name, parsed.error().message()));
    values = std::move(*parsed);
  }

  auto built = recipe::build_recipe_from_template(*text, recipe_dir, values);
  if (!built) {
    const recipe::RecipeError& error = built.error();
    if (error.kind() == recipe::RecipeError::Kind::MissingParameters)
      return std::unexpected(
          not_valid(name, fmt::format("requires parameter(s): {}.", fmt::join(error.missing(), ", "))));
    return std::unexpected(not_valid(name, error.message()));
  }

  std::vector<std::string_view> parts;
  if (built->instructions) parts.push_back(*built->instructions);
  if (built->prompt) parts.push_back(*built->prompt);
  std::string prompt = fmt::format("{}", fmt::join(parts, "\n\n"));
  return ResolvedRecipeCommand{std::move(*built), std::move(prompt)};
}

}  // namespace nuvex::slash_commands::recipe_slash_command
