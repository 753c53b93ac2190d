#include "cli/commands/configure/existing_config_menu.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "cli/commands/configure/custom_provider.hpp"
#include "cli/commands/configure/extension_dialogs.hpp"
#include "cli/commands/configure/provider_dialog.hpp"
#include "cli/commands/configure/settings_dialogs.hpp"
#include "cli/commands/configure/tool_permission_dialog.hpp"
#include "providers/declarative/custom_providers.hpp"
#include "providers/declarative/declarative_config.hpp"
#include "providers/init/registry_cell.hpp"
#include "store/config/paths.hpp"
#include "term/style.hpp"

namespace nuvex::cli::configure {

namespace {

constexpr const char* kNoCustomProviders = "No custom providers added just yet.";

void print_opening() {
  const auto dim = term::Style{}.dim();
  term::write(term::Stream::Out,
              "\n" + term::paint_for(term::Stream::Out, dim, "This will update your existing config files") + "\n" +
                  term::paint_for(term::Stream::Out, dim, "  if you prefer, you can edit them directly at") + " " +
                  config::Paths::config_dir().native() + "\n\n");
}

base::Result<void> settings_menu(Prompter& prompter) {
  const std::vector<SelectItem> items = {
      {"nuvex_mode", "nuvex mode", "Configure nuvex mode"},
      {"telemetry", "Telemetry", "Enable or disable anonymous usage data collection"},
      {"tool_permission", "Tool Permission", "Set permission for individual tool of enabled extensions"},
      {"tool_output", "Tool Output", "Show more or less tool output"},
      {"max_turns", "Max Turns", "Set maximum number of turns without user input"},
      {"keyring", "Secret Storage", "Configure how secrets are stored (keyring vs file)"},
      {"experiment", "Toggle Experiment", "Enable or disable an experiment feature"},
      {"recipe", "nuvex recipe github repo", "nuvex will pull recipes from this repo if not found locally."},
  };
  const std::string choice = NUVEX_TRY(prompter.select("What setting would you like to configure?", items));
  // The tool permission dialog names the file it wrote itself.
  if (choice == "tool_permission") return configure_tool_permissions_dialog(prompter);
  if (choice == "nuvex_mode") NUVEX_TRY(configure_nuvex_mode_dialog(prompter));
  if (choice == "telemetry") NUVEX_TRY(configure_telemetry_dialog(prompter));
  if (choice == "tool_output") NUVEX_TRY(configure_tool_output_dialog(prompter));
  if (choice == "max_turns") NUVEX_TRY(configure_max_turns_dialog(prompter));
  if (choice == "keyring") NUVEX_TRY(configure_keyring_dialog(prompter));
  if (choice == "experiment") NUVEX_TRY(toggle_experiments_dialog(prompter));
  if (choice == "recipe") NUVEX_TRY(configure_recipe_dialog(prompter));
  return print_config_file_saved(prompter);
}

base::Result<void> custom_providers_menu(Prompter& prompter) {
  const std::vector<SelectItem> items = {
      {"add", "Add A Custom Provider", "Add a new OpenAI/Anthropic/Ollama compatible Provider"},
      {"remove", "Remove Custom Provider", "Remove an existing custom provider"},
  };
  const std::string choice = NUVEX_TRY(prompter.select("What would you like to do?", items));
  if (choice == "add") {
    NUVEX_TRY(add_provider(prompter));
  } else {
    NUVEX_TRY(remove_provider(prompter));
  }
  return print_config_file_saved(prompter);
}

}  // namespace

base::Result<void> handle_existing_config(Prompter& prompter) {
  print_opening();
  NUVEX_TRY(prompter.intro(term::paint(term::Style{}.black().on(term::Color::Cyan), " nuvex-configure ")));
  const std::vector<SelectItem> items = {
      {"providers", "Configure Providers", "Change provider or update credentials"},
      {"custom_providers", "Custom Providers", "Add custom provider with compatible API"},
      {"add", "Add Extension", "Connect to a new extension"},
      {"toggle", "Toggle Extensions", "Enable or disable connected extensions"},
      {"remove", "Remove Extension", "Remove an extension"},
      {"settings", "nuvex settings",
       "Set the nuvex mode, Tool Output, Tool Permissions, Experiment, nuvex recipe github repo and more"},
  };
  const std::string choice = NUVEX_TRY(prompter.select("What would you like to configure?", items));
  if (choice == "providers") {
    // A provider that was not saved has said why; the menu adds nothing.
    NUVEX_TRY(configure_provider_dialog(prompter));
    return {};
  }
  if (choice == "custom_providers") return custom_providers_menu(prompter);
  if (choice == "add") return configure_extensions_dialog(prompter);
  if (choice == "toggle") return toggle_extensions_dialog(prompter);
  if (choice == "remove") return remove_extension_dialog(prompter);
  return settings_menu(prompter);
}

base::Result<void> remove_provider(Prompter& prompter) {
  const auto dir = providers::declarative::custom_providers_dir();
  std::error_code ec;
  const auto status = std::filesystem::status(dir, ec);
  if (ec || !std::filesystem::exists(status)) return prompter.outro(kNoCustomProviders);
  const auto loaded = NUVEX_TRY(providers::declarative::load_custom_providers(dir));
  if (loaded.empty()) return prompter.outro(kNoCustomProviders);

  std::vector<SelectItem> items;
  for (const auto& provider : loaded) items.push_back({provider.name, provider.display_name, "Custom provider"});
  SelectOptions options;
  options.filter = true;
  const std::string chosen =
      NUVEX_TRY(prompter.select("Which custom provider would you like to remove?", items, options));
  if (auto cleaned = providers::init::cleanup_provider(chosen); !cleaned)
    base::log::warn("Failed to clean up provider cache: " + cleaned.error().full_message());
  NUVEX_TRY(providers::declarative::remove_custom_provider(chosen));
  return prompter.outro("Removed custom provider: " + chosen);
}

}  // namespace nuvex::cli::configure
