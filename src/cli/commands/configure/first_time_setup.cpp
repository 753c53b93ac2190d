#include "cli/commands/configure/first_time_setup.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "cli/commands/configure/provider_dialog.hpp"
#include "cli/commands/configure/settings_dialogs.hpp"
#include "cli/commands/configure/telemetry_consent.hpp"
#include "provider_types/provider.hpp"
#include "providers/init/create.hpp"
#include "providers/model_setup.hpp"
#include "store/config/config.hpp"
#include "store/config/extensions.hpp"
#include "store/config/settings_snapshot.hpp"
#include "store/config/signup.hpp"
#include "term/style.hpp"
#include "term/terminal_text.hpp"

namespace nuvex::cli::configure {

namespace {

using config::Gateway;

// What differs between the two gateways' logins.
struct Login {
  std::string_view provider;
  std::string_view configuring;
  std::string_view complete;
  std::string_view outro;
  std::string_view failure;
};

constexpr Login kOpenRouter{"openrouter", "\nConfiguring OpenRouter...\n", "✓ OpenRouter configuration complete\n",
                            "OpenRouter setup complete! You can now use nuvex.", " OpenRouter authentication failed: "};
constexpr Login kTetrate{"tetrate", "\nConfiguring Tetrate Agent Router Service...\n",
                         "✓ Tetrate Agent Router Service configuration complete\n",
                         "Tetrate Agent Router Service setup complete! You can now use nuvex.",
                         " Tetrate Agent Router Service authentication failed: "};

const Login& login_of(Gateway gateway) { return gateway == Gateway::OpenRouter ? kOpenRouter : kTetrate; }

void say(std::string_view text) { term::write(term::Stream::Out, text); }
void tell(std::string_view text) { term::write(term::Stream::Err, text); }
// An error's text may quote what a gateway or a model host sent back.
std::string shown(std::string_view text) { return term::clean_terminal_text(text); }
std::string out(term::Style style, std::string_view text) { return term::paint_for(term::Stream::Out, style, text); }
std::string banner(std::string_view title) { return term::paint(term::Style{}.black().on(term::Color::Cyan), title); }
std::string error_word() { return out(term::Style{}.red().italic(), "Error"); }
std::string command_word() { return out(term::Style{}.cyan(), "nuvex configure"); }

// Makes the gateway the active provider with the key, tests it and turns on
// the developer extension. Problems after the key is stored keep what is
// stored and end without error.
base::Result<void> configure_with_key(Prompter& prompter, Gateway gateway, const std::string& key) {
  const Login& login = login_of(gateway);
  say("\nAuthentication complete!\n");
  const auto& config = config::Config::global();
  say(login.configuring);
  auto stored = gateway == Gateway::OpenRouter ? config::configure_openrouter(config, key)
                                               : config::configure_tetrate(config, key);
  if (!stored) return std::unexpected(stored.error().into_error());
  say(login.complete);
  say("✓ Models configured successfully\n");
  say("\nTesting configuration...\n");

  auto model = config.get_nuvex_model();
  if (!model) return std::unexpected(model.error().into_error());
  auto model_config = providers::model_config_from_user_config(login.provider, *model);
  if (!model_config) {
    tell("⚠️  Invalid model configuration: " + model_config.error().message() + "\n");
    tell("Your settings have been saved. Please check your model configuration.\n");
    return {};
  }
  auto provider = providers::init::create(login.provider, {});
  if (!provider) {
    tell("⚠️  Failed to create provider for testing: " + provider.error().message() + "\n");
    tell("Your settings have been saved. Please check your configuration.\n");
    return {};
  }
  provider_types::ProviderResult<void> tested;
  if (gateway == Gateway::OpenRouter) {
    const std::vector<conversation::Message> messages{
        conversation::Message::user().with_text("Say 'Configuration test successful!'")};
    auto reply = (*provider)->complete(*model_config, "You are nuvex, an AI assistant.", messages, {}, {});
    if (!reply) tested = std::unexpected(std::move(reply).error());
  } else if (auto models = (*provider)->fetch_supported_models({}); !models) {
    tested = std::unexpected(std::move(models).error());
  }
  if (!tested) {
    tell("⚠️  Configuration test failed: " + shown(tested.error().display()) + "\n");
    tell("Your settings have been saved, but there may be an issue with the connection.\n");
    return {};
  }
  say("✓ Configuration test passed!\n");

  bool developer_enabled = false;
  for (const auto& entry : config::extensions::get_all_extensions())
    developer_enabled = developer_enabled || (entry.enabled && entry.config.name() == "developer");
  if (!developer_enabled) {
    config::ExtensionConfig::Platform developer;
    developer.name = "developer";
    developer.description = "Developer extension";
    developer.display_name = "Developer";
    developer.bundled = true;
    if (auto saved = config::extensions::set_extension({true, config::ExtensionConfig(std::move(developer))}); !saved)
      return std::unexpected(saved.error().into_error());
    say("✓ Developer extension enabled\n");
  }
  return prompter.outro(login.outro);
}

base::Result<void> handle_gateway_auth(Prompter& prompter, Gateway gateway, const config::SignupOptions& signup) {
  // The flow's callback server lives as long as the flow: to the end of the
  // exchange on success, else to the end of this call.
  config::PkceAuthFlow flow(gateway, config::Config::global(), signup);
  const std::string key = NUVEX_TRY(flow.complete_flow());
  return configure_with_key(prompter, gateway, key);
}

// The setup goes on after a failed login; what the login stored is taken
// back, and the consent answer given before it stays.
void report_login_failure(const config::Config& config, const config::SettingsSnapshot& before, Gateway gateway,
                          const base::Error& error) {
  if (auto restored = before.restore(config); !restored)
    base::log::warn("Failed to put back the settings after a failed login: " + restored.error().display());
  say("\n  " + error_word() + std::string(login_of(gateway).failure) + shown(error.full_message()) +
      " \n  Please try again or use manual configuration\n");
}

base::Result<void> write_default_developer() {
  if (auto saved = config::extensions::set_extension({true, config::ExtensionConfig::default_config()}); !saved)
    return std::unexpected(saved.error().into_error());
  return {};
}

// Whether the configuration passed, and so the default developer entry was
// written. One that did not has put back what the files held before it,
// the consent answer included.
base::Result<bool> run_manual_configuration(Prompter& prompter) {
  auto configured = configure_provider_dialog(prompter);
  if (!configured) {
    print_manual_config_error(configured.error());
    return false;
  }
  if (*configured) {
    say("\n  " + out(term::Style{}.green().italic(), "Tip") + ": Run '" + command_word() +
        "' again to adjust your config or add extensions\n");
    NUVEX_TRY(write_default_developer());
    return true;
  }
  say("\n  " + out(term::Style{}.yellow().italic(), "Warning") +
      ": We did not save your config, inspect your credentials\n   and run '" + command_word() +
      "' again to ensure nuvex can connect\n");
  return false;
}

}  // namespace

base::Result<void> handle_first_time_setup(Prompter& prompter, const config::Config& config) {
  return handle_first_time_setup(prompter, config, config::SignupOptions{});
}

base::Result<void> handle_first_time_setup(Prompter& prompter, const config::Config& config,
                                           const config::SignupOptions& signup) {
  const auto dim = term::Style{}.dim();
  say("\n" + out(dim, "Welcome to nuvex! Let's get you set up.") + "\n" +
      out(dim, "  you can rerun this command later to update your configuration") + "\n\n");
  NUVEX_TRY(configure_telemetry_consent_dialog(
      [&](std::string_view question, bool default_yes) { return prompter.confirm(question, default_yes); }));
  say("\n");
  NUVEX_TRY(prompter.intro(banner(" nuvex-configure ")));

  const std::vector<SelectItem> ways{
      {"openrouter", "OpenRouter Login (Recommended)", "Sign in with OpenRouter to automatically configure models"},
      {"tetrate", "Tetrate Agent Router Service Login",
       "Sign in with Tetrate Agent Router Service to automatically configure models"},
      {"manual", "Manual Configuration", "Choose a provider and enter credentials manually"},
  };
  const std::string way = NUVEX_TRY(prompter.select("How would you like to set up your provider?", ways));

  bool wrote_developer = false;
  if (way == "openrouter" || way == "tetrate") {
    const Gateway gateway = way == "openrouter" ? Gateway::OpenRouter : Gateway::Tetrate;
    const auto before = config::SettingsSnapshot::take(config);
    if (!before) return std::unexpected(before.error().into_error());
    auto done = gateway == Gateway::OpenRouter ? handle_openrouter_auth(prompter, signup)
                                               : handle_tetrate_auth(prompter, signup);
    if (!done) {
      // A settings file that refused what the sign-in stores is no failed
      // sign-in: trying again would be refused the same way.
      if (const auto* store = done.error().find<config::ConfigError>();
          store && store->kind() != config::ConfigError::Kind::NotFound) {
        if (auto restored = before->restore(config); !restored)
          base::log::warn("Failed to put back the settings after a refused change: " + restored.error().display());
        return done;
      }
      report_login_failure(config, *before, gateway, done.error());
      // As after a manual configuration that saved nothing, the mode waits.
      return {};
    }
  } else {
    wrote_developer = NUVEX_TRY(run_manual_configuration(prompter));
    // The mode waits for a setup that saved a provider.
    if (!wrote_developer) return {};
  }

  if (!config.exists()) return {};
  auto mode = configure_first_time_nuvex_mode(prompter, config);
  // Storing the mode loads the file for a write, and that load brings every
  // platform extension's entry up to the table's description and drops its
  // time-out; the setup's own default entry goes back as it was written.
  if (wrote_developer) NUVEX_TRY(write_default_developer());
  return mode;
}

base::Result<void> handle_openrouter_auth(Prompter& prompter, const config::SignupOptions& signup) {
  return handle_gateway_auth(prompter, Gateway::OpenRouter, signup);
}

base::Result<void> handle_tetrate_auth(Prompter& prompter, const config::SignupOptions& signup) {
  return handle_gateway_auth(prompter, Gateway::Tetrate, signup);
}

base::Result<void> configure_first_time_nuvex_mode(Prompter& prompter, const config::Config& config) {
  auto mode = config.get_nuvex_mode();
  if (mode || mode.error().kind() != config::ConfigError::Kind::NotFound) return {};
  say("\n");
  NUVEX_TRY(prompter.intro(banner(" nuvex-mode ")));
  (void)prompter.log(LogKind::Info,
                     "nuvex mode controls whether nuvex uses tools freely or asks for your approval first.\n"
                     "Auto is the default. You can change it later in 'nuvex configure' > nuvex settings.");
  const auto chosen = NUVEX_TRY(select_nuvex_mode(prompter));
  if (auto stored = config.set_param("NUVEX_MODE", chosen); !stored)
    return std::unexpected(stored.error().into_error());
  switch (chosen) {
    case conversation::NuvexMode::Auto: return prompter.outro("Set to Auto Mode - full file modification enabled");
    case conversation::NuvexMode::Approve:
      return prompter.outro("Set to Approve Mode - all tools and modifications require approval");
    case conversation::NuvexMode::SmartApprove:
      return prompter.outro("Set to Smart Approve Mode - modifications require approval");
    case conversation::NuvexMode::Chat: return prompter.outro("Set to Chat Mode - no tools or modifications enabled");
  }
  return {};
}

void print_manual_config_error(const base::Error& error) {
  const std::string lead = "\n  " + error_word() + " ";
  const std::string command = command_word();
  const auto* store_error = error.find<config::ConfigError>();
  const auto kind = store_error ? store_error->kind() : config::ConfigError::Kind::LockError;
  switch (kind) {
    case config::ConfigError::Kind::NotFound:
      say(lead + "Required configuration key '" + store_error->text() +
          "' not found \n  Please provide this value and run '" + command + "' again\n");
      return;
    case config::ConfigError::Kind::DeserializeError:
      say(lead + "Invalid configuration value: " + store_error->text() + " \n  Please check your input and run '" +
          command + "' again\n");
      return;
    case config::ConfigError::Kind::FileError:
      say(lead + "Failed to access config file: " + store_error->text() +
          " \n  Please check file permissions and run '" + command + "' again\n");
      return;
    case config::ConfigError::Kind::DirectoryError:
      say(lead + "Failed to access config directory: " + store_error->text() +
          " \n  Please check directory permissions and run '" + command + "' again\n");
      return;
    case config::ConfigError::Kind::KeyringError:
      say(lead + "Failed to access secure storage (keyring): " + store_error->text() +
          " \n  Please check your system keychain and run '" + command +
          "' again. \n  If your system is unable to use the keyring, please try setting secret key(s) via "
          "environment variables.\n");
      return;
    case config::ConfigError::Kind::LockError:
    case config::ConfigError::Kind::FallbackToFileStorage: break;
  }
  say(lead + error.message() + " \n  We did not save your config, inspect your credentials\n   and run '" + command +
      "' again to ensure nuvex can connect\n");
}

}  // namespace nuvex::cli::configure
