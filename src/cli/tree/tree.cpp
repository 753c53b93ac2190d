#include "cli/tree/tree.hpp"

#include <string>
#include <utility>
#include <vector>

#include "cli/tree/values.hpp"

namespace nuvex::cli {

namespace {

using cmdline::Arg;
using cmdline::ArgAction;
using cmdline::ArgGroup;
using cmdline::Command;
using cmdline::NumArgs;
using cmdline::PossibleValue;
using cmdline::ValueParser;

constexpr NumArgs kOneOrMore{.min = 1, .max = NumArgs::unbounded};

Arg flag(std::string id, std::string long_name, char short_name, std::string help, std::string long_help = {}) {
  return Arg{.id = std::move(id),
             .long_name = std::move(long_name),
             .short_name = short_name,
             .help = std::move(help),
             .long_help = std::move(long_help),
             .action = ArgAction::Flag};
}

Arg value(std::string id, std::string long_name, char short_name, std::string value_name, std::string help,
          std::string long_help = {}) {
  return Arg{.id = std::move(id),
             .long_name = std::move(long_name),
             .short_name = short_name,
             .value_name = std::move(value_name),
             .help = std::move(help),
             .long_help = std::move(long_help)};
}

Arg positional(std::string id, std::string value_name, std::string help, bool required = true) {
  return Arg{.id = std::move(id), .value_name = std::move(value_name), .help = std::move(help), .required = required};
}

template <class T>
Arg with(Arg arg, T Arg::*field, T v) {
  arg.*field = std::move(v);
  return arg;
}

Arg appended(Arg arg) {
  arg.action = ArgAction::Append;
  return arg;
}

Arg as_path(Arg arg) {
  arg.parser = ValueParser::path();
  return arg;
}

Arg defaulted(Arg arg, std::string v) {
  arg.default_value = std::move(v);
  return arg;
}

Arg required(Arg arg) {
  arg.required = true;
  return arg;
}

ValueParser key_val_parser() {
  return ValueParser::with([](std::string_view text) -> base::Expected<std::string, std::string> {
    if (auto kv = parse_key_val(text); !kv) return std::unexpected(kv.error().message());
    return std::string(text);
  });
}

void add_group(Command& cmd, std::string id, std::vector<std::string> members, bool multiple = true) {
  cmd.groups.push_back(ArgGroup{.id = std::move(id), .members = std::move(members), .multiple = multiple});
}

// Shared by acp, serve and the extension options.
Arg with_builtin() {
  auto arg = appended(value("builtins", "with-builtin", 0, "NAME",
                            "Add builtin extensions by name (e.g., 'developer' or multiple: 'developer,github')",
                            "Add one or more builtin extensions that are bundled with nuvex by specifying their "
                            "names, comma-separated"));
  arg.value_delimiter = ',';
  return arg;
}

Arg enable_scheduler() { return flag("enable_scheduler", "enable-scheduler", 0, "Enable scheduled recipe execution"); }

// ---- option groups of `session` and `run` ----

void add_identifier(Command& cmd) {
  cmd.args.push_back(value("name", "name", 'n', "NAME", "Name for the chat session (e.g., 'project-x')",
                           "Specify a name for your chat session. When used with --resume, will resume this "
                           "specific session if it exists."));
  auto session_id = value("session_id", "session-id", 0, "SESSION_ID", "Session ID (e.g., '20250921_143022')",
                          "Specify a session ID to resume. Requires --resume.");
  session_id.long_aliases = {"id"};
  cmd.args.push_back(std::move(session_id));
  cmd.args.push_back(as_path(value("path", "path", 0, "PATH", "Legacy: Path for the chat session",
                                   "Legacy parameter for backward compatibility. Extracts session ID from the file "
                                   "path (e.g., '/path/to/20250325_200615.\n"
                                   "jsonl' -> '20250325_200615').")));
  add_group(cmd, "Identifier", {"name", "session_id", "path"}, /*multiple=*/false);
}

void add_session_options(Command& cmd) {
  cmd.args.push_back(flag("debug", "debug", 0, "Enable debug output mode with full content and no truncation",
                          "When enabled, shows complete tool responses without truncation and full paths."));
  cmd.args.push_back(with(value("max_tool_repetitions", "max-tool-repetitions", 0, "NUMBER",
                                "Maximum number of consecutive identical tool calls allowed",
                                "Set a limit on how many times the same tool can be called consecutively with "
                                "identical parameters. Helps prevent infinite loops."),
                          &Arg::parser, ValueParser::u32()));
  cmd.args.push_back(with(
      value("max_turns", "max-turns", 0, "NUMBER", "Maximum number of turns allowed without user input (default: 1000)",
            "Set a limit on how many turns (iterations) the agent can take without asking for "
            "user input to continue."),
      &Arg::parser, ValueParser::u32()));
  cmd.args.push_back(value("container", "container", 0, "CONTAINER_ID", "Docker container ID to run extensions inside",
                           "Run extensions (stdio and built-in) inside the specified container. The extension must "
                           "exist in the container. For built-in extensions, nuvex must be installed inside the "
                           "container."));
  add_group(cmd, "SessionOptions", {"debug", "max_tool_repetitions", "max_turns", "container"});
}

void add_extension_options(Command& cmd) {
  cmd.args.push_back(appended(value(
      "extensions", "with-extension", 0, "COMMAND", "Add stdio extensions (can be specified multiple times)",
      "Add stdio extensions from full commands with environment variables. Can be specified multiple times. Format: "
      "'[name:]ENV1=val1 ENV2=val2 command args...'. Without the optional name, the extension is named after the "
      "command, which is the launcher for anything started through one ('npx', 'python', 'uvx', ...); extensions "
      "that would end up sharing a name are instead named after their full command line.")));
  auto http = appended(value("streamable_http_extensions", "with-streamable-http-extension", 0, "URL",
                             "Add streamable HTTP extensions (can be specified multiple times)",
                             "Add streamable HTTP extensions from a URL. Can be specified multiple times. Format: "
                             "'url...' or 'url... timeout=100' to set up timeout other than default"));
  http.parser = ValueParser::with([](std::string_view text) -> base::Expected<std::string, std::string> {
    if (auto parsed = parse_streamable_http_extension(text); !parsed) return std::unexpected(parsed.error().message());
    return std::string(text);
  });
  cmd.args.push_back(std::move(http));
  cmd.args.push_back(with_builtin());
  cmd.args.push_back(
      flag("no_profile", "no-profile", 0, "Don't load your default extensions, only use CLI-specified extensions"));
  add_group(cmd, "ExtensionOptions", {"extensions", "streamable_http_extensions", "builtins", "no_profile"});
}

void add_model_options(Command& cmd) {
  cmd.args.push_back(value("provider", "provider", 0, "PROVIDER",
                           "Specify the LLM provider to use (e.g., 'openai', 'anthropic')",
                           "Override the NUVEX_PROVIDER environment variable for this run. Available providers "
                           "include openai, anthropic, ollama, databricks, gemini-cli, claude-code, and others."));
  cmd.args.push_back(value("model", "model", 0, "MODEL",
                           "Specify the model to use (e.g., 'gpt-4o', 'claude-sonnet-4-20250514')",
                           "Override the NUVEX_MODEL environment variable for this run. The model must be supported "
                           "by the specified provider."));
  add_group(cmd, "ModelOptions", {"provider", "model"});
}

const char* const kSystemHelp = "Additional system prompt to customize agent behavior";
const char* const kSystemLongHelp = "Provide additional system instructions to customize the agent's behavior";

void add_input_options(Command& cmd) {
  cmd.args.push_back(with(value("instructions", "instructions", 'i', "FILE",
                                "Path to instruction file containing commands. Use - for stdin."),
                          &Arg::conflicts_with, {"input_text", "recipe"}));
  cmd.args.push_back(with(value("input_text", "text", 't', "TEXT", "Input text to provide to nuvex directly",
                                "Input text containing commands for nuvex. Use this in lieu of the instructions "
                                "argument."),
                          &Arg::conflicts_with, {"instructions", "recipe"}));
  cmd.args.push_back(with(value("recipe", "recipe", 0, "RECIPE_NAME or FULL_PATH_TO_RECIPE_FILE",
                                "Recipe name to get recipe file or the full path of the recipe file (use --explain to "
                                "see recipe details)",
                                "Recipe name to get recipe file or the full path of the recipe file that defines a "
                                "custom agent configuration. Use --explain to see the recipe's title, description, "
                                "and parameters."),
                          &Arg::conflicts_with, {"instructions", "input_text"}));
  cmd.args.push_back(
      with(value("system", "system", 0, "TEXT", kSystemHelp, kSystemLongHelp), &Arg::conflicts_with, {"recipe"}));
  cmd.args.push_back(with(appended(value("params", "params", 0, "KEY=VALUE",
                                         "Dynamic parameters (e.g., --params username=alice --params "
                                         "channel_name=nuvex-channel)",
                                         "Key-value parameters to pass to the recipe file. Can be specified multiple "
                                         "times.")),
                          &Arg::parser, key_val_parser()));
  cmd.args.push_back(appended(value("additional_sub_recipes", "sub-recipe", 0, "RECIPE",
                                    "Sub-recipe name or file path (can be specified multiple times)",
                                    "Specify sub-recipes to include alongside the main recipe. Can be:\n"
                                    "  - Recipe names from GitHub (if NUVEX_RECIPE_GITHUB_REPO is configured)\n"
                                    "  - Local file paths to YAML files\n"
                                    "Can be specified multiple times to include multiple sub-recipes.")));
  cmd.args.push_back(flag("explain", "explain", 0, "Show the recipe title, description, and parameters"));
  cmd.args.push_back(flag("render_recipe", "render-recipe", 0, "Print the rendered recipe instead of running it."));
  add_group(cmd, "InputOptions",
            {"instructions", "input_text", "recipe", "system", "params", "additional_sub_recipes", "explain",
             "render_recipe"});
}

void add_output_options(Command& cmd) {
  cmd.args.push_back(flag("quiet", "quiet", 'q',
                          "Quiet mode. Suppress non-response output, printing only the model response to stdout"));
  auto format = defaulted(
      value("output_format", "output-format", 0, "FORMAT", "Output format (text, json, stream-json)"), "text");
  format.possible_values = {{.name = "text"}, {.name = "json"}, {.name = "stream-json"}};
  cmd.args.push_back(std::move(format));
  add_group(cmd, "OutputOptions", {"quiet", "output_format"});
}

void add_run_behavior(Command& cmd) {
  cmd.args.push_back(
      flag("interactive", "interactive", 's', "Continue in interactive mode after processing initial input"));
  cmd.args.push_back(with(flag("no_session", "no-session", 0, "Run without storing a session file",
                               "Execute commands without creating or using a session file. Useful for automated "
                               "runs."),
                          &Arg::conflicts_with, {"resume", "name", "path"}));
  cmd.args.push_back(flag("resume", "resume", 'r', "Resume from a previous run",
                          "Continue from a previous run, maintaining the execution state and context."));
  cmd.args.push_back(flag("stats", "stats", 0, "Print generation statistics after the run completes"));
  cmd.args.push_back(with(value("scheduled_job_id", "scheduled-job-id", 0, "ID",
                                "ID of the scheduled job that triggered this execution (internal use)",
                                "Internal parameter used when this run command is executed by a scheduled job. This "
                                "associates the session with the schedule for tracking purposes."),
                          &Arg::hidden, true));
  add_group(cmd, "RunBehavior", {"interactive", "no_session", "resume", "stats", "scheduled_job_id"});
}

// ---- top-level commands ----

Command info_command() {
  return Command{.name = "info",
                 .about = "Display nuvex information",
                 .args = {flag("verbose", "verbose", 'v', "Show verbose information including config.yaml"),
                          flag("check", "check", 0, "Test provider connection and show status")}};
}

Command mcp_command() {
  auto server = positional("server", "SERVER", "");
  server.parser = ValueParser::with([](std::string_view text) -> base::Expected<std::string, std::string> {
    auto command = parse_mcp_command(text);
    if (!command) return std::unexpected(command.error().message());
    return std::string(mcp_command_name(*command));
  });
  return Command{.name = "mcp", .about = "Run one of the mcp servers bundled with nuvex", .args = {std::move(server)}};
}

Command acp_command() {
  return Command{.name = "acp",
                 .about = "Run nuvex as an ACP agent server on stdio",
                 .args = {with_builtin(), enable_scheduler()}};
}

Command serve_command() {
  auto platform = defaulted(value("platform", "platform", 0, "PLATFORM", ""), "cli");
  platform.possible_values = {{.name = "cli"}, {.name = "vodever"}};
  return Command{
      .name = "serve",
      .about = "Start ACP server over HTTP and WebSocket",
      .long_about = "Start ACP server over HTTP and WebSocket\n"
                    "\n"
                    "The ACP endpoint is /acp (HTTP POST with event streams, or a WebSocket upgrade).\n"
                    "Every request to it must carry the secret key set in NUVEX_SERVER__SECRET_KEY,\n"
                    "either in the X-Secret-Key header or in the token query parameter (/acp?token=...),\n"
                    "unless the server runs with --dangerously-unauthenticated. /health and /status\n"
                    "answer without it.",
      .args = {defaulted(value("host", "host", 0, "HOST", ""), "127.0.0.1"),
               with(defaulted(value("port", "port", 0, "PORT", ""), "3284"), &Arg::parser, ValueParser::u16()),
               flag("tls", "tls", 0, "Serve ACP over TLS"), value("tls_cert_path", "tls-cert-path", 0, "PATH", ""),
               value("tls_key_path", "tls-key-path", 0, "PATH", ""), std::move(platform), with_builtin(),
               flag("dangerously_unauthenticated", "dangerously-unauthenticated", 0,
                    "Start the ACP endpoint without requiring NUVEX_SERVER__SECRET_KEY"),
               appended(value("allowed_origins", "allowed-origin", 0, "ORIGIN",
                              "Allow an exact Origin value for ACP CORS; may be specified multiple times and replaces "
                              "the default loopback origins")),
               enable_scheduler()}};
}

Command session_list() {
  auto working_dir =
      as_path(value("working_dir", "working_dir", 'w', "WORKING_DIR", "Filter sessions by working directory"));
  working_dir.short_aliases = {'p'};
  return Command{
      .name = "list",
      .about = "List all available sessions",
      .args = {defaulted(value("format", "format", 'f', "FORMAT", "Output format (text, json)"), "text"),
               flag("ascending", "ascending", 0, "Sort by date in ascending order (oldest first)",
                    "Sort sessions by date in ascending order (oldest first). Default is descending order (newest "
                    "first)."),
               std::move(working_dir),
               with(value("limit", "limit", 'l', "LIMIT", "Limit the number of results"), &Arg::parser,
                    ValueParser::u64())}};
}

Command session_remove() {
  Command cmd{.name = "remove", .about = "Remove sessions. Runs interactively if no ID, name, or regex is provided."};
  add_identifier(cmd);
  cmd.args.push_back(value("regex", "regex", 'r', "REGEX", "Regex for removing matched sessions (optional)"));
  return cmd;
}

Command session_export() {
  Command cmd{.name = "export", .about = "Export a session"};
  add_identifier(cmd);
  cmd.args.push_back(as_path(value("output", "output", 'o', "OUTPUT", "Output file path (default: stdout)",
                                   "Path to save the exported Markdown. If not provided, output will be sent to "
                                   "stdout")));
  cmd.args.push_back(
      defaulted(value("format", "format", 0, "FORMAT", "Output format (markdown, json, yaml, html)"), "markdown"));
  return cmd;
}

Command session_diagnostics() {
  Command cmd{.name = "diagnostics"};
  add_identifier(cmd);
  cmd.args.push_back(as_path(value("output", "output", 'o', "OUTPUT", "")));
  return cmd;
}

Command session_rename() {
  auto session_id = value("session_id", "session-id", 0, "SESSION_ID",
                          "Session ID to rename (e.g., '20250921_143022'). If omitted, prompts interactively.");
  session_id.long_aliases = {"id"};
  return Command{.name = "rename",
                 .about = "Rename a session",
                 .args = {std::move(session_id),
                          required(value("new_name", "new-name", 'n', "NEW_NAME", "New name for the session"))}};
}

Command session_command() {
  Command cmd{.name = "session", .about = "Start or resume interactive chat sessions", .aliases = {"s"}};
  add_identifier(cmd);
  cmd.args.push_back(flag("resume", "resume", 'r',
                          "Resume a previous session (last used or specified by --name/--session-id)",
                          "Continue from a previous session. If --name or --session-id is provided, resumes that "
                          "specific session. Otherwise, resumes the most recently used session."));
  cmd.args.push_back(with(flag("fork", "fork", 0, "Fork a previous session (creates new session with copied history)",
                               "Create a new session by copying all messages from a previous session. Must be used "
                               "with --resume. If --name or --session-id is provided, forks that specific session. "
                               "Otherwise, forks the most recently used session."),
                          &Arg::requires_, {"resume"}));
  cmd.args.push_back(with(flag("edit", "edit", 0, "Edit the session conversation in $EDITOR before starting",
                               "Open the session's conversation in your editor ($VISUAL / $EDITOR / vi) for "
                               "modification before resuming. When combined with --fork, creates a new session from "
                               "the edited result."),
                          &Arg::requires_, {"resume"}));
  cmd.args.push_back(with(flag("history", "history", 0, "Show previous messages when resuming a session"),
                          &Arg::requires_, {"resume"}));
  cmd.args.push_back(value("system", "system", 0, "TEXT", kSystemHelp, kSystemLongHelp));
  add_session_options(cmd);
  add_extension_options(cmd);
  add_model_options(cmd);
  cmd.subcommands = {session_list(),
                     session_remove(),
                     session_export(),
                     Command{.name = "import",
                             .about = "Import a session from JSON or a Claude Code / Codex / Pi .jsonl",
                             .args = {positional("input", "INPUT",
                                                 "Path to a nuvex session export, or a Claude Code, Codex, or Pi "
                                                 ".jsonl transcript")}},
                     session_diagnostics(),
                     session_rename()};
  return cmd;
}

Command run_command() {
  Command cmd{.name = "run", .about = "Execute commands from an instruction file or stdin"};
  add_input_options(cmd);
  add_identifier(cmd);
  add_run_behavior(cmd);
  add_session_options(cmd);
  add_extension_options(cmd);
  add_output_options(cmd);
  add_model_options(cmd);
  return cmd;
}

Command recipe_command() {
  auto param = [] {
    return appended(value("params", "param", 'p', "KEY=VALUE",
                          "Recipe parameter in key=value format (can be specified multiple times)"));
  };
  return Command{
      .name = "recipe",
      .about = "Recipe utilities for validation and deeplinking",
      .subcommand_required = true,
      .subcommands = {
          Command{.name = "validate",
                  .about = "Validate a recipe",
                  .args = {positional("recipe_name", "RECIPE_NAME",
                                      "recipe name to get recipe file or full path to the recipe file to validate")}},
          Command{.name = "deeplink",
                  .about = "Generate a deeplink for a recipe",
                  .args = {positional("recipe_name", "RECIPE_NAME",
                                      "recipe name to get recipe file or full path to the recipe file to generate "
                                      "deeplink"),
                           param()}},
          Command{.name = "open",
                  .about = "Open a recipe in Nuvex Vodever",
                  .args = {positional("recipe_name", "RECIPE_NAME", "recipe name or full path to the recipe file"),
                           param()}},
          Command{.name = "list",
                  .about = "List available recipes",
                  .args = {defaulted(value("format", "format", 0, "FORMAT", "Output format (text, json)"), "text"),
                           flag("verbose", "verbose", 'v', "Show verbose information including recipe descriptions")}},
      }};
}

Command skills_command() {
  return Command{.name = "skills",
                 .about = "Skill utilities",
                 .subcommand_required = true,
                 .subcommands = {Command{.name = "list", .about = "List all skills available to the nuvex agent"}}};
}

Command plugin_command() {
  return Command{
      .name = "plugin",
      .about = "Manage plugins",
      .subcommand_required = true,
      .subcommands = {
          Command{.name = "install",
                  .about = "Install a plugin from a git repository URL",
                  .args = {flag("auto_update", "auto-update", 0,
                                "Automatically update this plugin before plugin skills are loaded"),
                           positional("url", "URL", "URL to a git repository containing a supported plugin")}},
          Command{.name = "update",
                  .about = "Update an installed git-backed plugin",
                  .args = {positional("name", "NAME", "Name of the installed plugin to update")}},
      }};
}

Arg schedule_id(std::string help) {
  auto arg = required(value("schedule_id", "schedule-id", 0, "SCHEDULE_ID", std::move(help)));
  arg.long_aliases = {"id"};
  return arg;
}

Command schedule_command() {
  return Command{
      .name = "schedule",
      .about = "Manage scheduled jobs",
      .aliases = {"sched"},
      .subcommand_required = true,
      .subcommands = {
          Command{.name = "add",
                  .about = "Add a new scheduled job",
                  .args = {schedule_id("Unique ID for the recurring scheduled job"),
                           required(value("cron", "cron", 0, "CRON", "Cron expression for the schedule",
                                          "Cron expression for when to run the job. Examples:\n"
                                          "  '0 * * * *'     - Every hour at minute 0\n"
                                          "  '0 */2 * * *'   - Every 2 hours\n"
                                          "  '@hourly'       - Every hour (shorthand)\n"
                                          "  '0 9 * * *'     - Every day at 9:00 AM\n"
                                          "  '0 9 * * 1'     - Every Monday at 9:00 AM\n"
                                          "  '0 0 1 * *'     - First day of every month at midnight")),
                           required(value("recipe_source", "recipe-source", 0, "RECIPE_SOURCE",
                                          "Recipe source (path to file, or base64 encoded recipe string)")),
                           with(appended(value("params", "params", 0, "KEY=VALUE",
                                               "Recipe parameter in KEY=VALUE format (can be specified multiple "
                                               "times)")),
                                &Arg::parser, key_val_parser())}},
          Command{.name = "list", .about = "List all scheduled jobs"},
          Command{.name = "remove",
                  .about = "Remove a scheduled job by ID",
                  .args = {schedule_id("ID of the scheduled job to remove (removes the recurring schedule)")}},
          Command{.name = "sessions",
                  .about = "List sessions created by a specific schedule",
                  .args = {schedule_id("ID of the schedule"),
                           with(value("limit", "limit", 'l', "LIMIT", "Maximum number of sessions to return"),
                                &Arg::parser, ValueParser::u64())}},
          Command{.name = "run-now",
                  .about = "Run a scheduled job immediately",
                  .args = {schedule_id("ID of the schedule to run")}},
          Command{.name = "services-status", .about = "[Deprecated] Check status of scheduler services"},
          Command{.name = "services-stop", .about = "[Deprecated] Stop scheduler services"},
          Command{.name = "cron-help", .about = "Show cron expression examples and help"},
      }};
}

Command gateway_command() {
  return Command{
      .name = "gateway",
      .about = "Manage gateways for external platform integrations",
      .aliases = {"gw"},
      .subcommand_required = true,
      .subcommands = {
          Command{.name = "vodever-telegram",
                  .about = "Run the Vodever-owned Telegram gateway using bounded stdin configuration",
                  .aliases = {"desktop-telegram"}},
          Command{.name = "status", .about = "Show gateway status"},
          Command{
              .name = "start",
              .about = "Start a gateway",
              .args = {positional("gateway_type", "GATEWAY_TYPE", "Gateway type (e.g., 'telegram')"),
                       value("bot_token", "bot-token", 0, "BOT_TOKEN",
                             "Not accepted: set TELEGRAM_BOT_TOKEN or pipe the token on standard input",
                             "Not accepted, since a token on the command line shows in the process list; the "
                             "token comes from TELEGRAM_BOT_TOKEN, else one line of standard input, else the "
                             "token saved by an earlier start")}},
          Command{.name = "stop",
                  .about = "Stop a running gateway",
                  .args = {positional("gateway_type", "GATEWAY_TYPE", "Gateway type to stop (e.g., 'telegram')")}},
          Command{.name = "pair",
                  .about = "Generate a pairing code for a gateway",
                  .args = {positional("gateway_type", "GATEWAY_TYPE", "Gateway type to generate pairing code for")}},
      }};
}

Command update_command() {
  return Command{
      .name = "update",
      .about = "Update the nuvex CLI version",
      .args = {flag("canary", "canary", 'c', "Update to canary version",
                    "Update to the latest canary version of the nuvex CLI, otherwise updates to the latest stable "
                    "version."),
               flag("reconfigure", "reconfigure", 'r', "Enforce to re-configure nuvex during update")}};
}

Command term_command() {
  auto shell = positional("shell", "SHELL", "Shell type (bash, zsh, fish, nu, powershell)");
  shell.possible_values = {{.name = "bash"},
                           {.name = "zsh"},
                           {.name = "fish"},
                           {.name = "nu", .aliases = {"nushell"}},
                           {.name = "powershell", .aliases = {"pwsh"}}};
  auto prompt = positional("prompt", "PROMPT", "The prompt to send to nuvex (multiple words allowed without quotes)");
  prompt.action = ArgAction::Append;
  prompt.num_args = kOneOrMore;
  prompt.trailing = true;
  return Command{
      .name = "term",
      .about = "Terminal-integrated nuvex session",
      .long_about =
          "Runs a nuvex session tied to your terminal window.\n"
          "Each terminal maintains its own persistent session that resumes automatically.\n"
          "\n"
          "Setup:\n"
          "  eval \"$(nuvex term init zsh)\"  # zsh/bash\n"
          "  let init = ($nu.cache-dir | path join \"nuvex-term-init.nu\"); ^nuvex term init nu | save "
          "--force $init; source $init\n"
          "\n"
          "Usage:\n"
          "  nuvex term run \"list files in this directory\"\n"
          "  @nuvex \"create a python script\"  # using alias\n"
          "  @n \"quick question\"  # short alias",
      .subcommand_required = true,
      .subcommands = {
          Command{.name = "init",
                  .about = "Print shell initialization script",
                  .long_about = "Prints shell configuration to set up terminal-integrated sessions.\n"
                                "Each terminal gets a persistent nuvex session that automatically resumes.\n"
                                "\n"
                                "Setup:\n"
                                "  echo 'eval \"$(nuvex term init zsh)\"' >> ~/.zshrc\n"
                                "  source ~/.zshrc\n"
                                "\n"
                                "Nushell:\n"
                                "  let init = ($nu.cache-dir | path join \"nuvex-term-init.nu\")\n"
                                "  ^nuvex term init nu | save --force $init\n"
                                "  source $init\n"
                                "\n"
                                "With --default (anything typed that isn't a command goes to nuvex):\n"
                                "  echo 'eval \"$(nuvex term init zsh --default)\"' >> ~/.zshrc\n"
                                "  ^nuvex term init nu --default | save --force $init",
                  .args = {std::move(shell), value("name", "name", 'n', "NAME", "Name for the terminal session"),
                           flag("default", "default", 0, "Make nuvex the default handler for unknown commands",
                                "When enabled, anything you type that isn't a valid command will be sent to nuvex. "
                                "Supported for zsh, bash, and nu.")}},
          Command{.name = "log",
                  .about = "Log a shell command to the session",
                  .hidden = true,
                  .args = {positional("command", "COMMAND", "The command that was executed")}},
          Command{.name = "run",
                  .about = "Run a prompt in the terminal session",
                  .long_about = "Run a prompt in the terminal-integrated session.\n"
                                "\n"
                                "Examples:\n"
                                "  nuvex term run list files in this directory\n"
                                "  @nuvex list files  # using alias\n"
                                "  @n why did that fail  # short alias",
                  .args = {std::move(prompt)}},
          Command{.name = "info",
                  .about = "Print session info for prompt integration",
                  .long_about = "Prints compact session info (token usage, model) for shell prompt integration.\n"
                                "Example output: ●○○○○ sonnet"},
      }};
}

Command completion_command() {
  auto shell = positional("shell", "SHELL", "");
  shell.possible_values = {{.name = "bash"},
                           {.name = "elvish"},
                           {.name = "fish"},
                           {.name = "powershell", .aliases = {"pwsh"}},
                           {.name = "nu", .aliases = {"nushell"}},
                           {.name = "zsh"}};
  return Command{
      .name = "completion",
      .about = "Generate the autocompletion script or Nushell module for the specified shell",
      .args = {std::move(shell),
               defaulted(value("bin_name", "bin-name", 0, "BIN_NAME", "Provide a custom binary name"), "nuvex")}};
}

Command review_command() {
  auto files = appended(value("files", "files", 'f', "FILE",
                              "Restrict the review to a specific set of files. Other files in the diff are still "
                              "passed to the agent for context but are excluded from the assembled diff sent to "
                              "checks."));
  files.num_args = kOneOrMore;
  auto check_filter = appended(value("check_filter", "check-filter", 'c', "NAME",
                                     "Only run checks whose `name` matches one of these. Other discovered checks are "
                                     "skipped."));
  check_filter.num_args = kOneOrMore;
  return Command{
      .name = "review",
      .about = "Review the current diff using nuvex",
      .long_about =
          "Local code review.\n"
          "\n"
          "Discovers `**/.agents/checks/*.md` subagent reviewers and `**/.agents/REVIEW.md` scoped prompt "
          "overrides, builds a review request from the working tree (or an explicit diff range), and runs "
          "the review through nuvex.\n"
          "\n"
          "Each check and each changed file is reviewed by a child run of nuvex that loads no extensions at all "
          "(no profile and no --with-* options) and works in the configured mode, passed to it as NUVEX_MODE and "
          "never a looser one: a tool confirmation a child meets fails that child. A child running longer than "
          "NUVEX_REVIEW_CHILD_TIMEOUT_SECS seconds (600 by default) is killed, and every child is killed when the "
          "review ends early.",
      .args = {
          positional("range", "RANGE",
                     "Diff range to review (e.g. \"main...HEAD\"). Defaults to the working tree vs HEAD",
                     /*required=*/false),
          as_path(value("prompt", "prompt", 0, "FILE",
                        "Path to a Markdown file with a custom base review prompt. Replaces the embedded default "
                        "prompt")),
          value("model", "model", 0, "MODEL",
                "Default model used for the main review agent and for any check that does not declare its own "
                "`model:` in frontmatter"),
          value("provider", "provider", 0, "PROVIDER", "Provider for the main review agent"),
          value("override_model", "override-model", 0, "MODEL",
                "Force every discovered check to use this model, regardless of the check's own `model:` field"),
          with(value("turn_limit", "turn-limit", 0, "N",
                     "Default `turn-limit` for orchestrated main-pass subprocesses and for checks that do not "
                     "declare their own. Does not cap the legacy `--no-orchestrate` in-process main agent"),
               &Arg::parser, ValueParser::u64()),
          flag("dry_run", "dry-run", 0,
               "Print the assembled review prompt and discovered checks instead of running the review"),
          flag("quiet", "quiet", 'q', "Suppress non-result output from the underlying agent"),
          flag("no_orchestrate", "no-orchestrate", 0,
               "Disable the built-in parallel orchestrator and fall back to the single-prompt path that asks the "
               "main agent to delegate each check via `delegate(... async: true ...)`. The default orchestrator "
               "dispatches one `nuvex run` subprocess per check (capped at 4 concurrent), bounding wall-clock time "
               "to the slowest single check rather than waiting on the model to issue dispatches. Checks with an "
               "explicit tool allowlist require the default orchestrator."),
          value("instructions", "instructions", 'i', "TEXT",
                "Additional free-form instructions to prepend to the review (e.g. PR intent, commit-message context, "
                "\"this is a refactor, flag any behavior change\")."),
          std::move(files),
          std::move(check_filter),
          as_path(value("check_scope", "check-scope", 's', "DIR",
                        "Alternate directory to search for `.agents/checks/*.md` instead of the repo root.")),
          flag("checks_only", "checks-only", 0, "Skip the main correctness pass and only run check subagents."),
          flag("summary_only", "summary-only", 0, "Print only the diff summary; skip the full review."),
          defaulted(value("severity", "severity", 0, "LEVEL",
                          "Minimum severity to display. Findings below this rank are dropped from the output. "
                          "Defaults to `medium`, which hides `low` findings; use `--severity low` to see every "
                          "finding."),
                    "medium"),
      }};
}

}  // namespace

cmdline::Command command_tree(std::string_view version) {
  return cmdline::Command{.name = "nuvex",
                 .about = "An AI agent",
                 .version = std::string(version),
                 .subcommands = {
                     cmdline::Command{.name = "configure", .about = "Configure nuvex settings"},
                     info_command(),
                     cmdline::Command{.name = "doctor", .about = "Check that your Nuvex setup is working"},
                     mcp_command(),
                     acp_command(),
                     serve_command(),
                     session_command(),
                     run_command(),
                     recipe_command(),
                     skills_command(),
                     plugin_command(),
                     schedule_command(),
                     gateway_command(),
                     update_command(),
                     term_command(),
                     completion_command(),
                     review_command(),
                     cmdline::Command{.name = "validate-extensions",
                             .about = "Validate a bundled-extensions.json file",
                             .hidden = true,
                             .args = {as_path(positional("file", "FILE", "Path to the bundled-extensions.json file"))}},
                     cmdline::Command{.name = "mcp-probe",
                             .about = "Start a Nuvex MCP session without an LLM and inspect a stdio MCP server",
                             .hidden = true,
                             .args = {positional("extension", "EXTENSION", "Stdio MCP server command to inspect"),
                                      value("script", "script", 0, "PATH|-", "JSON probe script; use - for stdin")}},
                 }};
}

}  // namespace nuvex::cli
