#include "core/tools/summon/task_config.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/session/extension_data.hpp"
#include "providers/init/create.hpp"
#include "store/config/config.hpp"
#include "store/config/extensions.hpp"

namespace nuvex::tools::summon {
namespace {

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

std::vector<config::ExtensionConfig> chosen_extensions(const DelegateParams& params, const session::Session& parent) {
  std::vector<config::ExtensionConfig> base;
  if (auto state = session::EnabledExtensionsState::from_extension_data(parent.extension_data))
    base = std::move(state->extensions);
  else
    base = config::extensions::get_enabled_extensions_with_config(config::Config::global());
  if (!params.extensions) return base;
  const auto& wanted = *params.extensions;
  std::vector<std::string> names;
  for (const auto& extension : base) names.push_back(extension.name());
  std::vector<config::ExtensionConfig> kept;
  for (auto& extension : base)
    if (std::ranges::find(wanted, extension.name()) != wanted.end()) kept.push_back(std::move(extension));
  std::vector<std::string> missing;
  for (const auto& name : wanted)
    if (std::ranges::find(names, name) == names.end() && std::ranges::find(missing, name) == missing.end())
      missing.push_back(name);
  if (!missing.empty())
    base::log::warn("Delegate requested extensions not available in session: " + quoted_list(missing) +
                    ". Available: " + quoted_list(names));
  return kept;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

base::Expected<turn::TaskConfig, std::string> build_task_config(const DelegateParams& params,
                                                                const recipe::Recipe& recipe,
                                                                const session::Session& parent,
                                                                const providers::ProviderSlot* parent_provider) {
  auto extensions = chosen_extensions(params, parent);
  const auto& settings = recipe.settings;

  std::optional<std::string> provider_name;
  if (settings && settings->nuvex_provider) provider_name = settings->nuvex_provider;
  else if (auto env = env_text("NUVEX_SUBAGENT_PROVIDER")) provider_name = std::move(env);
  else if (params.provider) provider_name = params.provider;
  else if (auto configured = config::Config::global().get_param<std::string>("NUVEX_SUBAGENT_PROVIDER"))
    provider_name = std::move(*configured);
  else if (parent.provider_name) provider_name = parent.provider_name;
  if (!provider_name) return std::unexpected(std::string("No provider configured"));

  auto entry = providers::init::get_from_registry(*provider_name);
  std::optional<std::string> default_model;
  if (entry) default_model = entry->metadata.default_model;
  auto model_config = NUVEX_TRY(resolve_model_config(params, settings, parent, *provider_name, default_model));

  std::shared_ptr<provider_types::Provider> provider;
  if (entry) {
    auto created = entry->create(extensions);
    if (!created) return std::unexpected(created.error().full_message());
    provider = std::move(*created);
  } else {
    auto current = parent_provider ? parent_provider->get() : nullptr;
    if (!current || current->get_name() != *provider_name || current->manages_own_context())
      return std::unexpected(entry.error().full_message());
    provider = std::move(current);
  }

  std::uint64_t max_turns = 0;
  if (params.max_turns) max_turns = *params.max_turns;
  else if (settings && settings->max_turns) max_turns = *settings->max_turns;
  else max_turns = resolve_max_turns(parent);
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
  if (max_turns < 1 || max_turns > kMost)
    return std::unexpected("max_turns must be between 1 and " + std::to_string(kMost) + " (got " +
                           std::to_string(max_turns) + ")");

  std::filesystem::path working_dir = parent.working_dir;
  if (params.working_dir) working_dir = NUVEX_TRY(resolve_working_dir(parent.working_dir, *params.working_dir));

  return turn::TaskConfig::create(std::move(provider), std::move(model_config), parent.id, std::move(working_dir),
                                  std::move(extensions), static_cast<std::uint32_t>(max_turns));
}

}  // namespace nuvex::tools::summon
