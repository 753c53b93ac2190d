#include "cli/session/builder.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "cli/session/builder_helpers.hpp"
#include "cli/session/output/markdown_buffer.hpp"
#include "cli/session/output/message_render.hpp"
#include "cli/session/output/render_support.hpp"
#include "cli/session/output/session_info.hpp"
#include "core/context_limit/context_limit.hpp"
#include "core/otel/posthog/session_context.hpp"
#include "core/plugins/mcp_servers.hpp"
#include "core/session/extension_data.hpp"
#include "core/session/session_manager.hpp"
#include "core/tool_monitor/repetition_inspector.hpp"
#include "core/turn/background_tasks.hpp"
#include "provider_types/prompt_read_limit.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/init/create.hpp"
#include "providers/model_setup.hpp"
#include "store/config/config.hpp"
#include "store/config/extensions.hpp"
#include "store/config/providers_section.hpp"
#include "term/style.hpp"
#include "term/widgets.hpp"

namespace nuvex::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "nuvex_cli::session::builder";
constexpr std::string_view kNoProvider = "No provider configured. Run 'nuvex configure' first.";
constexpr std::string_view kNoModel = "No model configured. Run 'nuvex configure' first.";
constexpr std::string_view kKeyringHelpUrl = "https://nuvex.dev/docs/troubleshooting#keychain-and-keyring-errors";

std::string yellow(std::string_view text) { return term::paint_for(term::Stream::Err, term::Style{}.yellow(), text); }
std::string cyan(term::Stream stream, std::string_view text) {
  return term::paint_for(stream, term::Style{}.cyan(), text);
}
void warn(std::string_view text) { term::write(term::Stream::Err, yellow(text) + "\n"); }

