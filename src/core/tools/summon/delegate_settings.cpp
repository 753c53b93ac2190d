#include "core/tools/summon/delegate_settings.hpp"

#include <cstdlib>
#include <limits>
#include <system_error>

#include "base/record_codec.hpp"
#include "base/utf8.hpp"
#include "core/recipe/recipe_read.hpp"
#include "providers/model_setup.hpp"
#include "store/config/config.hpp"

namespace nuvex::tools::summon {
namespace {

namespace codec = base::codec;
namespace fs = std::filesystem;
using base::Json;

inline constexpr auto kDelegateFields = codec::record<DelegateParams>(
    "DelegateParams", codec::optional("instructions", &DelegateParams::instructions),
    codec::optional("source", &DelegateParams::source),
    codec::optional("parameters", &DelegateParams::parameters).via(codec::object),
    codec::optional("extensions", &DelegateParams::extensions), codec::optional("provider", &DelegateParams::provider),
    codec::optional("model", &DelegateParams::model), codec::optional("temperature", &DelegateParams::temperature),
    codec::optional("max_turns", &DelegateParams::max_turns), codec::optional("context", &DelegateParams::context),
    codec::optional("working_dir", &DelegateParams::working_dir),
    codec::defaulted("async", &DelegateParams::async));

constexpr std::string_view kDelegateDescription =
    "Delegate a task to a subagent that runs independently with its own context.\n"
    "\n"
    "Modes:\n"
    "1. Ad-hoc: Provide `instructions` for a custom task\n"
    "2. Source-based: Provide `source` name to run a subrecipe, recipe, or agent\n"
    "3. Combined: Provide both `source` and `instructions` (e.g. source: \"deploy\", instructions: \"deploy to "
    "staging\")\n"
    "\n"
    "Effective Delegation:\n"
    "- Delegates only know the instructions and the source content you give them\n"
    "- Delegates cannot coordinate with each other: work on the same file conflicts\n"
    "- For parallel work use async: true, then load(source: \"<task_id>\") to wait for and get each result\n"
    "- For a single task, run synchronously\n"
    "\n"
    "Research (read-only) work can be parallelised freely.\n"
    "Work that writes must partition files strictly: no two delegates may touch the same file.\n"
    "\n"
    "Decompose the work, start async delegates, call load with each task id, then synthesize the results.";

Json property(const char* type, const char* description) { return Json{{"type", type}, {"description", description}}; }

// An environment value, none when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> recipe_max_turns(const session::Session& session) {
  if (!session.recipe) return std::nullopt;
  auto recipe = base::read_json_value<recipe::Recipe>(*session.recipe);
  if (!recipe || !recipe->settings) return std::nullopt;
  return recipe->settings->max_turns;
}

}  // namespace

base::Result<DelegateParams> from_json(Json& v, base::Tag<DelegateParams>) { return codec::read(kDelegateFields, v); }

std::optional<std::string> validate_delegate_params(const DelegateParams& params) {
  if (!params.instructions && !params.source) return "Must provide 'instructions' or 'source' (or both)";
  if (params.parameters && !params.source) return "'parameters' can only be used with 'source'";
  if (params.max_turns && *params.max_turns == 0) return "'max_turns' must be at least 1";
  return std::nullopt;
}

mcp::Tool create_delegate_tool() {
  Json properties = Json::object();
  properties["instructions"] = property("string", "Task instructions. Required for ad-hoc tasks.");
  properties["source"] = property("string", "Name of a recipe or agent to run.");
  properties["parameters"] = Json{{"type", "object"},
                                  {"additionalProperties", true},
                                  {"description", "Parameters for the source (only valid with source)."}};
  properties["extensions"] = Json{{"type", "array"},
                                  {"items", Json{{"type", "string"}}},
                                  {"description", "Extensions to enable. Omit to inherit all, empty array for none."}};
  properties["provider"] = property("string", "Override LLM provider.");
  properties["model"] = property("string", "Override model.");
  properties["temperature"] = property("number", "Override temperature.");
  properties["max_turns"] =
      Json{{"type", "integer"},
           {"minimum", 1},
           {"description",
            "Maximum turns for this delegate. Overrides recipe settings.max_turns and NUVEX_SUBAGENT_MAX_TURNS."}};
  properties["context"] =
      property("string",
               "Reference context to inject into the delegate's system prompt. Use for background information, file "
               "contents, or constraints the delegate needs but that aren't part of the task instructions.");
  properties["working_dir"] =
      property("string",
               "Working directory for the delegate. Must be within the parent session's working directory. Defaults "
               "to the parent's working directory.");
  properties["async"] =
      Json{{"type", "boolean"}, {"default", false}, {"description", "Run in background (default: false)."}};
  mcp::Tool tool;
  tool.name = "delegate";
  tool.description = std::string(kDelegateDescription);
  tool.input_schema = Json{{"type", "object"}, {"properties", std::move(properties)}};
  return tool;
}

