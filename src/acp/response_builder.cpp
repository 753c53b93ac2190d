#include "acp/response_builder.hpp"

#include <algorithm>
#include <utility>

#include "base/overloaded.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "core/slash_commands/slash_command.hpp"
#include "provider_types/thinking.hpp"
#include "providers/init/registry_cell.hpp"
#include "store/config/config.hpp"

namespace nuvex::acp::response_builder {

using base::Json;
using conversation::NuvexMode;
using provider_types::ThinkingEffort;

std::string format_utc_z(session::TimePoint time) {
  std::string text = base::format_rfc3339_utc_offset(time);
  constexpr std::string_view kOffset = "+00:00";
  if (text.ends_with(kOffset)) text.replace(text.size() - kOffset.size(), kOffset.size(), "Z");
  return text;
}

Json session_meta(const session::Session& session) {
  Json meta = Json::object();
  meta["messageCount"] = session.message_count;
  meta["createdAt"] = format_utc_z(session.created_at);
  if (session.last_message_at) meta["lastMessageAt"] = format_utc_z(*session.last_message_at);
  if (session.archived_at) meta["archivedAt"] = format_utc_z(*session.archived_at);
  meta["userSetName"] = session.user_set_name;
  meta["sessionType"] = std::string(session::to_string(session.session_type));
  meta["hasRecipe"] = session.recipe.has_value();
  if (session.project_id) meta["projectId"] = *session.project_id;
  if (session.parent_session_id) meta["parentSessionId"] = *session.parent_session_id;
  if (session.provider_name) meta["providerId"] = *session.provider_name;
  if (session.model_config) meta["modelId"] = session.model_config->model_name;
  if (session.last_message_snippet) meta["lastMessageSnippet"] = *session.last_message_snippet;
  return meta;
}

Json session_response_meta(const session::Session& session,
                           const std::vector<agents::ExtensionLoadResult>& extension_results) {
  Json meta = Json::object();
  if (session.recipe) meta["recipe"] = *session.recipe;
  if (session.user_recipe_values) {
    Json values = Json::object();
    for (const auto& [name, value] : *session.user_recipe_values) values[name] = value;
    meta["userRecipeValues"] = std::move(values);
  }
  Json results = Json::array();
  for (const auto& result : extension_results) {
    Json entry{{"name", result.name}, {"success", result.success}};
    if (result.error) entry["error"] = *result.error;
    results.push_back(std::move(entry));
  }
  meta["extensionResults"] = std::move(results);
  meta["workingDir"] = base::to_valid_utf8(session.working_dir.native());
  return meta;
}

acp_sdk::SessionInfo build_session_info(const session::Session& session) {
  acp_sdk::SessionInfo info;
  info.session_id = session.id;
  info.cwd = base::to_valid_utf8(session.working_dir.native());
  if (!session.name.empty()) info.title = session.name;
  info.updated_at = base::format_rfc3339_utc_offset(session.updated_at);
  info.meta = session_meta(session);
  return info;
}

namespace {

struct ModeRow {
  std::string_view id;
  std::string_view description;
};
constexpr ModeRow kModes[] = {
    {"auto", "Automatically approve tool calls"},
    {"approve", "Ask before every tool call"},
    {"smart_approve", "Ask only for sensitive tool calls"},
    {"chat", "Chat only, no tool calls"},
};

}  // namespace

AcpResult<acp_sdk::SessionModeState> build_mode_state(NuvexMode mode) {
  acp_sdk::SessionModeState state;
  state.current_mode_id = std::string(conversation::to_string(mode));
  for (const auto& row : kModes) {
    if (!conversation::parse_nuvex_mode(row.id)) {
      return std::unexpected(internal_error_with_data("Failed to parse NuvexMode variant: " + std::string(row.id)));
    }
    state.available_modes.push_back({std::string(row.id), std::string(row.id), std::string(row.description), {}});
  }
  return state;
}

ModelSelection build_model_state(std::string_view current_model_id, const inventory::ProviderInventoryEntry& entry) {
  ModelSelection selection;
  selection.current_model_id = std::string(current_model_id);
  bool listed = false;
  for (const auto& model : entry.models) {
    selection.models.push_back({model.id, model.name});
    listed = listed || model.id == current_model_id;
  }
  if (!listed) {
    selection.models.insert(selection.models.begin(), {std::string(current_model_id), std::string(current_model_id)});
  }
  return selection;
}

std::vector<ProviderOptionEntry> provider_options_from(std::vector<ProviderOptionEntry> entries,
                                                       const std::optional<std::string>& current_provider_id) {
  auto by_id = [](const ProviderOptionEntry& a, const ProviderOptionEntry& b) { return a.id < b.id; };
  std::stable_sort(entries.begin(), entries.end(), by_id);
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const ProviderOptionEntry& a, const ProviderOptionEntry& b) { return a.id == b.id; }),
                entries.end());
  // A provider the registry no longer knows (a removed custom one) stays
  // selectable, so the client can show what the session uses.
  if (current_provider_id && *current_provider_id != "nuvex" &&
      std::none_of(entries.begin(), entries.end(), [&](const auto& e) { return e.id == *current_provider_id; })) {
    entries.push_back({*current_provider_id, *current_provider_id});
    std::stable_sort(entries.begin(), entries.end(), by_id);
  }
  // "nuvex" is the default provider's stand-in; a registry entry of that
  // name would only show it twice.
  std::erase_if(entries, [](const ProviderOptionEntry& e) { return e.id == "nuvex"; });
  entries.insert(entries.begin(), {"nuvex", "Nuvex (Default)"});
  return entries;
}