template <class T>
std::optional<T> ok_or_none(config::ConfigResult<T> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The recipe's own choices of provider, model and temperature.
struct RecipeSettings {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<float> temperature;
};

RecipeSettings recipe_settings(const std::optional<recipe::Recipe>& recipe) {
  if (!recipe || !recipe->settings) return {};
  const auto& settings = *recipe->settings;
  return {settings.nuvex_provider, settings.nuvex_model, settings.temperature};
}

base::Result<fs::path> current_dir() {
  std::error_code ec;
  auto dir = fs::current_path(ec);
  if (ec) return base::fail(ec.message());
  return dir;
}

// What a resumed session had chosen before.
struct StoredChoice {
  std::optional<std::string> provider;
  std::optional<provider_types::ModelConfig> model_config;
};

base::Result<ResolvedProviderConfig> resolve_provider_and_model(const SessionBuilderConfig& config,
                                                                const StoredChoice& stored) {
  const auto& settings = config::Config::global();
  const RecipeSettings recipe = recipe_settings(config.recipe);
  const auto configured_provider = ok_or_none(settings.get_nuvex_provider());

  std::optional<std::string> provider = config.provider;
  if (!provider) provider = stored.provider;
  if (!provider) provider = recipe.provider;
  if (!provider) provider = configured_provider;
  if (!provider) return base::fail(std::string(kNoProvider));

  const bool overridden = config.provider.has_value();
  const bool same_provider = stored.provider && *stored.provider == *provider;
  auto non_empty = [](std::optional<std::string> s) { return s && !s->empty() ? s : std::nullopt; };

  std::optional<std::string> recipe_model, env_model, configured_model, entry_model, registry_default;
  if (overridden) {
    if (!recipe.provider || *recipe.provider == *provider) recipe_model = recipe.model;
    if (configured_provider == provider) {
      if (const char* env = std::getenv("NUVEX_MODEL")) env_model = non_empty(env);
      configured_model = ok_or_none(settings.get_nuvex_model());
    }
    if (auto entry = config::providers::get_provider_entry(settings, *provider)) entry_model = non_empty(entry->model);
    if (!config.model && !recipe_model && !env_model && !configured_model && !entry_model) {
      auto registered = providers::init::get_from_registry(*provider);
      if (!registered) return std::unexpected(registered.error());
      registry_default = non_empty(registered->metadata.default_model);
    }
  }

  std::optional<std::string> model = config.model;
  if (!model && config.resume) model = env_model;
  if (!model && same_provider && stored.model_config) model = stored.model_config->model_name;
  if (!model) model = recipe_model;
  if (!model) model = env_model;
  if (!model) model = configured_model;
  if (!model) model = entry_model;
  if (!model) model = registry_default;
  if (!model && !overridden) {
    model = recipe.model;
    if (!model) model = ok_or_none(settings.get_nuvex_model());
  }
  if (!model) return base::fail(std::string(kNoModel));

  provider_types::ModelConfig model_config;
  if (config.resume && same_provider && stored.model_config && stored.model_config->model_name == *model) {
    model_config = provider_types::ModelConfig(*stored.model_config);
    model_config.normalize_effort_suffix();
    auto rederived = providers::with_rederived_cache_ttl(std::move(model_config));
    if (!rederived) return std::unexpected(std::move(rederived).error().context("Invalid cache TTL configuration"));
    model_config = std::move(*rederived);
  } else {
    auto base_config = providers::base_model_config_from_user_config(*provider, *model);
    if (!base_config)
      return std::unexpected(std::move(base_config).error().context("Failed to create model configuration"));
    auto materialized = providers::materialize_model_config(*provider, std::move(*base_config));
    if (!materialized)
      return std::unexpected(std::move(materialized).error().context("Failed to create model configuration"));
    model_config = std::move(*materialized);
  }
  if (recipe.temperature) model_config.temperature = recipe.temperature;
  if (!config.interactive) model_config = std::move(model_config).with_cache_ttl_clamped();
  return ResolvedProviderConfig{*provider, std::move(model_config)};
}

// The new session the build creates itself, if any: the one the caller
// asks for, or a hidden one without a stored session.
std::optional<NewSession> session_to_create(const SessionBuilderConfig& config) {
  if (config.no_session) return NewSession{std::string(kDefaultSessionName), false, session::SessionType::Hidden};
  if (!config.resume && !config.session_id) return config.new_session;
  return std::nullopt;
}

// The stored session to build on. `held` is it, with its messages, when the
// caller read it; resuming the newest session reads it into `held`.
base::Result<std::string> resolve_session_id(const SessionBuilderConfig& config, agents::Agent& agent,
                                             std::optional<session::Session>& held) {
  if (!config.resume) {
    if (!config.session_id) return base::fail("No session to build the terminal session on");
    return *config.session_id;
  }
  if (config.session_id) {
    if (!held)
      return base::fail("Cannot resume session " + cyan(term::Stream::Out, *config.session_id) +
                        " - no such session exists");
    return *config.session_id;
  }
  const auto& sessions = *agent.sessions();
  constexpr std::array types{session::SessionType::User};
  auto listed = sessions.list_sessions_by_types(types, {});
  if (!listed || listed->empty()) return base::fail("Cannot resume - no previous sessions found");
  std::string id = std::move(listed->front().id);
  if (auto read = sessions.get_session(id, true, {})) held = std::move(*read);
  return id;
}

// The run stays in `here`: the session's directory follows it, so that its
// tools, hints and prompts work where the user was told the run stays (as
// an editor's session follows the editor's folder).
base::Result<void> stay_in(const session::SessionManager& sessions, session::Session& stored, const fs::path& here) {
  if (auto moved = sessions.update(stored.id).working_dir(here).apply({}); !moved)
    return std::unexpected(std::move(moved).error().context("Failed to update the session's working directory"));
  stored.working_dir = here;
  return {};
}

base::Result<void> check_working_directory(const SessionBuilderConfig& config, const session::SessionManager& sessions,
                                           session::Session& stored) {
  auto here = current_dir();
  if (!here) return std::unexpected(std::move(here).error().context("Failed to get current working directory"));
  const fs::path original = stored.working_dir;
  if (original == *here) return {};

  if (!config.interactive) {
    warn("Warning: Working directory differs from session (current: " + here->native() +
         ", session: " + original.native() + "). Staying in current directory.");
    return stay_in(sessions, stored, *here);
  }
  const std::string question = term::paint_for(term::Stream::Err, term::Style{}.yellow(), "WARNING:") +
                               " The original working directory of this session was set to " +
                               cyan(term::Stream::Err, original.native()) + ". Your current directory is " +
                               cyan(term::Stream::Err, here->native()) +
                               ". Do you want to switch back to the original working directory?";
  auto answer = term::confirm(question, true);
  if (!answer) return std::unexpected(std::move(answer).error().context("Failed to get user input"));
  if (!*answer) return stay_in(sessions, stored, *here);
  std::error_code ec;
  if (!fs::exists(original, ec)) {
    output::render_error("Cannot switch to original working directory - " + cyan(term::Stream::Out, original.native()) +
                         " no longer exists");
    return stay_in(sessions, stored, *here);
  }
  fs::current_path(original, ec);
  if (ec) {
    output::render_error("Failed to switch to original working directory: " + ec.message());
    return stay_in(sessions, stored, *here);
  }
  return {};
}

base::Result<std::vector<config::ExtensionConfig>> collect_extension_configs(
    const SessionBuilderConfig& config, const std::optional<session::Session>& held) {
  const auto& settings = config::Config::global();
  std::vector<config::ExtensionConfig> configured;
  if (config.resume) {
    std::optional<session::ExtensionData> data;
    if (held) data.emplace(held->extension_data);
    configured = session::EnabledExtensionsState::extensions_or_default(data, settings);
  } else if (!config.no_profile) {
    const auto* from_recipe = config.recipe && config.recipe->extensions ? &*config.recipe->extensions : nullptr;
    configured = config::extensions::resolve_extensions_for_new_session(from_recipe, std::nullopt);
    // A recipe's own list stands alone; otherwise the enabled plugins'
    // servers join the configured extensions.
    if (from_recipe == nullptr) {
      std::error_code cwd_error;
      auto cwd = std::filesystem::current_path(cwd_error);
      for (auto& server : plugins::enabled_plugin_mcp_servers(cwd_error ? std::nullopt : std::optional(cwd)))
        configured.push_back(std::move(server));
    }
  }

  std::vector<LabelledExtension> combined;
  for (auto& extension : configured) {
    std::string label = extension.name();
    combined.emplace_back(std::move(label), std::move(extension));
  }
  auto entries = deduplicate_cli_builtins(
      combined, parse_cli_flag_extensions(config.extensions, config.streamable_http_extensions, config.builtins));
  std::set<std::size_t> auto_named;
  for (auto& entry : entries) {
    if (entry.auto_named) auto_named.insert(combined.size());
    combined.emplace_back(std::move(entry.label), std::move(entry.config));
  }
  if (auto named = disambiguate_stdio_extension_names(combined, auto_named); !named)
    return base::fail("Failed to collect extensions: " + named.error().display());

  std::vector<config::ExtensionConfig> out;
  out.reserve(combined.size());
  for (auto& [label, extension] : combined) out.push_back(std::move(extension));
  return out;
}

std::string keyring_message(const base::Error& error) {
  return "Error " + error.full_message() +
         ".\nPlease check your system keychain and run 'nuvex configure' again.\n"
         "If your system is unable to use the keyring, please try setting secret key(s) via environment variables.\n"
         "For more info, see: " +
         std::string(kKeyringHelpUrl);
}

base::Result<providers::ProviderHandle> create_provider(const SessionBuilderConfig& config,
                                                        ResolvedProviderConfig& resolved,
                                                        const std::vector<config::ExtensionConfig>& extensions) {
  auto created = providers::init::create(resolved.provider_name, extensions);
  if (created) return std::move(*created);
  if (!config.resume || config.provider || !is_provider_unavailable_error(created.error()))
    return base::fail(keyring_message(created.error()));

  const auto& settings = config::Config::global();
  auto default_provider = settings.get_nuvex_provider();
  if (!default_provider) return base::fail(std::string(kNoProvider));
  auto default_model = settings.get_nuvex_model();
  if (!default_model) return base::fail(std::string(kNoModel));
  warn("Warning: Could not create the session's original provider '" + resolved.provider_name + "' (" +
       created.error().message() + "). Falling back to the default provider '" + *default_provider + "'.");
  auto base_config = providers::base_model_config_from_user_config(*default_provider, *default_model);
  if (!base_config)
    return std::unexpected(std::move(base_config).error().context("Failed to create model configuration"));
  auto model_config = providers::materialize_model_config(*default_provider, std::move(*base_config));
  if (!model_config)
    return std::unexpected(std::move(model_config).error().context("Failed to create model configuration"));
  if (!config.interactive) *model_config = std::move(*model_config).with_cache_ttl_clamped();

  auto fallback = providers::init::create(*default_provider, extensions);
  if (!fallback) return base::fail(keyring_message(fallback.error()));
  resolved = ResolvedProviderConfig{std::move(*default_provider), std::move(*model_config)};
  return std::move(*fallback);
}

// A new session as the build starts it: the agent gets the provider, and
// the row gets the model configuration the agent settled on, the extension
// list, the mode, the recipe and the name, in one transaction.
base::Result<session::Session> create_new_session(const NewSession& spec, agents::Agent& agent,
                                                  std::shared_ptr<provider_types::Provider> provider,
                                                  provider_types::ModelConfig model_config,
                                                  const std::vector<config::ExtensionConfig>& extensions,
                                                  const std::optional<recipe::Recipe>& recipe) {
  const std::string provider_name = provider->get_name();
  auto stored_config = agent.install_provider(std::move(provider), std::move(model_config));
  session::ExtensionData extension_data;
  if (auto written = session::EnabledExtensionsState(extensions).to_extension_data(extension_data); !written)
    return base::fail("Failed to serialize extension state: " + written.error().full_message());
  const fs::path dir = NUVEX_TRY(current_dir());
  return agent.sessions()->create_session(dir, spec.name, spec.type, agent.nuvex_mode(),
                                          [&](session::SessionUpdateBuilder fields) {
                                            fields = std::move(fields)
                                                         .provider_name(provider_name)
                                                         .model_config(std::move(stored_config))
                                                         .extension_data(std::move(extension_data));
                                            if (spec.user_named)
                                              fields = std::move(fields).user_provided_name(spec.name);
                                            if (recipe) fields = std::move(fields).recipe(recipe::to_json(*recipe));
                                            return fields;
                                          },
                                          {});
}

ExtensionsTask::Output load_extensions(const std::shared_ptr<agents::Agent>& agent,
                                       const std::vector<config::ExtensionConfig>& extensions,
                                       const std::string& session_id, const std::optional<fs::path>& working_dir,
                                       const base::CancellationToken& abort) {
  auto results = agent->add_extensions_bulk(extensions, session_id, abort, working_dir);
  if (!results) {
    base::log::write(kLogTarget, base::log::Level::Error, "failed to load extensions: " + results.error().message());
    return std::vector<ExtensionFailure>{ExtensionFailure{std::nullopt, std::move(results).error()}};
  }
  std::vector<ExtensionFailure> failures;
  for (const auto& result : *results)
    if (result.error) failures.push_back(ExtensionFailure{result.name, base::Error(*result.error)});
  return failures;
}

std::optional<term::EditMode> configured_edit_mode() {
  auto value = config::Config::global().get_param<std::string>("EDIT_MODE");
  if (!value) return std::nullopt;
  const std::string mode = base::ascii_lower(*value);
  if (mode == "vi") return term::EditMode::Vi;
  if (mode == "emacs") return term::EditMode::Emacs;
  term::write(term::Stream::Err, "Invalid EDIT_MODE specified, defaulting to Emacs\n");
  return std::nullopt;
}

// The text of NUVEX_SYSTEM_PROMPT_FILE_PATH's file, when the setting names one.
base::Result<std::optional<std::string>> read_system_prompt_file() {
  auto path = config::Config::global().get_param<std::string>("NUVEX_SYSTEM_PROMPT_FILE_PATH");
  if (!path) return std::nullopt;
  auto text = base::read_file_within(*path, provider_types::kPromptReadLimit);
  if (!text)
    return std::unexpected(std::move(text).error().context("Failed to read system prompt file '" + *path + "'"));
  return std::move(*text);
}

// The store's first open (the file, the log's index, the schema check)
// depends on nothing the set-up decides, so it runs beside it, while the
// HTTP library is still loading; whoever reaches the store first waits for
// it, and a failed open is tried again there.
void open_session_store_in_background() {
  turn::spawn_background_task([](const base::CancellationToken& token) {
    if (auto sessions = session::SessionManager::instance()) (void)sessions->storage()->pool(token);
  });
}

void configure_session_prompts(agents::Agent& agent, const std::optional<std::string>& additional_system_prompt,
                               std::optional<std::string> system_prompt) {
  if (additional_system_prompt) agent.prompt()->extend_system_prompt("additional", *additional_system_prompt);
  if (system_prompt) agent.override_system_prompt(std::move(*system_prompt));
}

}  // namespace

