#pragma once

// The `delegate` tool as the model sees it, its arguments, and the pure
// choices made from them: the subagent's model configuration, turn limit
// and working folder, the task's description, a recipe's parameter summary
// and the test that tells a background task's id from a source name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "core/recipe/recipe.hpp"
#include "core/session/session.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/model_config.hpp"

namespace nuvex::tools::summon {

struct DelegateParams {
  std::optional<std::string> instructions;
  std::optional<std::string> source;
  // An object; its values of any kind.
  std::optional<base::Json> parameters;
  std::optional<std::vector<std::string>> extensions;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<float> temperature;
  std::optional<std::uint64_t> max_turns;
  std::optional<std::string> context;
  std::optional<std::string> working_dir;
  bool async = false;
};

// Unknown keys are ignored; a key given twice or a value of the wrong type
// is refused with the reader's text.
base::Result<DelegateParams> from_json(base::Json& v, base::Tag<DelegateParams>);

// The first rule broken, as the text the model reads.
std::optional<std::string> validate_delegate_params(const DelegateParams& params);

mcp::Tool create_delegate_tool();

// The parent's recipe limit, NUVEX_SUBAGENT_MAX_TURNS from the environment
// (unsigned decimal, an optional "+"), the configured value, else 25.
std::uint64_t resolve_max_turns(const session::Session& parent);

// Canonical and inside `parent_dir`, else the text the model reads.
base::Expected<std::filesystem::path, std::string> resolve_working_dir(const std::filesystem::path& parent_dir,
                                                                       std::string_view requested);

std::string get_task_description(const DelegateParams& params);

std::string format_parameters(const std::vector<recipe::RecipeParameter>& parameters);

// Eight ASCII digits, "_", and anything without a further "_".
bool is_session_id(std::string_view text);

base::Expected<provider_types::ModelConfig, std::string> resolve_model_config(
    const DelegateParams& params, const std::optional<recipe::Settings>& settings, const session::Session& parent,
    std::string_view provider_name, const std::optional<std::string>& default_model);

}  // namespace nuvex::tools::summon
