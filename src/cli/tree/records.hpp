#pragma once

// The parsed command line of `nuvex`: what the command-tree reader fills
// from the engine's matches and what the dispatch matches on. Every field
// is named after the option identifier that fills it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mcp_servers/mcp_command.hpp"

namespace nuvex::cli {

// A `--params` value split at its first "=".
using KeyValue = std::pair<std::string, std::string>;

// The value of one `--with-streamable-http-extension`.
struct StreamableHttpOptions {
  std::string url{};
  std::uint64_t timeout = 300;
  bool operator==(const StreamableHttpOptions&) const = default;
};

// The built-in MCP servers that `nuvex mcp SERVER` serves.
using McpCommand = mcp_servers::McpCommand;

// Shells of `completion`, in help order.
enum class CompletionShell { Bash, Elvish, Fish, Powershell, Nu, Zsh };

// Shells of `term init`, in help order.
enum class Shell { Bash, Zsh, Fish, Nu, Powershell };

// `serve --platform`.
enum class ServePlatform { Cli, Vodever };

// ---- option groups shared by `session` and `run` ----

// Which session a command refers to; at most one field is set by the parser.
struct Identifier {
  std::optional<std::string> name{};
  std::optional<std::string> session_id{};
  std::optional<std::filesystem::path> path{};
  bool operator==(const Identifier&) const = default;
};

// Session behavior options shared between Session and Run commands
struct SessionOptions {
  bool debug = false;
  std::optional<std::uint32_t> max_tool_repetitions{};
  std::optional<std::uint32_t> max_turns{};
  std::optional<std::string> container{};
  bool operator==(const SessionOptions&) const = default;
};

// Extension configuration options shared between Session and Run commands
struct ExtensionOptions {
  std::vector<std::string> extensions{};
  std::vector<StreamableHttpOptions> streamable_http_extensions{};
  std::vector<std::string> builtins{};
  bool no_profile = false;
  bool operator==(const ExtensionOptions&) const = default;
};

// Model/provider override options
struct ModelOptions {
  std::optional<std::string> provider{};
  std::optional<std::string> model{};
  bool operator==(const ModelOptions&) const = default;
};

// Input source and recipe options for the run command
struct InputOptions {
  std::optional<std::string> instructions{};
  std::optional<std::string> input_text{};
  std::optional<std::string> recipe{};
  std::optional<std::string> system{};
  std::vector<KeyValue> params{};
  std::vector<std::string> additional_sub_recipes{};
  bool explain = false;
  bool render_recipe = false;
  bool operator==(const InputOptions&) const = default;
};

// Output configuration options for the run command
struct OutputOptions {
  bool quiet = false;
  std::string output_format = "text";
  bool operator==(const OutputOptions&) const = default;
};

// Run execution behavior options
struct RunBehavior {
  bool interactive = false;
  bool no_session = false;
  bool resume = false;
  bool stats = false;
  std::optional<std::string> scheduled_job_id{};
  bool operator==(const RunBehavior&) const = default;
};

// ---- `session` subcommands ----

// The variants of `SessionCommand`.
namespace session_variants {

struct List {
  std::string format = "text";
  bool ascending = false;
  std::optional<std::filesystem::path> working_dir{};
  std::optional<std::size_t> limit{};
  bool operator==(const List&) const = default;
};
struct Remove {
  std::optional<Identifier> identifier{};
  std::optional<std::string> regex{};
  bool operator==(const Remove&) const = default;
};
struct Export {
  std::optional<Identifier> identifier{};
  std::optional<std::filesystem::path> output{};
  std::string format = "markdown";
  bool operator==(const Export&) const = default;
};
struct Import {
  std::string input{};
  bool operator==(const Import&) const = default;
};
struct Diagnostics {
  std::optional<Identifier> identifier{};
  std::optional<std::filesystem::path> output{};
  bool operator==(const Diagnostics&) const = default;
};
struct Rename {
  std::optional<std::string> session_id{};
  std::string new_name{};
  bool operator==(const Rename&) const = default;
};
}  // namespace session_variants

struct SessionCommand {
  using List = session_variants::List;
  using Remove = session_variants::Remove;
  using Export = session_variants::Export;
  using Import = session_variants::Import;
  using Diagnostics = session_variants::Diagnostics;
  using Rename = session_variants::Rename;
  std::variant<List, Remove, Export, Import, Diagnostics, Rename> value;
  bool operator==(const SessionCommand&) const = default;
};

// ---- `term` subcommands ----

// The variants of `TermCommand`.
namespace term_variants {

struct Init {
  Shell shell = Shell::Bash;
  std::optional<std::string> name{};
  bool default_ = false;  // `--default`
  bool operator==(const Init&) const = default;
};
struct Log {
  std::string command{};
  bool operator==(const Log&) const = default;
};
struct Run {
  std::vector<std::string> prompt{};
  bool operator==(const Run&) const = default;
};
struct Info {
  bool operator==(const Info&) const = default;
};
}  // namespace term_variants

struct TermCommand {
  using Init = term_variants::Init;
  using Log = term_variants::Log;
  using Run = term_variants::Run;
  using Info = term_variants::Info;
  std::variant<Init, Log, Run, Info> value;
  bool operator==(const TermCommand&) const = default;
};

// ---- `schedule` subcommands ----

// The variants of `SchedulerCommand`.
namespace scheduler_variants {

struct Add {
  std::string schedule_id{};
  std::string cron{};
  std::string recipe_source{};
  std::vector<KeyValue> params{};
  bool operator==(const Add&) const = default;
};
struct List {
  bool operator==(const List&) const = default;
};
struct Remove {
  std::string schedule_id{};
  bool operator==(const Remove&) const = default;
};
struct Sessions {
  std::string schedule_id{};
  std::optional<std::size_t> limit{};
  bool operator==(const Sessions&) const = default;
};
struct RunNow {
  std::string schedule_id{};
  bool operator==(const RunNow&) const = default;
};
struct ServicesStatus {
  bool operator==(const ServicesStatus&) const = default;
};
struct ServicesStop {
  bool operator==(const ServicesStop&) const = default;
};
struct CronHelp {
  bool operator==(const CronHelp&) const = default;
};
}  // namespace scheduler_variants

struct SchedulerCommand {
  using Add = scheduler_variants::Add;
  using List = scheduler_variants::List;
  using Remove = scheduler_variants::Remove;
  using Sessions = scheduler_variants::Sessions;
  using RunNow = scheduler_variants::RunNow;
  using ServicesStatus = scheduler_variants::ServicesStatus;
  using ServicesStop = scheduler_variants::ServicesStop;
  using CronHelp = scheduler_variants::CronHelp;
  std::variant<Add, List, Remove, Sessions, RunNow, ServicesStatus, ServicesStop, CronHelp> value;
  bool operator==(const SchedulerCommand&) const = default;
};

// ---- `gateway` subcommands ----

// The variants of `GatewayCommand`.
namespace gateway_variants {

struct VodeverTelegram {
  bool operator==(const VodeverTelegram&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
struct Start {
  std::string gateway_type{};
  // Accepted by the parser only to be refused with a reason: a token on the
  // command line shows in the process list.
  std::optional<std::string> bot_token{};
  bool operator==(const Start&) const = default;
};
struct Stop {
  std::string gateway_type{};
  bool operator==(const Stop&) const = default;
};
struct Pair {
  std::string gateway_type{};
  bool operator==(const Pair&) const = default;
};
}  // namespace gateway_variants

struct GatewayCommand {
  using VodeverTelegram = gateway_variants::VodeverTelegram;
  using Status = gateway_variants::Status;
  using Start = gateway_variants::Start;
  using Stop = gateway_variants::Stop;
  using Pair = gateway_variants::Pair;
  std::variant<VodeverTelegram, Status, Start, Stop, Pair> value;
  bool operator==(const GatewayCommand&) const = default;
};

// ---- `plugin`, `skills` and `recipe` subcommands ----

// The variants of `PluginCommand`.
namespace plugin_variants {

struct Install {
  bool auto_update = false;
  std::string url{};
  bool operator==(const Install&) const = default;
};
struct Update {
  std::string name{};
  bool operator==(const Update&) const = default;
};
}  // namespace plugin_variants

struct PluginCommand {
  using Install = plugin_variants::Install;
  using Update = plugin_variants::Update;
  std::variant<Install, Update> value;
  bool operator==(const PluginCommand&) const = default;
};

// The variants of `SkillsCommand`.
namespace skills_variants {

struct List {
  bool operator==(const List&) const = default;
};
}  // namespace skills_variants

struct SkillsCommand {
  using List = skills_variants::List;
  std::variant<List> value;
  bool operator==(const SkillsCommand&) const = default;
};

// The variants of `RecipeCommand`.
namespace recipe_variants {

struct Validate {
  std::string recipe_name{};
  bool operator==(const Validate&) const = default;
};
struct Deeplink {
  std::string recipe_name{};
  std::vector<std::string> params{};
  bool operator==(const Deeplink&) const = default;
};
struct Open {
  std::string recipe_name{};
  std::vector<std::string> params{};
  bool operator==(const Open&) const = default;
};
struct List {
  std::string format = "text";
  bool verbose = false;
  bool operator==(const List&) const = default;
};
}  // namespace recipe_variants

struct RecipeCommand {
  using Validate = recipe_variants::Validate;
  using Deeplink = recipe_variants::Deeplink;
  using Open = recipe_variants::Open;
  using List = recipe_variants::List;
  std::variant<Validate, Deeplink, Open, List> value;
  bool operator==(const RecipeCommand&) const = default;
};

// ---- top-level commands ----

// The variants of `Command`.
namespace command_variants {

struct Configure {
  bool operator==(const Configure&) const = default;
};
struct Info {
  bool verbose = false;
  bool check = false;
  bool operator==(const Info&) const = default;
};
struct Doctor {
  bool operator==(const Doctor&) const = default;
};
struct Mcp {
  McpCommand server = McpCommand::AutoVisualiser;
  bool operator==(const Mcp&) const = default;
};
struct Acp {
  std::vector<std::string> builtins{};
  bool enable_scheduler = false;
  bool operator==(const Acp&) const = default;
};
struct Serve {
  std::string host = "127.0.0.1";
  std::uint16_t port = 3284;
  bool tls = false;
  std::optional<std::string> tls_cert_path{};
  std::optional<std::string> tls_key_path{};
  ServePlatform platform = ServePlatform::Cli;
  std::vector<std::string> builtins{};
  bool dangerously_unauthenticated = false;
  std::vector<std::string> allowed_origins{};
  bool enable_scheduler = false;
  bool operator==(const Serve&) const = default;
};
struct Session {
  std::optional<SessionCommand> command{};
  std::optional<Identifier> identifier{};
  bool resume = false;
  bool fork = false;
  bool edit = false;
  bool history = false;
  std::optional<std::string> system{};
  SessionOptions session_opts{};
  ExtensionOptions extension_opts{};
  ModelOptions model_opts{};
  bool operator==(const Session&) const = default;
};
struct Run {
  InputOptions input_opts{};
  std::optional<Identifier> identifier{};
  RunBehavior run_behavior{};
  SessionOptions session_opts{};
  ExtensionOptions extension_opts{};
  OutputOptions output_opts{};
  ModelOptions model_opts{};
  bool operator==(const Run&) const = default;
};
struct Recipe {
  RecipeCommand command{};
  bool operator==(const Recipe&) const = default;
};
struct Skills {
  SkillsCommand command{};
  bool operator==(const Skills&) const = default;
};
struct Plugin {
  PluginCommand command{};
  bool operator==(const Plugin&) const = default;
};
struct Schedule {
  SchedulerCommand command{};
  bool operator==(const Schedule&) const = default;
};
struct Gateway {
  GatewayCommand command{};
  bool operator==(const Gateway&) const = default;
};
struct Update {
  bool canary = false;
  bool reconfigure = false;
  bool operator==(const Update&) const = default;
};
struct Term {
  TermCommand command{};
  bool operator==(const Term&) const = default;
};
struct Completion {
  CompletionShell shell = CompletionShell::Bash;
  std::string bin_name = "nuvex";
  bool operator==(const Completion&) const = default;
};
struct Review {
  std::optional<std::string> range{};
  std::optional<std::filesystem::path> prompt{};
  std::optional<std::string> model{};
  std::optional<std::string> provider{};
  std::optional<std::string> override_model{};
  std::optional<std::size_t> turn_limit{};
  bool dry_run = false;
  bool quiet = false;
  bool no_orchestrate = false;
  std::optional<std::string> instructions{};
  std::vector<std::string> files{};
  std::vector<std::string> check_filter{};
  std::optional<std::filesystem::path> check_scope{};
  bool checks_only = false;
  bool summary_only = false;
  std::string severity = "medium";
  bool operator==(const Review&) const = default;
};
struct ValidateExtensions {
  std::filesystem::path file{};
  bool operator==(const ValidateExtensions&) const = default;
};
struct McpProbe {
  std::string extension{};
  std::optional<std::string> script{};
  bool operator==(const McpProbe&) const = default;
};
}  // namespace command_variants

struct Command {
  using Configure = command_variants::Configure;
  using Info = command_variants::Info;
  using Doctor = command_variants::Doctor;
  using Mcp = command_variants::Mcp;
  using Acp = command_variants::Acp;
  using Serve = command_variants::Serve;
  using Session = command_variants::Session;
  using Run = command_variants::Run;
  using Recipe = command_variants::Recipe;
  using Skills = command_variants::Skills;
  using Plugin = command_variants::Plugin;
  using Schedule = command_variants::Schedule;
  using Gateway = command_variants::Gateway;
  using Update = command_variants::Update;
  using Term = command_variants::Term;
  using Completion = command_variants::Completion;
  using Review = command_variants::Review;
  using ValidateExtensions = command_variants::ValidateExtensions;
  using McpProbe = command_variants::McpProbe;
  std::variant<Configure, Info, Doctor, Mcp, Acp, Serve, Session, Run, Recipe, Skills, Plugin, Schedule, Gateway,
               Update, Term, Completion, Review, ValidateExtensions, McpProbe>
      value;
  bool operator==(const Command&) const = default;
};

// The whole command line: no command means the interactive session.
struct Cli {
  std::optional<Command> command{};
  bool operator==(const Cli&) const = default;
};

}  // namespace nuvex::cli