base::Result<std::unique_ptr<CliSession>> try_build_session(SessionBuilderConfig config) {
  // Someone at the terminal can finish a browser sign-in, whichever command
  // started the chat; the set-up below may already ask the provider.
  auto interactive_login =
      config.interactive ? std::make_shared<const providers::workspace_oauth::InteractiveLoginScope>() : nullptr;
  open_session_store_in_background();
  // Kept code blocks of earlier sessions go once a day's old.
  output::remove_stale_code_block_files();

  otel::posthog::set_session_context("cli", config.resume);
  auto created_agent = agents::Agent::create();
  if (!created_agent) return std::unexpected(std::move(created_agent).error().context("Failed to initialize agent"));
  std::shared_ptr<agents::Agent> agent = std::move(*created_agent);
  if (config.max_tool_repetitions) agent->set_max_tool_repetitions(config.max_tool_repetitions);
  if (config.container) agent->set_container(agents::extension_manager::Container{*config.container});
  // A run without a stored session asks the model for no name: nobody lists
  // or resumes it under one.
  if (config.no_session) agent->turn_off_session_naming();

  const auto& sessions = *agent->sessions();
  // The resumed session, read once with its messages: its earlier provider
  // and model, its directory, its extensions and the conversation the
  // terminal shows all come from it.
  std::optional<session::Session> held;
  if (config.resume && config.session_id) {
    if (auto read = sessions.get_session(*config.session_id, true, {})) held = std::move(*read);
  }
  const StoredChoice stored = held ? StoredChoice{held->provider_name, held->model_config} : StoredChoice{};

  auto resolved = NUVEX_TRY(resolve_provider_and_model(config, stored));

  if (config.recipe) {
    if (auto response = agents::recipe_record_response(*config.recipe)) {
      if (auto applied = agent->apply_recipe_components(response, true); !applied)
        return std::unexpected(std::move(applied).error().context("Invalid recipe response"));
    }
  }

  const auto new_session = session_to_create(config);
  std::string session_id;
  if (!new_session) session_id = NUVEX_TRY(resolve_session_id(config, *agent, held));
  if (config.resume && held) NUVEX_TRY(check_working_directory(config, sessions, *held));

  const auto extensions = NUVEX_TRY(collect_extension_configs(config, held));
  auto provider = NUVEX_TRY(create_provider(config, resolved, extensions));
  // The provider may have to ask its service for the model's context window
  // before the first request; that question goes out now, beside the
  // session's set-up and the extensions' start, stamped as the turn's own
  // when the session already exists (a new one is created below).
  context_limit::start_context_limit_discovery(provider, resolved.model_config.model_name, [session_id](auto work) {
    turn::spawn_background_task([session_id, work = std::move(work)](const base::CancellationToken& token) mutable {
      if (session_id.empty()) return work(token);
      session_context::with_session_id(session_id, [&] { work(token); });
    });
  });

  base::log::write(kLogTarget, base::log::Level::Info, "\U0001F916 Using model: " + resolved.model_config.model_name);

  NUVEX_TRY(validate_provider_override_context(
      config, stored.provider,
      stored.model_config ? std::optional<std::string>(stored.model_config->model_name) : std::nullopt,
      resolved.provider_name, resolved.model_config.model_name, provider->manages_own_context()));

  if (new_session) {
    // Created only now, with what it starts with: one commit, and no reader
    // ever sees it without its provider, model and extensions.
    auto created = create_new_session(*new_session, *agent, provider, resolved.model_config, extensions, config.recipe);
    if (!created) return std::unexpected(std::move(created).error().context("Could not create session"));
    session_id = created->id;
    held = std::move(*created);
  } else if (auto updated =
                 agent->update_provider(provider, resolved.model_config, session_id, held ? &*held : nullptr);
             !updated) {
    return std::unexpected(std::move(updated).error().context("Failed to initialize agent"));
  }
  if (auto moded = agent->update_nuvex_mode(agent->nuvex_mode(), session_id, held ? &*held : nullptr); !moded)
    return std::unexpected(std::move(moded).error().context("Failed to set session mode"));

  if (config.recipe && !new_session) {
    if (auto saved = sessions.update(session_id).recipe(recipe::to_json(*config.recipe)).apply({}); !saved)
      base::log::write(kLogTarget, base::log::Level::Warn,
                       "Failed to store recipe on session: " + saved.error().message());
  }

  for (const auto& warning : config::extensions::get_warnings()) warn("Warning: " + warning);

  // Read before the extensions start loading, so that a failure leaves no
  // load behind; applied once the session object exists.
  auto system_prompt = NUVEX_TRY(read_system_prompt_file());

  std::optional<ExtensionsTask> task;
  // A new session has its extension list stored already.
  base::Result<void> persisted;
  if (!new_session) persisted = agent->persist_extension_configs(extensions, session_id);
  if (persisted) {
    std::optional<fs::path> working_dir;
    if (held) working_dir = held->working_dir;
    task = ExtensionsTask::spawn(
        [agent, extensions, session_id, working_dir = std::move(working_dir)](const base::CancellationToken& abort) {
          return load_extensions(agent, extensions, session_id, working_dir, abort);
        });
  } else {
    task = ExtensionsTask::spawn([error = std::move(persisted).error()](const base::CancellationToken&) {
      return ExtensionsTask::Output(std::vector<ExtensionFailure>{ExtensionFailure{std::nullopt, error}});
    });
  }

  CliSessionOptions options;
  options.session_id = session_id;
  options.debug = config.debug || config::Config::global().get_param<bool>("NUVEX_DEBUG").value_or(false);
  options.schedule_id = config.scheduled_job_id;
  if (config.recipe) options.retry_config = config.recipe->retry;
  options.output_format = config.output_format;
  options.max_turns = config.max_turns;
  options.edit_mode = configured_edit_mode();
  options.show_stats = config.stats;
  options.interactive = config.interactive;
  options.interactive_login = std::move(interactive_login);
  options.quiet = config.quiet;
  // Resumed sessions and new ones are held; a given one is read there.
  options.stored = std::move(held);
  auto session = NUVEX_TRY(CliSession::create(agent, std::move(options), std::move(task)));

  configure_session_prompts(*agent, config.additional_system_prompt, std::move(system_prompt));

  // The json forms keep standard output to their own documents.
  // A headless run's standard output that is no terminal is read by a
  // program, which wants the conversation only; the person who started it
  // still sees the banner.
  if (!config.quiet && config.output_format == "text")
    output::display_session_info(
        config.resume, resolved.provider_name, resolved.model_config.model_name, session_id,
        !config.interactive && !output::stdout_is_terminal() ? term::Stream::Err : term::Stream::Out);
  return session;
}

}  // namespace nuvex::cli
