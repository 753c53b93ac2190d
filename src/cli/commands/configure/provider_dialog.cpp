#include "cli/commands/configure/provider_dialog.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/cancellation.hpp"
#include "base/log.hpp"
#include "cli/commands/configure/model_selection.hpp"
#include "cli/commands/configure/provider_search.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/retry_policy.hpp"
#include "provider_types/retry_wait.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "provider_types/thinking.hpp"
#include "providers/init/create.hpp"
#include "providers/init/registry_cell.hpp"
#include "providers/model_setup.hpp"
#include "providers/openai_def.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"
#include "store/config/providers_section.hpp"
#include "store/config/settings_snapshot.hpp"
#include "term/style.hpp"

namespace nuvex::cli::configure {

namespace {

using provider_types::ConfigKey;
using provider_types::ProviderError;
using provider_types::ProviderMetadata;

constexpr std::string_view kProviderQuestion = "Which model provider should we use?";
constexpr std::string_view kTestSystemPrompt =
    "You are an AI agent called nuvex. You use tools of connected extensions to solve problems.";
constexpr std::string_view kTestQuestion = "What is the weather like in San Francisco today?";
constexpr std::string_view kTestSessionId = "test-session-id";

// The closing line of a failure the user must act on.
// The failures shown this way quote the provider's server.
std::string alarm(std::string_view text) {
  return term::paint(term::Style{}.white().on(term::Color::Red), output::clean_terminal_text(text));
}

std::optional<std::string> env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string hint_of(const ProviderMetadata& metadata) {
  if (metadata.deprecated && *metadata.deprecated)
    return metadata.description + " Deprecated; use " + **metadata.deprecated + " instead.";
  return metadata.description;
}

// The providers worth offering, sorted by display name, with the current one
// moved onto the first page; the current one is kept even when it would
// otherwise be left out, so the user can see and keep it.
base::Result<providers::init::ProviderListing> offered_providers(const std::optional<std::string>& current) {
  auto offered = NUVEX_TRY(providers::init::providers());
  std::erase_if(offered, [&](const auto& entry) {
    return entry.first.deprecated && !(current && entry.first.name == *current);
  });
  std::ranges::stable_sort(offered,
                           [](const auto& a, const auto& b) { return a.first.display_name < b.first.display_name; });
  const auto at = std::ranges::find_if(offered, [&](const auto& e) { return current && e.first.name == *current; });
  const bool found = at != offered.end();
  move_selected_item_into_view(offered, found, found ? static_cast<std::size_t>(at - offered.begin()) : 0,
                               offered.size() <= 10 ? 10 : 9);
  return offered;
}

base::Result<ProviderMetadata> choose_provider(Prompter& prompter, const config::Config& config) {
  std::optional<std::string> current;
  if (auto name = config.get_nuvex_provider()) current = std::move(*name);
  auto offered = NUVEX_TRY(offered_providers(current));

  std::vector<ProviderItem> items;
  items.reserve(offered.size());
  for (const auto& [metadata, type] : offered)
    items.push_back({metadata.name, metadata.display_name, hint_of(metadata)});
  const bool current_listed = current && std::ranges::any_of(items, [&](const auto& i) { return i.name == *current; });
  const std::string initial = current_listed ? *current : std::string();

  SelectOptions list;
  list.initial = initial;
  std::string chosen;
  if (items.size() <= 10) {
    list.filter = true;
    chosen = NUVEX_TRY(prompter.select(kProviderQuestion, provider_choice_items(items), list));
  } else {
    auto rows = provider_choice_items(items);
    rows.insert(rows.begin() + 9,
                {std::string(kSearchAllProviders), "Search all providers...", "Filter the complete provider list"});
    list.max_rows = 10;
    chosen = NUVEX_TRY(prompter.select(kProviderQuestion, rows, list));
    if (chosen == kSearchAllProviders) chosen = NUVEX_TRY(search_provider_dialog(prompter, items));
  }
  for (auto& [metadata, type] : offered)
    if (metadata.name == chosen) return std::move(metadata);
  return base::fail("Unknown provider: " + chosen);
}

base::Result<bool> ask_settings(Prompter& prompter, const config::Config& config, const ProviderMetadata& metadata) {
  std::vector<const ConfigKey*> advanced;
  for (const auto& key : metadata.config_keys) {
    if (!key.primary && !key.oauth_flow) {
      advanced.push_back(&key);
      continue;
    }
    if (!NUVEX_TRY(configure_single_key(prompter, config, metadata.name, metadata.display_name, key))) return false;
  }
  if (advanced.empty()) return true;
  if (!NUVEX_TRY(prompter.confirm("Would you like to configure advanced settings?", false))) return true;
  for (const auto* key : advanced)
    if (!NUVEX_TRY(configure_single_key(prompter, config, metadata.name, metadata.display_name, *key))) return false;
  return true;
}

// The model list, asked again while the failure is one worth retrying. A
// person watches this wait on a spinner, so a server's own delay is cut to
// the policy's largest interval; a wait long enough to look like a hang is
// handed to `tell` first, with what the server asked.
provider_types::ProviderResult<std::vector<std::string>> fetch_models(
    const provider_types::Provider& provider, const std::function<void(const provider_types::RetryWait&)>& tell) {
  const provider_types::retry::RetryConfig policy;
  const bool include_without_tools = providers::global_toolshim();
  for (std::uint64_t retries = 0;;) {
    auto models = provider.fetch_recommended_models(include_without_tools, {});
    if (models || !provider_types::retry::should_retry(models.error(), policy) || retries >= policy.max_retries)
      return models;
    ++retries;
    base::log::warn("Request failed, retrying (" + std::to_string(retries) + "/" + std::to_string(policy.max_retries) +
                    "): " + models.error().debug());
    const auto& error = models.error();
    auto delay = policy.delay_after(error, retries);
    std::optional<std::chrono::milliseconds> asked;
    if (error.kind() == ProviderError::Kind::RateLimitExceeded && error.retry_delay()) {
      asked = delay;
      delay = std::min(delay, std::chrono::milliseconds(policy.max_retry_interval_ms));
    }
    if (delay > provider_types::kNoticeableRetryWait) tell({delay, retries, policy.max_retries, asked});
    if (!provider_types::retry::skip_backoff()) base::sleep_for(delay, {});
  }
}

// None after showing why the model list could not be had. The provider that
// served the list also describes the chosen model.
base::Result<std::optional<std::string>> choose_model(Prompter& prompter, const ProviderMetadata& metadata,
                                                      const provider_types::Provider& provider,
                                                      std::unique_ptr<PromptSpinner> spinner) {
  // A long wait ends the spinner's line with what it waits for, and the
  // spinner goes on below it.
  auto models = fetch_models(provider, [&](const provider_types::RetryWait& wait) {
    spinner->stop(term::paint(term::Style{}.yellow(), provider_types::retry_wait_notice(wait)));
    spinner = prompter.spinner("Attempting to fetch supported models...");
  });
  if (!models) {
    spinner->stop(term::paint(term::Style{}.red(), "Model fetch failed"));
    spinner.reset();
    NUVEX_TRY(prompter.outro(alarm(models.error().display())));
    return std::nullopt;
  }
  spinner->stop(term::paint(term::Style{}.green(), "Model fetch complete"));
  spinner.reset();
  if (!models->empty()) return NUVEX_TRY(select_model_from_list(prompter, *models, metadata));
  InputOptions input;
  input.default_value = env("NUVEX_MODEL").value_or(metadata.default_model);
  return NUVEX_TRY(prompter.input("Enter a model from that provider:", input));
}

base::Result<void> choose_thinking_effort(Prompter& prompter, const config::Config& config,
                                          const provider_types::Provider& provider, const std::string& model) {
  if (!provider.fetch_model_info(model, {}).reasoning) return {};
  const std::vector<SelectItem> efforts{
      {"off", "Off - No extended thinking", ""},
      {"low", "Low - Better latency, lighter reasoning", ""},
      {"medium", "Medium - Moderate thinking", ""},
      {"high", "High - Deep reasoning", ""},
      {"max", "Max - No constraints on thinking depth", ""},
  };
  SelectOptions list;
  list.initial = "off";
  const std::string chosen = NUVEX_TRY(prompter.select("Select thinking effort:", efforts, list));
  auto effort = provider_types::parse_thinking_effort(chosen);
  if (!effort) return base::fail("invalid thinking effort");
  if (auto stored = config.set_nuvex_thinking_effort(*effort); !stored)
    return std::unexpected(stored.error().into_error());
  return {};
}

// The OpenAI endpoint comes from OPENAI_HOST in the environment, else a
// non-blank OPENAI_BASE_URL, else OPENAI_HOST from the settings; a value the
// dialog just stored that one of the others outranks would silently do
// nothing, so the user hears which setting counts and where it is.
void note_outranked_endpoint(Prompter& prompter, const config::Config& config, const std::string& key) {
  if (key != "OPENAI_HOST" && key != "OPENAI_BASE_URL") return;
  auto resolved = providers::resolve_base_url();
  if (!resolved) return;
  if (key == "OPENAI_HOST" && resolved->from_base_url) {
    const bool from_env = env("OPENAI_BASE_URL").has_value();
    (void)prompter.log(
        LogKind::Warning,
        "OPENAI_BASE_URL is set" + std::string(from_env ? " in the environment" : "") +
            " and takes precedence over OPENAI_HOST, so requests go to " + resolved->base_url +
            ". For OPENAI_HOST to take effect, " +
            (from_env ? std::string("unset OPENAI_BASE_URL") : "remove OPENAI_BASE_URL from " + config.path()) + ".");
  } else if (key == "OPENAI_BASE_URL" && !resolved->from_base_url && env("OPENAI_HOST")) {
    (void)prompter.log(LogKind::Warning,
                       "OPENAI_HOST is set in the environment and takes precedence over OPENAI_BASE_URL, so requests "
                       "go to " +
                           resolved->base_url + ". For OPENAI_BASE_URL to take effect, unset OPENAI_HOST.");
  }
}

// One real request the way a session would send it; the first item of the
// reply decides.
base::Result<void> test_provider(const std::string& provider_name, const std::string& model) {
  const auto toolshim_setting = env("NUVEX_TOOLSHIM");
  const bool toolshim =
      toolshim_setting && (*toolshim_setting == "1" || base::ascii_lower(*toolshim_setting) == "true");
  auto model_config = NUVEX_TRY(providers::base_model_config_from_user_config(provider_name, model));
  model_config = NUVEX_TRY(providers::materialize_model_config(provider_name, std::move(model_config)));
  model_config.max_tokens = 50;
  model_config.toolshim = toolshim;
  model_config = std::move(model_config).with_toolshim_model(env("NUVEX_TOOLSHIM_OLLAMA_MODEL"));

  auto provider = NUVEX_TRY(providers::init::create(provider_name, {}));
  std::vector<mcp::Tool> tools;
  if (!toolshim) tools.push_back(providers::create_sample_weather_tool());
  const std::vector<conversation::Message> messages{conversation::Message::user().with_text(kTestQuestion)};

  return session_context::with_session_id(std::string(kTestSessionId), [&]() -> base::Result<void> {
    auto stream = provider->stream(model_config, kTestSystemPrompt, messages, tools, {});
    if (!stream) return std::unexpected(stream.error().into_error());
    auto first = stream->next({});
    if (!first) return base::fail("Provider test stream returned no events");
    if (!*first) return std::unexpected(first->error().into_error());
    return {};
  });
}

base::Result<bool> run_provider_dialog(Prompter& prompter, const config::Config& config) {
  const ProviderMetadata metadata = NUVEX_TRY(choose_provider(prompter, config));
  if (!NUVEX_TRY(ask_settings(prompter, config, metadata))) return false;

  std::optional<std::string> model;
  {
    auto spinner = prompter.spinner("Attempting to fetch supported models...");
    auto provider = NUVEX_TRY(providers::init::create(metadata.name, {}));
    model = NUVEX_TRY(choose_model(prompter, metadata, *provider, std::move(spinner)));
    if (!model) return false;
    NUVEX_TRY(choose_thinking_effort(prompter, config, *provider, *model));
  }

  auto spinner = prompter.spinner("Checking your configuration...");
  if (auto tested = test_provider(metadata.name, *model); !tested) {
    spinner->stop(term::paint(term::Style{}.red(), output::clean_terminal_text(tested.error().message())));
    spinner.reset();
    NUVEX_TRY(prompter.outro(alarm("Failed to configure provider: " + tested.error().message())));
    return false;
  }
  spinner.reset();
  if (auto active = config::providers::set_active_provider(config, metadata.name, *model); !active)
    return std::unexpected(active.error().into_error());
  NUVEX_TRY(print_config_file_saved(prompter));
  return true;
}

}  // namespace

base::Result<bool> configure_provider_dialog(Prompter& prompter) {
  const auto& config = config::Config::global();
  // Each answer is stored as it is given; a dialog that ends without saving
  // the provider puts back what the settings and secrets held before it, so
  // a key the provider refused is not left behind, nor an earlier answer lost.
  const auto before = config::SettingsSnapshot::take(config);
  if (!before) return std::unexpected(before.error().into_error());
  auto configured = run_provider_dialog(prompter, config);
  if (!configured || !*configured) {
    if (auto restored = before->restore(config); !restored)
      base::log::warn("Failed to put back the settings after an unsaved configuration: " + restored.error().display());
  }
  return configured;
}

base::Result<bool> configure_single_key(Prompter& prompter, const config::Config& config,
                                        std::string_view provider_name, std::string_view display_name,
                                        const ConfigKey& key) {
  const std::string& name = key.name;
  const auto saved_line = [&] { return "Saved " + name + " to " + config.path(); };

  if (auto from_env = env(name)) {
    (void)prompter.log(LogKind::Info, name + " is set via environment variable");
    if (!NUVEX_TRY(prompter.confirm("Would you like to save this value to your keyring?", true))) return true;
    if (key.secret) {
      if (!NUVEX_TRY(try_store_secret(prompter, config, name, *from_env))) return false;
    } else if (auto stored = config.set_param(name, *from_env); !stored) {
      return std::unexpected(stored.error().into_error());
    }
    (void)prompter.log(LogKind::Info, saved_line());
    note_outranked_endpoint(prompter, config, name);
    return true;
  }

  const bool configured =
      key.secret ? config.get_secret<std::string>(name).has_value() : config.get_param<std::string>(name).has_value();
  const auto store_plain = [&](const std::string& value) -> base::Result<bool> {
    if (auto stored = config.set_param(name, value); !stored) return std::unexpected(stored.error().into_error());
    note_outranked_endpoint(prompter, config, name);
    return true;
  };
  // One stray Enter must not wipe a stored key: an empty masked answer
  // leaves the secret as it is.
  const auto store_secret = [&](const std::string& value) -> base::Result<bool> {
    if (value.empty()) return true;
    return try_store_secret(prompter, config, name, value);
  };

  if (configured) {
    (void)prompter.log(LogKind::Info, name + " is already configured");
    if (!NUVEX_TRY(prompter.confirm("Would you like to update this value?", false))) return true;
    if (key.oauth_flow) {
      NUVEX_TRY(handle_oauth_configuration(prompter, provider_name, name));
      return true;
    }
    const std::string prompt = "Enter new value for " + name;
    if (key.secret) return store_secret(NUVEX_TRY(prompter.password(prompt)));
    InputOptions input;
    input.default_value = key.default_value;
    return store_plain(NUVEX_TRY(prompter.input(prompt, input)));
  }

  if (key.oauth_flow) {
    NUVEX_TRY(handle_oauth_configuration(prompter, provider_name, name));
    return true;
  }
  if (!key.required && key.secret) {
    if (!NUVEX_TRY(prompter.confirm("Would you like to set " + name + "? (optional)", true))) return true;
    return store_secret(NUVEX_TRY(prompter.password("Enter value for " + name)));
  }
  const std::string prompt =
      key.required ? "Provider " + std::string(display_name) + " requires " + name + ", please enter a value"
                   : "Enter " + name + " (optional, press Enter to skip)";
  std::string value;
  if (key.secret) {
    value = NUVEX_TRY(prompter.password(prompt));
  } else {
    InputOptions input;
    input.default_value = key.default_value;
    input.required = key.required;
    value = NUVEX_TRY(prompter.input(prompt, input));
  }
  if (value.empty()) return true;
  return key.secret ? store_secret(value) : store_plain(value);
}

base::Result<void> handle_oauth_configuration(Prompter& prompter, std::string_view provider_name,
                                              std::string_view key_name) {
  (void)prompter.log(LogKind::Info, "Configuring " + std::string(key_name) + " using OAuth device code flow...");
  auto provider = providers::init::create(provider_name, {});
  if (!provider) {
    const std::string text = "Failed to create provider for OAuth: " + provider.error().message();
    (void)prompter.log(LogKind::Error, output::clean_terminal_text(text));
    return base::fail(text);
  }
  if (auto done = (*provider)->configure_oauth({}); !done) {
    (void)prompter.log(LogKind::Error,
                       output::clean_terminal_text("Failed to authenticate: " + done.error().display()));
    return base::fail("OAuth authentication failed for " + std::string(key_name) + ": " + done.error().display());
  }
  (void)prompter.log(LogKind::Success, "OAuth authentication completed successfully!");
  return {};
}

base::Result<bool> try_store_secret(Prompter& prompter, const config::Config& config, std::string_view key,
                                    std::string_view value) {
  auto stored = config.set_secret(key, std::string(value));
  if (stored || stored.error().kind() == config::ConfigError::Kind::FallbackToFileStorage) return true;
  NUVEX_TRY(
      prompter.outro(alarm("Failed to store " + std::string(key) + " securely: " + stored.error().display() +
                           ". Please ensure your system's secure storage is accessible. Alternatively you can run with "
                           "NUVEX_DISABLE_KEYRING=true or set the key in your environment variables")));
  return false;
}

base::Result<void> print_config_file_saved(Prompter& prompter) {
  return prompter.outro("Configuration saved successfully to " + config::Config::global().path());
}

}  // namespace nuvex::cli::configure