std::uint64_t resolve_max_turns(const session::Session& parent) {
  if (auto limit = recipe_max_turns(parent)) return *limit;
  if (auto text = env_text("NUVEX_SUBAGENT_MAX_TURNS"))
    if (auto value = parse_unsigned(*text)) return *value;
  // The files alone: the environment's value was no number.
  if (auto values = config::Config::global().all_values(); values && values->is_object())
    if (const auto it = values->find("NUVEX_SUBAGENT_MAX_TURNS"); it != values->end())
      if (auto limit = base::read_json_value<std::uint64_t>(*it)) return *limit;
  return 25;
}

base::Expected<fs::path, std::string> resolve_working_dir(const fs::path& parent_dir, std::string_view requested) {
  const fs::path asked(requested);
  const fs::path joined = asked.is_absolute() ? asked : parent_dir / asked;
  std::error_code ec;
  const fs::path resolved = fs::canonical(joined, ec);
  if (ec)
    return std::unexpected("working_dir '" + std::string(requested) + "' could not be resolved: " + ec.message());
  fs::path parent = fs::canonical(parent_dir, ec);
  if (ec) parent = parent_dir;
  auto r = resolved.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++r) {
    if (p->empty() && std::next(p) == parent.end()) break;  // a trailing separator
    if (r == resolved.end() || *r != *p)
      return std::unexpected("working_dir '" + std::string(requested) + "' is outside the parent session directory");
  }
  if (!fs::is_directory(resolved, ec))
    return std::unexpected("working_dir '" + std::string(requested) + "' is not a directory");
  return resolved;
}

std::string get_task_description(const DelegateParams& params) {
  if (params.source && params.instructions) return *params.source + ": " + *params.instructions;
  if (params.source) return *params.source;
  if (params.instructions) return *params.instructions;
  return "Unknown task";
}

std::string format_parameters(const std::vector<recipe::RecipeParameter>& parameters) {
  std::string out = "Parameters:";
  for (const auto& p : parameters) {
    out += "\n  - " + p.key + " (" + std::string(recipe::to_string(p.input_type)) + ", " +
           std::string(recipe::to_string(p.requirement)) + ")";
    if (p.default_value) out += ", default: \"" + *p.default_value + "\"";
    if (p.options && !p.options->empty()) {
      out += ", options: [";
      for (std::size_t i = 0; i < p.options->size(); ++i) out += (i ? ", " : "") + (*p.options)[i];
      out += "]";
    }
    out += ": " + p.description;
  }
  return out;
}

bool is_session_id(std::string_view text) {
  const auto underscore = text.find('_');
  if (underscore == std::string_view::npos || text.find('_', underscore + 1) != std::string_view::npos) return false;
  const std::string_view date = text.substr(0, underscore);
  if (date.size() != 8) return false;
  for (char c : date)
    if (c < '0' || c > '9') return false;
  return true;
}

base::Expected<provider_types::ModelConfig, std::string> resolve_model_config(
    const DelegateParams& params, const std::optional<recipe::Settings>& settings, const session::Session& parent,
    std::string_view provider_name, const std::optional<std::string>& default_model) {
  const auto env_model = env_text("NUVEX_SUBAGENT_MODEL");
  const auto env_provider = env_text("NUVEX_SUBAGENT_PROVIDER");
  std::optional<std::string> file_model;
  std::optional<std::string> file_provider;
  if (auto values = config::Config::global().all_values(); values && values->is_object()) {
    auto text_of = [&](const char* key) -> std::optional<std::string> {
      const auto it = values->find(key);
      if (it == values->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    file_model = text_of("NUVEX_SUBAGENT_MODEL");
    file_provider = text_of("NUVEX_SUBAGENT_PROVIDER");
  }
  auto applies = [&](const std::optional<std::string>& model, const std::optional<std::string>& provider) {
    return model && (!provider || *provider == provider_name);
  };

  const provider_types::ModelConfig* parent_config = parent.model_config ? &*parent.model_config : nullptr;
  std::optional<std::string> model;
  if (settings && applies(settings->nuvex_model, settings->nuvex_provider)) model = settings->nuvex_model;
  else if (applies(env_model, env_provider)) model = env_model;
  else if (applies(params.model, params.provider)) model = params.model;
  else if (applies(file_model, file_provider)) model = file_model;
  else if (parent_config && (!parent.provider_name || *parent.provider_name == provider_name))
    model = parent_config->model_name;
  else if (default_model && !default_model->empty()) model = default_model;
  if (!model)
    return std::unexpected("No model configured for provider '" + std::string(provider_name) +
                           "'; set NUVEX_SUBAGENT_MODEL");

  std::optional<provider_types::ModelConfig> out;
  if (parent_config && (!parent.provider_name || *parent.provider_name == provider_name) &&
      parent_config->model_name == *model) {
    out.emplace(*parent_config);
  } else {
    auto built = providers::model_config_from_user_config_with_session_settings(provider_name, *model, parent_config);
    if (!built) return std::unexpected(built.error().full_message());
    out.emplace(std::move(*built));
    if (parent_config) {
      out->toolshim = parent_config->toolshim;
      out->toolshim_model = parent_config->toolshim_model;
      if (!out->temperature) out->temperature = parent_config->temperature;
    }
  }
  if (params.temperature) out->temperature = params.temperature;
  else if (settings && settings->temperature) out->temperature = settings->temperature;
  return std::move(*out);
}

}  // namespace nuvex::tools::summon
