#include "cli/commands/configure/tool_permission_dialog.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/cancellation.hpp"
#include "base/utf8.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "core/agents/agent.hpp"
#include "core/agents/extension/extension_info.hpp"
#include "core/agents/extension_manager/lease.hpp"
#include "core/agents/extension_manager/manager.hpp"
#include "core/session/session_manager.hpp"
#include "providers/init/create.hpp"
#include "providers/model_setup.hpp"
#include "store/config/config.hpp"
#include "store/config/extensions.hpp"
#include "store/config/permission_file.hpp"
#include "term/style.hpp"

namespace nuvex::cli::configure {

namespace {

using config::StoredPermissionLevel;

struct Level {
  StoredPermissionLevel level;
  SelectItem item;
};

const Level kLevels[] = {
    {StoredPermissionLevel::AlwaysAllow, {"always_allow", "Always Allow", "Allow this tool to execute without asking"}},
    {StoredPermissionLevel::AskBefore, {"ask_before", "Ask Before", "Prompt before executing this tool"}},
    {StoredPermissionLevel::NeverAllow, {"never_allow", "Never Allow", "Prevent this tool from executing"}},
};

std::string level_text(std::optional<StoredPermissionLevel> level) {
  if (!level) return "Not Set";
  for (const auto& l : kLevels)
    if (l.level == *level) return l.item.label;
  return "Not Set";
}

// The first sentence is enough to tell the tools apart in the list.
std::string tool_hint(std::string_view description) {
  return std::string(base::trim_white_space(description.substr(0, description.find('.'))));
}

std::filesystem::path working_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : dir;
}

// Extension and tool names come from settings and from the servers.
void print_marked(term::Style style, std::string_view mark, std::string_view text) {
  term::write(term::Stream::Out,
              term::paint_for(term::Stream::Out, style.italic(), mark) + output::clean_terminal_text(text) + "\n");
}

}  // namespace

base::Result<void> configure_tool_permissions_dialog(Prompter& prompter) {
  const auto& settings = config::Config::global();

  std::vector<std::string> names{"platform"};
  for (const auto& extension : config::extensions::get_enabled_extensions()) names.push_back(extension.name());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<SelectItem> extension_items;
  for (const auto& name : names) extension_items.push_back({name, name, ""});
  SelectOptions filtered;
  filtered.filter = true;
  const std::string chosen =
      NUVEX_TRY(prompter.select("Choose an extension to configure tools", extension_items, filtered));

  auto provider_name = settings.get_nuvex_provider();
  if (!provider_name) return base::fail("No provider configured. Please set model provider first");
  auto model_name = settings.get_nuvex_model();
  if (!model_name) return base::fail("No model configured. Please set model first");

  auto base_config = NUVEX_TRY(providers::base_model_config_from_user_config(*provider_name, *model_name));
  auto model_config = NUVEX_TRY(providers::materialize_model_config(*provider_name, std::move(base_config)));

  auto agent = NUVEX_TRY(agents::Agent::create());
  const auto session = NUVEX_TRY(agent->sessions()->create_session(
      working_dir(), "Tool Permission Configuration", session::SessionType::Hidden, agent->nuvex_mode(), {}));

  const auto extension = config::extensions::get_extension_by_name(chosen);
  if (!extension) {
    print_marked(term::Style{}.yellow(), "Warning", " Configuration not found for extension: " + chosen);
    return {};
  }
  if (auto added = agent->add_extension(*extension, session.id); !added)
    print_marked(term::Style{}.red(), "Error", " Failed to check extension: " + extension->name());

  auto provider = NUVEX_TRY(providers::init::create(*provider_name, {*extension}));
  NUVEX_TRY(agent->update_provider(std::move(provider), std::move(model_config), session.id));

  auto permissions = NUVEX_TRY(config::PermissionManager::instance());
  const std::string key = config::extensions::name_to_key(chosen);
  std::vector<agents::extension::ToolInfo> tools;
  for (const auto& tool : agent->extensions()->current_lease(session.id).tools_for(key))
    tools.push_back({tool.name, tool.description.value_or(""), agents::extension_manager::get_parameter_names(tool),
                     permissions->get_user_permission(tool.name)});

  std::vector<SelectItem> tool_items;
  for (const auto& tool : tools) tool_items.push_back({tool.name, tool.name, tool_hint(tool.description)});
  const std::string tool_name = NUVEX_TRY(prompter.select("Choose a tool to update permission", tool_items, filtered));
  const auto tool = std::find_if(tools.begin(), tools.end(), [&](const auto& t) { return t.name == tool_name; });
  if (tool == tools.end()) return base::fail("no tool " + tool_name);

  std::vector<SelectItem> level_items;
  for (const auto& l : kLevels) level_items.push_back(l.item);
  const std::string level_value = NUVEX_TRY(prompter.select(
      "Set permission level for tool " + tool_name + ", current permission level: " + level_text(tool->permission),
      level_items));
  const auto level =
      std::find_if(std::begin(kLevels), std::end(kLevels), [&](const Level& l) { return l.item.value == level_value; });
  if (level == std::end(kLevels)) return base::fail("no permission level " + level_value);

  NUVEX_TRY(permissions->update_user_permission(tool_name, level->level));
  NUVEX_TRY(prompter.outro("Updated permission level for tool " + output::sanitize_terminal_line(tool_name) + " to " +
                           level->item.label + "."));
  return prompter.outro("Changes saved to " + permissions->file_path().native());
}

}  // namespace nuvex::cli::configure
