#include "cli/tree/reader.hpp"

#include <charconv>
#include <string>
#include <vector>

#include "cli/tree/values.hpp"

namespace nuvex::cli {

namespace {

using cmdline::Matches;

base::Error missing_argument(std::string_view id) {
  return base::Error("the following required argument was not provided: " + std::string(id));
}

base::Result<std::string> required_value(const Matches& m, std::string_view id) {
  auto v = m.value(id);
  if (!v) return std::unexpected(missing_argument(id));
  return std::move(*v);
}

template <class T>
base::Result<T> to_unsigned(std::string_view id, std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  T n{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty())
    return base::fail("invalid value '" + std::string(text) + "' for '" + std::string(id) + "'");
  return n;
}

template <class T>
base::Result<std::optional<T>> optional_unsigned(const Matches& m, std::string_view id) {
  auto v = m.value(id);
  if (!v) return std::optional<T>{};
  return NUVEX_TRY(to_unsigned<T>(id, *v));
}

std::optional<std::filesystem::path> optional_path(const Matches& m, std::string_view id) {
  auto v = m.value(id);
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

base::Result<std::vector<KeyValue>> key_values(const Matches& m, std::string_view id) {
  std::vector<KeyValue> out;
  for (const auto& text : m.values(id)) out.push_back(NUVEX_TRY(parse_key_val(text)));
  return out;
}

// The chosen subcommand's name and matches, or the missing-subcommand error.
struct Sub {
  const std::string& name;
  const Matches& matches;
};

base::Result<Sub> subcommand(const Matches& m) {
  const auto* name = m.subcommand_name();
  const auto* sub = m.subcommand_matches();
  if (!name || !sub) return base::fail("a subcommand is required but one was not provided");
  return Sub{*name, *sub};
}

base::Error unknown_subcommand(std::string_view name) {
  return base::Error("the subcommand '" + std::string(name) + "' wasn't recognized");
}

// ---- nested command sets ----

base::Result<SessionCommand> read_session_command(const Sub& sub) {
  const auto& m = sub.matches;
  if (sub.name == "list") {
    SessionCommand::List v;
    v.format = NUVEX_TRY(required_value(m, "format"));
    v.ascending = m.flag("ascending");
    v.working_dir = optional_path(m, "working_dir");
    v.limit = NUVEX_TRY(optional_unsigned<std::size_t>(m, "limit"));
    return SessionCommand{v};
  }
  if (sub.name == "remove") {
    SessionCommand::Remove v;
    v.identifier = NUVEX_TRY(read_identifier(m));
    v.regex = m.value("regex");
    return SessionCommand{v};
  }
  if (sub.name == "export") {
    SessionCommand::Export v;
    v.identifier = NUVEX_TRY(read_identifier(m));
    v.output = optional_path(m, "output");
    v.format = NUVEX_TRY(required_value(m, "format"));
    return SessionCommand{v};
  }
  if (sub.name == "import") {
    SessionCommand::Import v;
    v.input = NUVEX_TRY(required_value(m, "input"));
    return SessionCommand{v};
  }
  if (sub.name == "diagnostics") {
    SessionCommand::Diagnostics v;
    v.identifier = NUVEX_TRY(read_identifier(m));
    v.output = optional_path(m, "output");
    return SessionCommand{v};
  }
  if (sub.name == "rename") {
    SessionCommand::Rename v;
    v.session_id = m.value("session_id");
    v.new_name = NUVEX_TRY(required_value(m, "new_name"));
    return SessionCommand{v};
  }
  return std::unexpected(unknown_subcommand(sub.name));
}

base::Result<Shell> read_shell(const Matches& m) {
  auto text = NUVEX_TRY(required_value(m, "shell"));
  for (auto shell : {Shell::Bash, Shell::Zsh, Shell::Fish, Shell::Nu, Shell::Powershell})
    if (text == shell_name(shell)) return shell;
  return base::fail("invalid value '" + text + "' for '<SHELL>'");
}

base::Result<TermCommand> read_term_command(const Matches& parent) {
  auto sub = NUVEX_TRY(subcommand(parent));
  const auto& m = sub.matches;
  if (sub.name == "init") {
    TermCommand::Init v;
    v.shell = NUVEX_TRY(read_shell(m));
    v.name = m.value("name");
    v.default_ = m.flag("default");
    return TermCommand{v};
  }
  if (sub.name == "log") {
    TermCommand::Log v;
    v.command = NUVEX_TRY(required_value(m, "command"));
    return TermCommand{v};
  }
  if (sub.name == "run") {
    TermCommand::Run v;
    v.prompt = m.values("prompt");
    if (v.prompt.empty()) return std::unexpected(missing_argument("prompt"));
    return TermCommand{v};
  }
  if (sub.name == "info") return TermCommand{TermCommand::Info{}};
  return std::unexpected(unknown_subcommand(sub.name));
}

base::Result<SchedulerCommand> read_scheduler_command(const Matches& parent) {
  auto sub = NUVEX_TRY(subcommand(parent));
  const auto& m = sub.matches;
  if (sub.name == "add") {
    SchedulerCommand::Add v;
    v.schedule_id = NUVEX_TRY(required_value(m, "schedule_id"));
    v.cron = NUVEX_TRY(required_value(m, "cron"));
    v.recipe_source = NUVEX_TRY(required_value(m, "recipe_source"));
    v.params = NUVEX_TRY(key_values(m, "params"));
    return SchedulerCommand{v};
  }
  if (sub.name == "list") return SchedulerCommand{SchedulerCommand::List{}};
  if (sub.name == "remove") {
    SchedulerCommand::Remove v;
    v.schedule_id = NUVEX_TRY(required_value(m, "schedule_id"));
    return SchedulerCommand{v};
  }
  if (sub.name == "sessions") {
    SchedulerCommand::Sessions v;
    v.schedule_id = NUVEX_TRY(required_value(m, "schedule_id"));
    v.limit = NUVEX_TRY(optional_unsigned<std::size_t>(m, "limit"));
    return SchedulerCommand{v};
  }
  if (sub.name == "run-now") {
    SchedulerCommand::RunNow v;
    v.schedule_id = NUVEX_TRY(required_value(m, "schedule_id"));
    return SchedulerCommand{v};
  }
  if (sub.name == "services-status") return SchedulerCommand{SchedulerCommand::ServicesStatus{}};
  if (sub.name == "services-stop") return SchedulerCommand{SchedulerCommand::ServicesStop{}};
  if (sub.name == "cron-help") return SchedulerCommand{SchedulerCommand::CronHelp{}};
  return std::unexpected(unknown_subcommand(sub.name));
}

base::Result<GatewayCommand> read_gateway_command(const Matches& parent) {
  auto sub = NUVEX_TRY(subcommand(parent));
  const auto& m = sub.matches;
  if (sub.name == "vodever-telegram") return GatewayCommand{GatewayCommand::VodeverTelegram{}};
  if (sub.name == "status") return GatewayCommand{GatewayCommand::Status{}};
  if (sub.name == "start") {
    GatewayCommand::Start v;
    v.gateway_type = NUVEX_TRY(required_value(m, "gateway_type"));
    v.bot_token = m.value("bot_token");
    return GatewayCommand{v};
  }
  if (sub.name == "stop") {
    GatewayCommand::Stop v;
    v.gateway_type = NUVEX_TRY(required_value(m, "gateway_type"));
    return GatewayCommand{v};
  }
  if (sub.name == "pair") {
    GatewayCommand::Pair v;
    v.gateway_type = NUVEX_TRY(required_value(m, "gateway_type"));
    return GatewayCommand{v};
  }
  return std::unexpected(unknown_subcommand(sub.name));
}

base::Result<PluginCommand> read_plugin_command(const Matches& parent) {
  auto sub = NUVEX_TRY(subcommand(parent));
  const auto& m = sub.matches;
  if (sub.name == "install") {
    PluginCommand::Install v;
    v.auto_update = m.flag("auto_update");
    v.url = NUVEX_TRY(required_value(m, "url"));
    return PluginCommand{v};
  }
  if (sub.name == "update") {
    PluginCommand::Update v;
    v.name = NUVEX_TRY(required_value(m, "name"));
    return PluginCommand{v};
  }
  return std::unexpected(unknown_subcommand(sub.name));
}

base::Result<SkillsCommand> read_skills_command(const Matches& parent) {
  auto sub = NUVEX_TRY(subcommand(parent));
  if (sub.name == "list") return SkillsCommand{SkillsCommand::List{}};
  return std::unexpected(unknown_subcommand(sub.name));
}

base::Result<RecipeCommand> read_recipe_command(const Matches& parent) {
  auto sub = NUVEX_TRY(subcommand(parent));
  const auto& m = sub.matches;
  if (sub.name == "validate") {
    RecipeCommand::Validate v;
    v.recipe_name = NUVEX_TRY(required_value(m, "recipe_name"));
    return RecipeCommand{v};
  }
  if (sub.name == "deeplink") {
    RecipeCommand::Deeplink v;
    v.recipe_name = NUVEX_TRY(required_value(m, "recipe_name"));
    v.params = m.values("params");
    return RecipeCommand{v};
  }
  if (sub.name == "open") {
    RecipeCommand::Open v;
    v.recipe_name = NUVEX_TRY(required_value(m, "recipe_name"));
    v.params = m.values("params");
    return RecipeCommand{v};
  }
  if (sub.name == "list") {
    RecipeCommand::List v;
    v.format = NUVEX_TRY(required_value(m, "format"));
    v.verbose = m.flag("verbose");
    return RecipeCommand{v};
  }
  return std::unexpected(unknown_subcommand(sub.name));
}

// ---- top-level commands ----

base::Result<Command> read_session(const Matches& m) {
  Command::Session v;
  if (m.subcommand_name()) v.command = NUVEX_TRY(read_session_command(NUVEX_TRY(subcommand(m))));
  v.identifier = NUVEX_TRY(read_identifier(m));
  v.resume = m.flag("resume");
  v.fork = m.flag("fork");
  v.edit = m.flag("edit");
  v.history = m.flag("history");
  v.system = m.value("system");
  v.session_opts = NUVEX_TRY(read_session_options(m));
  v.extension_opts = NUVEX_TRY(read_extension_options(m));
  v.model_opts = NUVEX_TRY(read_model_options(m));
  return Command{v};
}

base::Result<Command> read_run(const Matches& m) {
  Command::Run v;
  v.input_opts = NUVEX_TRY(read_input_options(m));
  v.identifier = NUVEX_TRY(read_identifier(m));
  v.run_behavior = NUVEX_TRY(read_run_behavior(m));
  v.session_opts = NUVEX_TRY(read_session_options(m));
  v.extension_opts = NUVEX_TRY(read_extension_options(m));
  v.output_opts = NUVEX_TRY(read_output_options(m));
  v.model_opts = NUVEX_TRY(read_model_options(m));
  return Command{v};
}

base::Result<Command> read_serve(const Matches& m) {
  Command::Serve v;
  v.host = NUVEX_TRY(required_value(m, "host"));
  v.port = NUVEX_TRY(to_unsigned<std::uint16_t>("port", NUVEX_TRY(required_value(m, "port"))));
  v.tls = m.flag("tls");
  v.tls_cert_path = m.value("tls_cert_path");
  v.tls_key_path = m.value("tls_key_path");
  v.platform = NUVEX_TRY(required_value(m, "platform")) == "vodever" ? ServePlatform::Vodever : ServePlatform::Cli;
  v.builtins = m.values("builtins");
  v.dangerously_unauthenticated = m.flag("dangerously_unauthenticated");
  v.allowed_origins = m.values("allowed_origins");
  v.enable_scheduler = m.flag("enable_scheduler");
  return Command{v};
}

base::Result<Command> read_completion(const Matches& m) {
  Command::Completion v;
  auto text = NUVEX_TRY(required_value(m, "shell"));
  bool known = false;
  for (auto shell : {CompletionShell::Bash, CompletionShell::Elvish, CompletionShell::Fish, CompletionShell::Powershell,
                     CompletionShell::Nu, CompletionShell::Zsh})
    if (text == completion_shell_name(shell)) v.shell = shell, known = true;
  if (!known) return base::fail("invalid value '" + text + "' for '<SHELL>'");
  v.bin_name = NUVEX_TRY(required_value(m, "bin_name"));
  return Command{v};
}

base::Result<Command> read_review(const Matches& m) {
  Command::Review v;
  v.range = m.value("range");
  v.prompt = optional_path(m, "prompt");
  v.model = m.value("model");
  v.provider = m.value("provider");
  v.override_model = m.value("override_model");
  v.turn_limit = NUVEX_TRY(optional_unsigned<std::size_t>(m, "turn_limit"));
  v.dry_run = m.flag("dry_run");
  v.quiet = m.flag("quiet");
  v.no_orchestrate = m.flag("no_orchestrate");
  v.instructions = m.value("instructions");
  v.files = m.values("files");
  v.check_filter = m.values("check_filter");
  v.check_scope = optional_path(m, "check_scope");
  v.checks_only = m.flag("checks_only");
  v.summary_only = m.flag("summary_only");
  v.severity = NUVEX_TRY(required_value(m, "severity"));
  return Command{v};
}

base::Result<Command> read_command(const Sub& sub) {
  const auto& m = sub.matches;
  const auto& name = sub.name;
  if (name == "configure") return Command{Command::Configure{}};
  if (name == "info") return Command{Command::Info{.verbose = m.flag("verbose"), .check = m.flag("check")}};
  if (name == "doctor") return Command{Command::Doctor{}};
  if (name == "mcp") {
    auto text = NUVEX_TRY(required_value(m, "server"));
    return Command{Command::Mcp{.server = NUVEX_TRY(parse_mcp_command(text))}};
  }
  if (name == "acp")
    return Command{Command::Acp{.builtins = m.values("builtins"), .enable_scheduler = m.flag("enable_scheduler")}};
  if (name == "serve") return read_serve(m);
  if (name == "session") return read_session(m);
  if (name == "run") return read_run(m);
  if (name == "recipe") return Command{Command::Recipe{NUVEX_TRY(read_recipe_command(m))}};
  if (name == "skills") return Command{Command::Skills{NUVEX_TRY(read_skills_command(m))}};
  if (name == "plugin") return Command{Command::Plugin{NUVEX_TRY(read_plugin_command(m))}};
  if (name == "schedule") return Command{Command::Schedule{NUVEX_TRY(read_scheduler_command(m))}};
  if (name == "gateway") return Command{Command::Gateway{NUVEX_TRY(read_gateway_command(m))}};
  if (name == "update")
    return Command{Command::Update{.canary = m.flag("canary"), .reconfigure = m.flag("reconfigure")}};
  if (name == "term") return Command{Command::Term{NUVEX_TRY(read_term_command(m))}};
  if (name == "completion") return read_completion(m);
  if (name == "review") return read_review(m);
  if (name == "validate-extensions")
    return Command{Command::ValidateExtensions{.file = NUVEX_TRY(required_value(m, "file"))}};
  if (name == "mcp-probe")
    return Command{
        Command::McpProbe{.extension = NUVEX_TRY(required_value(m, "extension")), .script = m.value("script")}};
  return std::unexpected(unknown_subcommand(name));
}

}  // namespace

base::Result<std::optional<Identifier>> read_identifier(const Matches& m) {
  if (!m.contains("name") && !m.contains("session_id") && !m.contains("path")) return std::optional<Identifier>{};
  return Identifier{.name = m.value("name"), .session_id = m.value("session_id"), .path = optional_path(m, "path")};
}

base::Result<SessionOptions> read_session_options(const Matches& m) {
  SessionOptions v;
  v.debug = m.flag("debug");
  v.max_tool_repetitions = NUVEX_TRY(optional_unsigned<std::uint32_t>(m, "max_tool_repetitions"));
  v.max_turns = NUVEX_TRY(optional_unsigned<std::uint32_t>(m, "max_turns"));
  v.container = m.value("container");
  return v;
}

base::Result<ExtensionOptions> read_extension_options(const Matches& m) {
  ExtensionOptions v;
  v.extensions = m.values("extensions");
  for (const auto& text : m.values("streamable_http_extensions"))
    v.streamable_http_extensions.push_back(NUVEX_TRY(parse_streamable_http_extension(text)));
  v.builtins = m.values("builtins");
  v.no_profile = m.flag("no_profile");
  return v;
}

base::Result<ModelOptions> read_model_options(const Matches& m) {
  return ModelOptions{.provider = m.value("provider"), .model = m.value("model")};
}

base::Result<InputOptions> read_input_options(const Matches& m) {
  InputOptions v;
  v.instructions = m.value("instructions");
  v.input_text = m.value("input_text");
  v.recipe = m.value("recipe");
  v.system = m.value("system");
  v.params = NUVEX_TRY(key_values(m, "params"));
  v.additional_sub_recipes = m.values("additional_sub_recipes");
  v.explain = m.flag("explain");
  v.render_recipe = m.flag("render_recipe");
  return v;
}

base::Result<OutputOptions> read_output_options(const Matches& m) {
  OutputOptions v;
  v.quiet = m.flag("quiet");
  v.output_format = NUVEX_TRY(required_value(m, "output_format"));
  return v;
}

base::Result<RunBehavior> read_run_behavior(const Matches& m) {
  RunBehavior v;
  v.interactive = m.flag("interactive");
  v.no_session = m.flag("no_session");
  v.resume = m.flag("resume");
  v.stats = m.flag("stats");
  v.scheduled_job_id = m.value("scheduled_job_id");
  return v;
}

base::Result<Cli> read_cli(const Matches& m) {
  Cli cli;
  if (m.subcommand_name()) cli.command = NUVEX_TRY(read_command(NUVEX_TRY(subcommand(m))));
  return cli;
}

}  // namespace nuvex::cli