std::vector<ProviderOptionEntry> build_provider_options(const std::optional<std::string>& current_provider_id) {
  std::vector<ProviderOptionEntry> registered;
  if (auto listing = providers::init::provider_names()) {
    registered.reserve(listing->size());
    for (auto& [name, display_name] : *listing) registered.push_back({std::move(name), std::move(display_name)});
  }
  return provider_options_from(std::move(registered), current_provider_id);
}

namespace {

acp_sdk::SessionConfigSelectOption choice(std::string value, std::string name,
                                          std::optional<std::string> description = std::nullopt) {
  return {std::move(value), std::move(name), std::move(description), std::nullopt};
}

acp_sdk::SessionConfigOption select_option(std::string id, std::string name, std::optional<std::string> description,
                                           std::optional<std::string> category, std::string current,
                                           std::vector<acp_sdk::SessionConfigSelectOption> choices) {
  acp_sdk::SessionConfigOption option;
  option.id = std::move(id);
  option.name = std::move(name);
  option.description = std::move(description);
  option.category = std::move(category);
  option.kind = acp_sdk::SessionConfigSelect{std::move(current), std::move(choices)};
  return option;
}

std::vector<acp_sdk::SessionConfigSelectOption> level_choices(std::initializer_list<std::string_view> levels) {
  std::vector<acp_sdk::SessionConfigSelectOption> out;
  for (auto level : levels) out.push_back(choice(std::string(level), std::string(level)));
  return out;
}

std::pair<std::string, std::vector<acp_sdk::SessionConfigSelectOption>> standard_effort(
    const provider_types::ModelConfig& model_config) {
  if (!model_config.is_reasoning_model()) return {"off", level_choices({"off"})};
  std::optional<ThinkingEffort> effort = model_config.thinking_effort();
  if (!effort) effort = config::Config::global().get_nuvex_thinking_effort();
  if (model_config.is_glm_5_3_reasoning_model() || model_config.is_kimi_k3_reasoning_model()) {
    // These models know only three levels; the others fold onto them.
    std::string current = "max";
    if (effort) {
      switch (*effort) {
        case ThinkingEffort::Off:
        case ThinkingEffort::Low: current = "low"; break;
        case ThinkingEffort::Medium:
        case ThinkingEffort::High: current = "high"; break;
        case ThinkingEffort::Max: current = "max"; break;
      }
    }
    return {current, level_choices({"low", "high", "max"})};
  }
  return {effort ? std::string(provider_types::to_string(*effort)) : std::string("off"),
          level_choices({"off", "low", "medium", "high", "max"})};
}

std::pair<std::string, std::vector<acp_sdk::SessionConfigSelectOption>> agent_effort(
    const provider_types::ThinkingEffortCapability& capability, const provider_types::ModelConfig& model_config) {
  std::vector<acp_sdk::SessionConfigSelectOption> choices;
  for (const auto& option : capability.options) choices.push_back(choice(option.value, option.name));
  // The session's own effort when the agent offers it, else the agent's
  // current value, else its first option.
  if (auto effort = model_config.thinking_effort()) {
    const std::string_view wanted = provider_types::to_string(*effort);
    for (const auto& option : capability.options) {
      if (option.value == wanted) return {option.value, std::move(choices)};
    }
  }
  if (capability.current_value) return {*capability.current_value, std::move(choices)};
  if (!capability.options.empty()) return {capability.options.front().value, std::move(choices)};
  return {std::string(), std::move(choices)};
}

}  // namespace

std::vector<acp_sdk::SessionConfigOption> build_config_options(const acp_sdk::SessionModeState& modes,
                                                               const ModelSelection& models,
                                                               const provider_types::ModelConfig& model_config,
                                                               std::string_view provider_id,
                                                               const std::vector<ProviderOptionEntry>& providers,
                                                               const provider_types::ThinkingEffortSupport& support) {
  std::vector<acp_sdk::SessionConfigOption> options;

  std::vector<acp_sdk::SessionConfigSelectOption> provider_choices;
  for (const auto& entry : providers) provider_choices.push_back(choice(entry.id, entry.label));
  options.push_back(select_option("provider", "Provider", std::nullopt, std::nullopt, std::string(provider_id),
                                  std::move(provider_choices)));

  std::vector<acp_sdk::SessionConfigSelectOption> mode_choices;
  for (const auto& mode : modes.available_modes) mode_choices.push_back(choice(mode.id, mode.name, mode.description));
  options.push_back(
      select_option("mode", "Mode", std::nullopt, "mode", modes.current_mode_id, std::move(mode_choices)));

  std::vector<acp_sdk::SessionConfigSelectOption> model_choices;
  for (const auto& model : models.models) model_choices.push_back(choice(model.id, model.name));
  options.push_back(
      select_option("model", "Model", std::nullopt, "model", models.current_model_id, std::move(model_choices)));

  auto [current, effort_choices] = std::visit(
      base::Overloaded{
          [&](const provider_types::ThinkingEffortSupport::StandardLevels&) { return standard_effort(model_config); },
          [](const provider_types::ThinkingEffortSupport::NoEffortControl&) {
            return std::pair{std::string("off"), level_choices({"off"})};
          },
          [&](const provider_types::ThinkingEffortSupport::AgentOptions& agent) {
            return agent_effort(agent.capability, model_config);
          },
      },
      support.value);
  options.push_back(select_option("thinking_effort", "Thinking effort",
                                  "Controls reasoning effort for models that support extended thinking.",
                                  "thought_level", std::move(current), std::move(effort_choices)));
  return options;
}

