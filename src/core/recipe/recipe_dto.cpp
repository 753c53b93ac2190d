#include "core/recipe/recipe_dto.hpp"

#include <utility>

#include "base/overloaded.hpp"

namespace nuvex::recipe {

namespace {

namespace pt = protocol_types;
using Strings = std::vector<std::string>;
using config::ExtensionConfig;

std::optional<Strings> tool_filter(Strings tools) {
  if (tools.empty()) return std::nullopt;
  return tools;
}

// The enumerations list their names in the same order on both sides.
template <class To, class From>
To same_position(From value) {
  return static_cast<To>(static_cast<int>(value));
}

template <class To, class From, class Convert>
base::Result<std::optional<std::vector<To>>> convert_list(std::optional<std::vector<From>> from, Convert convert) {
  if (!from) return std::optional<std::vector<To>>();
  std::vector<To> out;
  out.reserve(from->size());
  for (auto& item : *from) out.push_back(NUVEX_TRY(convert(std::move(item))));
  return std::optional<std::vector<To>>(std::move(out));
}

template <class To, class From, class Convert>
std::optional<To> convert_optional(std::optional<From> from, Convert convert) {
  if (!from) return std::nullopt;
  return convert(std::move(*from));
}

pt::RecipeSettingsDto settings_dto(Settings s) {
  return {std::move(s.nuvex_provider), std::move(s.nuvex_model), s.temperature, s.max_turns};
}
Settings settings_of(pt::RecipeSettingsDto s) {
  return {std::move(s.nuvex_provider), std::move(s.nuvex_model), s.temperature, s.max_turns};
}

pt::RecipeParameterDto parameter_dto(RecipeParameter p) {
  return {std::move(p.key),
          same_position<pt::RecipeParameterInputTypeDto>(p.input_type),
          same_position<pt::RecipeParameterRequirementDto>(p.requirement),
          std::move(p.description),
          std::move(p.default_value),
          std::move(p.options)};
}
RecipeParameter parameter_of(pt::RecipeParameterDto p) {
  return {std::move(p.key),
          same_position<RecipeParameterInputType>(p.input_type),
          same_position<RecipeParameterRequirement>(p.requirement),
          std::move(p.description),
          std::move(p.default_value),
          std::move(p.options)};
}

pt::SubRecipeDto sub_recipe_dto(SubRecipe s) {
  return {std::move(s.name), std::move(s.path), std::move(s.values), s.sequential_when_repeated,
          std::move(s.description)};
}
SubRecipe sub_recipe_of(pt::SubRecipeDto s) {
  return {std::move(s.name), std::move(s.path), std::move(s.values), s.sequential_when_repeated,
          std::move(s.description)};
}

pt::RecipeRetryConfigDto retry_dto(RetryConfig r) {
  pt::RecipeRetryConfigDto out{.max_retries = r.max_retries,
                               .checks = {},
                               .on_failure = std::move(r.on_failure),
                               .timeout_seconds = r.timeout_seconds,
                               .on_failure_timeout_seconds = r.on_failure_timeout_seconds};
  out.checks.reserve(r.checks.size());
  for (auto& check : r.checks) out.checks.push_back({std::move(check.command)});
  return out;
}
RetryConfig retry_of(pt::RecipeRetryConfigDto r) {
  RetryConfig out{.max_retries = r.max_retries,
                  .checks = {},
                  .on_failure = std::move(r.on_failure),
                  .timeout_seconds = r.timeout_seconds,
                  .on_failure_timeout_seconds = r.on_failure_timeout_seconds};
  out.checks.reserve(r.checks.size());
  for (auto& check : r.checks) out.checks.push_back({SuccessCheck::Type::Shell, std::move(check.command)});
  return out;
}

base::Result<ExtensionConfig> extension_of(pt::RecipeExtensionDto dto) { return ExtensionConfig::from(std::move(dto)); }

}  // namespace

base::Result<pt::RecipeExtensionDto> to_recipe_extension_dto(ExtensionConfig config) {
  using Dto = pt::RecipeExtensionDto;
  return std::visit(base::Overloaded{
                        [](ExtensionConfig::Builtin& c) -> Dto {
                          return Dto::Builtin{std::move(c.name),
                                              std::move(c.description),
                                              std::move(c.display_name),
                                              c.timeout,
                                              c.bundled,
                                              tool_filter(std::move(c.available_tools))};
                        },
                        [](ExtensionConfig::Platform& c) -> Dto {
                          return Dto::Platform{std::move(c.name), std::move(c.description), std::move(c.display_name),
                                               c.bundled, tool_filter(std::move(c.available_tools))};
                        },
                        [](ExtensionConfig::Stdio& c) -> Dto {
                          return Dto::Stdio{std::move(c.name), std::move(c.description),
                                            std::move(c.cmd),  std::move(c.args),
                                            c.envs.get_env(),  std::move(c.env_keys),
                                            c.timeout,         std::move(c.cwd),
                                            c.bundled,         tool_filter(std::move(c.available_tools))};
                        },
                        [](ExtensionConfig::StreamableHttp& c) -> Dto {
                          return Dto::StreamableHttp{std::move(c.name),
                                                     std::move(c.description),
                                                     std::move(c.uri),
                                                     c.envs.get_env(),
                                                     std::move(c.env_keys),
                                                     std::move(c.headers),
                                                     c.timeout,
                                                     std::move(c.socket),
                                                     std::move(c.client_id),
                                                     std::move(c.client_secret_key),
                                                     std::move(c.scopes),
                                                     c.bundled,
                                                     tool_filter(std::move(c.available_tools))};
                        },
                    },
                    config.kind);
}

base::Result<pt::RecipeDto> to_recipe_dto(Recipe recipe) {
  pt::RecipeDto out;
  out.version = std::move(recipe.version);
  out.title = std::move(recipe.title);
  out.description = std::move(recipe.description);
  out.instructions = std::move(recipe.instructions);
  out.prompt = std::move(recipe.prompt);
  out.extensions =
      NUVEX_TRY(convert_list<pt::RecipeExtensionDto>(std::move(recipe.extensions), to_recipe_extension_dto));
  out.settings = convert_optional<pt::RecipeSettingsDto>(std::move(recipe.settings), settings_dto);
  out.activities = std::move(recipe.activities);
  out.author = convert_optional<pt::RecipeAuthorDto>(std::move(recipe.author), [](Author a) {
    return pt::RecipeAuthorDto{std::move(a.contact), std::move(a.metadata)};
  });
  out.parameters = NUVEX_TRY(convert_list<pt::RecipeParameterDto>(
      std::move(recipe.parameters),
      [](RecipeParameter p) -> base::Result<pt::RecipeParameterDto> { return parameter_dto(std::move(p)); }));
  out.response = convert_optional<pt::RecipeResponseDto>(
      std::move(recipe.response), [](Response r) { return pt::RecipeResponseDto{std::move(r.json_schema)}; });
  out.sub_recipes = NUVEX_TRY(convert_list<pt::SubRecipeDto>(
      std::move(recipe.sub_recipes),
      [](SubRecipe s) -> base::Result<pt::SubRecipeDto> { return sub_recipe_dto(std::move(s)); }));
  out.retry = convert_optional<pt::RecipeRetryConfigDto>(std::move(recipe.retry), retry_dto);
  return out;
}

base::Result<Recipe> recipe_from_dto(pt::RecipeDto dto) {
  Recipe out;
  out.version = std::move(dto.version);
  out.title = std::move(dto.title);
  out.description = std::move(dto.description);
  out.instructions = std::move(dto.instructions);
  out.prompt = std::move(dto.prompt);
  out.extensions = NUVEX_TRY(convert_list<ExtensionConfig>(std::move(dto.extensions), extension_of));
  out.settings = convert_optional<Settings>(std::move(dto.settings), settings_of);
  out.activities = std::move(dto.activities);
  out.author = convert_optional<Author>(std::move(dto.author), [](pt::RecipeAuthorDto a) {
    return Author{std::move(a.contact), std::move(a.metadata)};
  });
  out.parameters = NUVEX_TRY(convert_list<RecipeParameter>(
      std::move(dto.parameters),
      [](pt::RecipeParameterDto p) -> base::Result<RecipeParameter> { return parameter_of(std::move(p)); }));
  out.response = convert_optional<Response>(std::move(dto.response),
                                            [](pt::RecipeResponseDto r) { return Response{std::move(r.json_schema)}; });
  out.sub_recipes =
      NUVEX_TRY(convert_list<SubRecipe>(std::move(dto.sub_recipes), [](pt::SubRecipeDto s) -> base::Result<SubRecipe> {
        return sub_recipe_of(std::move(s));
      }));
  out.retry = convert_optional<RetryConfig>(std::move(dto.retry), retry_of);
  return out;
}

}  // namespace nuvex::recipe
