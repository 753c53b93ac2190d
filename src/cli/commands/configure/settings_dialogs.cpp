#include "cli/commands/configure/settings_dialogs.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "core/otel/telemetry_choice.hpp"
#include "store/config/config.hpp"
#include "store/config/experiments.hpp"
#include "store/config/paths.hpp"

namespace nuvex::cli::configure {

namespace {

using conversation::NuvexMode;

template <class T>
base::Result<T> lift(config::ConfigResult<T> r) {
  if (!r) return std::unexpected(r.error().into_error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// A setting the environment overrides would look unchanged after the dialog;
// saying so first spares the user the puzzle.
base::Result<void> environment_notice(Prompter& prompter, const char* variable) {
  if (!env_value(variable)) return {};
  return prompter.log(LogKind::Info, std::string("Notice: ") + variable +
                                         " environment variable is set and will override the configuration here.");
}

// Digits with an optional leading "+", within 32 bits.
std::optional<std::uint32_t> parse_turns(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// The secret-storage rule of the store, applied to what the files hold: the
// environment has its own notice.
bool file_storage_configured(const config::Config& config) {
  auto values = config.load_shared();
  if (!values) return false;
  auto found = (*values)->find("NUVEX_DISABLE_KEYRING");
  if (found == (*values)->end()) return false;
  const auto& v = *found;
  return (v.is_boolean() && v.get<bool>()) || v == "1" || v == "true";
}

}  // namespace

base::Result<NuvexMode> select_nuvex_mode(Prompter& prompter) {
  const std::vector<SelectItem> items = {
      {"auto", "Auto Mode", "Full file modification, extension usage, edit, create and delete files freely"},
      {"approve", "Approve Mode", "All tools, extensions and file modifications will require human approval"},
      {"smart_approve", "Smart Approve Mode",
       "Editing, creating, deleting files and using extensions will require human approval"},
      {"chat", "Chat Mode", "Engage with the selected provider without using tools, extensions, or file modification"},
  };
  const auto value = NUVEX_TRY(prompter.select("Which nuvex mode would you like to configure?", items));
  return conversation::parse_nuvex_mode(value);
}

base::Result<void> configure_nuvex_mode_dialog(Prompter& prompter) {
  NUVEX_TRY(environment_notice(prompter, "NUVEX_MODE"));
  const NuvexMode mode = NUVEX_TRY(select_nuvex_mode(prompter));
  NUVEX_TRY(lift(config::Config::global().set_param("NUVEX_MODE", mode)));
  switch (mode) {
    case NuvexMode::Auto: return prompter.outro("Set to Auto Mode - full file modification enabled");
    case NuvexMode::Approve:
      return prompter.outro("Set to Approve Mode - all tools and modifications require approval");
    case NuvexMode::SmartApprove: return prompter.outro("Set to Smart Approve Mode - modifications require approval");
    case NuvexMode::Chat: return prompter.outro("Set to Chat Mode - no tools or modifications enabled");
  }
  return {};
}

base::Result<void> configure_tool_output_dialog(Prompter& prompter) {
  NUVEX_TRY(environment_notice(prompter, "NUVEX_CLI_MIN_PRIORITY"));
  struct Level {
    SelectItem item;
    double priority;
    const char* closing;
  };
  const Level levels[] = {
      {{"high", "High Importance", ""}, 0.8, "Showing tool output of high importance only."},
      {{"medium", "Medium Importance", "Ex. results of file-writes"}, 0.2, "Showing tool output of medium importance."},
      {{"all", "All (default)", "Ex. shell command output"}, 0.0, "Showing all tool output."},
  };
  std::vector<SelectItem> items;
  for (const auto& level : levels) items.push_back(level.item);
  const auto value = NUVEX_TRY(prompter.select("Which tool output would you like to show?", items));
  for (const auto& level : levels) {
    if (level.item.value != value) continue;
    NUVEX_TRY(lift(config::Config::global().set_param("NUVEX_CLI_MIN_PRIORITY", level.priority)));
    return prompter.outro(level.closing);
  }
  return base::fail("unknown tool output level: " + value);
}

base::Result<void> configure_max_turns_dialog(Prompter& prompter) {
  const auto& config = config::Config::global();
  const std::uint32_t current = config.get_param<std::uint32_t>("NUVEX_MAX_TURNS").value_or(1000);
  InputOptions options;
  options.placeholder = std::to_string(current);
  options.default_value = std::to_string(current);
  options.validate = [](std::string_view text) -> std::optional<std::string> {
    const auto n = parse_turns(text);
    if (!n) return "Please enter a valid number";
    if (*n == 0) return "Value must be at least 1";
    return std::nullopt;
  };
  const auto answer = NUVEX_TRY(prompter.input("Set maximum number of agent turns without user input:", options));
  const auto turns = parse_turns(answer);
  if (!turns || *turns == 0) return base::fail("Please enter a valid number");
  NUVEX_TRY(lift(config.set_param("NUVEX_MAX_TURNS", *turns)));
  const std::string n = std::to_string(*turns);
  return prompter.outro("Set maximum turns to " + n + " - nuvex will ask for input after " + n +
                        " consecutive actions");
}

base::Result<void> configure_telemetry_dialog(Prompter& prompter) {
  NUVEX_TRY(environment_notice(prompter, "NUVEX_TELEMETRY_OFF"));
  const auto choice = otel::posthog::get_telemetry_choice();
  const char* status = !choice ? "Not set" : *choice ? "Enabled" : "Disabled";
  NUVEX_TRY(prompter.log(LogKind::Info, std::string("Current telemetry status: ") + status));
  const bool enabled =
      NUVEX_TRY(prompter.confirm("Share anonymous usage data to help improve nuvex?", choice.value_or(true)));
  NUVEX_TRY(lift(config::Config::global().set_param("NUVEX_TELEMETRY_ENABLED", enabled)));
  return prompter.outro(enabled ? "Telemetry enabled - thank you for helping improve nuvex!" : "Telemetry disabled");
}

base::Result<void> toggle_experiments_dialog(Prompter& prompter) {
  const auto experiments = config::ExperimentManager::get_all();
  if (experiments.empty()) return prompter.outro("No experiments supported yet.");
  std::vector<SelectItem> items;
  MultiSelectOptions options;
  for (const auto& [name, enabled] : experiments) {
    items.push_back({name, name, "<"});
    if (enabled) options.initial.push_back(name);
  }
  const auto selected = NUVEX_TRY(
      prompter.multiselect("enable experiments: (use \"space\" to toggle and \"enter\" to submit)", items, options));
  for (const auto& [name, enabled] : experiments) {
    const bool chosen = std::find(selected.begin(), selected.end(), name) != selected.end();
    NUVEX_TRY(config::ExperimentManager::set_enabled(name, chosen));
  }
  return prompter.outro("Experiments settings updated successfully");
}

base::Result<void> configure_keyring_dialog(Prompter& prompter) {
  const auto& config = config::Config::global();
  NUVEX_TRY(environment_notice(prompter, "NUVEX_DISABLE_KEYRING"));
  const std::string secrets_path = (config::Paths::config_dir() / "secrets.yaml").native();
  NUVEX_TRY(prompter.log(LogKind::Info, std::string("Current secret storage: ") +
                                            (file_storage_configured(config) ? "Disabled (using file-based storage)"
                                                                             : "Enabled (using system keyring)")));
  NUVEX_TRY(prompter.log(LogKind::Warning,
                         "Note: Disabling the keyring stores secrets in a plain text file (" + secrets_path + ")"));
  const std::vector<SelectItem> items = {
      {"keyring", "System Keyring (recommended)", "Use secure system keyring for storing API keys and secrets"},
      {"file", "File-based Storage", "Store secrets in a local file (useful when keyring access is restricted)"},
  };
  const auto value = NUVEX_TRY(prompter.select("How would you like to store secrets?", items));
  if (value == "file") {
    NUVEX_TRY(lift(config.set_param("NUVEX_DISABLE_KEYRING", std::string("true"))));
    NUVEX_TRY(prompter.outro("Secret storage set to file (" + secrets_path + "). Keep this file secure!"));
  } else {
    NUVEX_TRY(lift(config.set_param("NUVEX_DISABLE_KEYRING", std::string())));
    NUVEX_TRY(prompter.outro("Secret storage set to system keyring (secure)"));
  }
  return prompter.log(LogKind::Info, "You may need to restart nuvex for this change to take effect");
}

base::Result<void> configure_recipe_dialog(Prompter& prompter) {
  const auto& config = config::Config::global();
  InputOptions options;
  options.required = false;
  if (auto current = config.get_param<std::string>("NUVEX_RECIPE_GITHUB_REPO")) options.default_value = *current;
  const auto answer =
      NUVEX_TRY(prompter.input("Enter your nuvex recipe GitHub repo (owner/repo): eg: my_org/nuvex-recipes", options));
  if (base::trim_white_space(answer).empty()) return lift(config.delete_param("NUVEX_RECIPE_GITHUB_REPO"));
  return lift(config.set_param("NUVEX_RECIPE_GITHUB_REPO", answer));
}

}  // namespace nuvex::cli::configure