provider_types::ThinkingEffortSupport agent_thinking_effort_support(const agents::Agent& agent) {
  auto provider = agent.get_provider();
  if (!provider || !*provider) return {};
  return (*provider)->thinking_effort_support();
}

AcpResult<SessionSetupConfig> build_session_setup_config(const inventory::ProviderInventoryService* inventory,
                                                         const session::Session& session,
                                                         const provider_types::ThinkingEffortSupport& support) {
  SessionSetupConfig setup;
  setup.modes = NUVEX_TRY(build_mode_state(session.nuvex_mode));
  if (!inventory || !session.provider_name || !session.model_config) return setup;
  auto entry = inventory->find_entry_for_provider(*session.provider_name);
  if (!entry) return setup;
  auto models = build_model_state(session.model_config->model_name, *entry);
  auto providers = build_provider_options(session.provider_name);
  setup.config_options =
      build_config_options(setup.modes, models, *session.model_config, *session.provider_name, providers, support);
  return setup;
}

UsageUpdates build_usage_updates(const session::Session& session,
                                 const std::optional<session::SessionUsageTotals>& totals, std::size_t context_limit) {
  return build_usage_updates(session.id, session.usage.total_tokens, totals, context_limit);
}

UsageUpdates build_usage_updates(const std::string& session_id, std::optional<std::int64_t> used_tokens,
                                 const std::optional<session::SessionUsageTotals>& totals, std::size_t context_limit) {
  const std::int64_t total = used_tokens.value_or(0);
  const std::uint64_t used = total > 0 ? static_cast<std::uint64_t>(total) : 0;
  auto non_negative = [](std::int32_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : std::uint64_t{0}; };

  protocol_types::SessionUsageUpdate nuvex;
  nuvex.used = used;
  nuvex.context_limit = context_limit;
  if (totals) {
    nuvex.accumulated_input_tokens = non_negative(totals->input_tokens);
    nuvex.accumulated_output_tokens = non_negative(totals->output_tokens);
    nuvex.accumulated_cost = totals->total_cost;
  }

  acp_sdk::UsageUpdate standard;
  standard.used = used;
  standard.size = context_limit;
  if (totals && totals->total_cost) standard.cost = acp_sdk::Cost{*totals->total_cost, "USD", std::nullopt};

  return {protocol_types::NuvexSessionNotification{session_id, std::move(nuvex)},
          acp_sdk::SessionNotification{session_id, std::move(standard), std::nullopt}};
}

acp_sdk::AvailableCommand slash_command_to_available_command(const slash_commands::SlashCommandEntry& entry) {
  acp_sdk::AvailableCommand command;
  command.name = entry.name;
  command.description = entry.description;
  if (entry.input_hint) command.input = acp_sdk::UnstructuredCommandInput{*entry.input_hint, std::nullopt};
  Json meta{{"commandType", std::string(slash_commands::to_string(entry.command_type))}};
  if (entry.source_path) meta["sourcePath"] = *entry.source_path;
  command.meta = std::move(meta);
  return command;
}

base::Expected<void, jsonrpc::CallError> send_session_setup_notifications(
    const acp_sdk::ClientConnection& connection, const session::Session& session,
    const std::optional<session::SessionUsageTotals>& totals, std::size_t context_limit, bool custom_notifications) {
  auto usage = build_usage_updates(session, totals, context_limit);
  if (custom_notifications) {
    auto outgoing = usage.nuvex.to_notification();
    NUVEX_TRY(connection.notify(outgoing.method, std::move(outgoing.params)));
  }
  NUVEX_TRY(connection.session_update(usage.standard));

  acp_sdk::AvailableCommandsUpdate commands;
  const bool enabled = config::Config::global().get_param<bool>("NUVEX_SLASH_COMMANDS_ENABLED").value_or(true);
  if (enabled) {
    for (const auto& entry : slash_commands::slash_command::list_acp_commands(session.working_dir)) {
      commands.available_commands.push_back(slash_command_to_available_command(entry));
    }
  }
  return connection.session_update(acp_sdk::SessionNotification{session.id, std::move(commands), std::nullopt});
}

}  // namespace nuvex::acp::response_builder
