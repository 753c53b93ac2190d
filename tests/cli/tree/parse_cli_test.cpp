#include "cli/tree/parse_cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/program/version.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli {
namespace {

using Args = std::vector<std::string>;

CliParse parse(const Args& args) {
  Args argv{"/usr/local/bin/nuvex"};
  argv.insert(argv.end(), args.begin(), args.end());
  return parse_cli(argv, version(), cmdline::ParseOptions{});
}

std::string show(const Args& args) {
  std::string out = "nuvex";
  for (const auto& a : args) out += " [" + a + "]";
  return out;
}

template <class V>
Cli cli(V v) {
  return Cli{Command{std::move(v)}};
}

Command::Session session() { return {}; }
Command::Run run() { return {}; }

struct RecordCase {
  Args args;
  Cli expected;
};

std::vector<RecordCase> top_level_cases() {
  std::vector<RecordCase> cases;
  cases.push_back({{}, Cli{}});
  cases.push_back({{"configure"}, cli(Command::Configure{})});
  cases.push_back({{"doctor"}, cli(Command::Doctor{})});
  cases.push_back({{"info", "-v", "--check"}, cli(Command::Info{.verbose = true, .check = true})});
  cases.push_back({{"update", "-c", "-r"}, cli(Command::Update{.canary = true, .reconfigure = true})});
  cases.push_back({{"mcp", "Memory"}, cli(Command::Mcp{.server = McpCommand::Memory})});
  cases.push_back({{"mcp", "Computer Controller"}, cli(Command::Mcp{.server = McpCommand::ComputerController})});
  cases.push_back({{"acp", "--with-builtin", "developer,github", "--with-builtin", "memory"},
                   cli(Command::Acp{.builtins = {"developer", "github", "memory"}})});
  cases.push_back({{"acp", "--enable-scheduler"}, cli(Command::Acp{.enable_scheduler = true})});
  cases.push_back({{"serve"}, cli(Command::Serve{})});
  {
    Command::Serve serve;
    serve.host = "0.0.0.0";
    serve.port = 0;
    serve.tls = true;
    serve.tls_cert_path = "c.pem";
    serve.tls_key_path = "k.pem";
    serve.platform = ServePlatform::Vodever;
    serve.builtins = {"developer"};
    serve.dangerously_unauthenticated = true;
    serve.allowed_origins = {"http://a", "http://b"};
    serve.enable_scheduler = true;
    cases.push_back({{"serve", "--host", "0.0.0.0", "--port=0", "--tls", "--tls-cert-path", "c.pem", "--tls-key-path",
                      "k.pem", "--platform", "vodever", "--with-builtin", "developer", "--dangerously-unauthenticated",
                      "--allowed-origin", "http://a", "--allowed-origin", "http://b", "--enable-scheduler"},
                     cli(serve)});
  }
  cases.push_back({{"completion", "bash"}, cli(Command::Completion{})});
  cases.push_back({{"completion", "pwsh"}, cli(Command::Completion{.shell = CompletionShell::Powershell})});
  cases.push_back({{"completion", "nushell"}, cli(Command::Completion{.shell = CompletionShell::Nu})});
  cases.push_back({{"completion", "zsh", "--bin-name", "nx"},
                   cli(Command::Completion{.shell = CompletionShell::Zsh, .bin_name = "nx"})});
  {
    Command::Review review;
    review.files = {"one.txt", "two.txt"};
    review.check_filter = {"style"};
    cases.push_back({{"review", "-f", "one.txt", "two.txt", "-c", "style"}, cli(review)});
    review.files = {"one.txt", "two.txt", "three.txt"};
    review.range = "main...HEAD";
    cases.push_back(
        {{"review", "main...HEAD", "-f", "one.txt", "two.txt", "-c", "style", "--files", "three.txt"}, cli(review)});
  }
  {
    Command::Review review;
    review.prompt = "p.md";
    review.model = "m";
    review.provider = "p";
    review.override_model = "o";
    review.turn_limit = 7;
    review.dry_run = review.quiet = review.no_orchestrate = review.checks_only = review.summary_only = true;
    review.instructions = "be brief";
    review.check_scope = "sub";
    review.severity = "low";
    cases.push_back({{"review",
                      "--prompt",
                      "p.md",
                      "--model",
                      "m",
                      "--provider",
                      "p",
                      "--override-model",
                      "o",
                      "--turn-limit",
                      "7",
                      "--dry-run",
                      "-q",
                      "--no-orchestrate",
                      "-i",
                      "be brief",
                      "-s",
                      "sub",
                      "--checks-only",
                      "--summary-only",
                      "--severity",
                      "low"},
                     cli(review)});
  }
  cases.push_back(
      {{"validate-extensions", "extensions.json"}, cli(Command::ValidateExtensions{.file = "extensions.json"})});
  cases.push_back(
      {{"mcp-probe", "npx server", "--script", "-"}, cli(Command::McpProbe{.extension = "npx server", .script = "-"})});
  return cases;
}

std::vector<RecordCase> session_cases() {
  std::vector<RecordCase> cases;
  cases.push_back({{"session"}, cli(session())});
  cases.push_back({{"s"}, cli(session())});
  {
    auto v = session();
    v.resume = v.fork = v.edit = v.history = true;
    v.identifier = Identifier{.session_id = "abc"};
    v.system = "be nice";
    v.session_opts = {.debug = true, .max_tool_repetitions = 3, .max_turns = 4294967295u, .container = "c1"};
    v.extension_opts.extensions = {"npx -y srv", "uvx other"};
    v.extension_opts.streamable_http_extensions = {{.url = "http://h/mcp", .timeout = 100}};
    v.extension_opts.builtins = {"developer", "memory"};
    v.extension_opts.no_profile = true;
    v.model_opts = {.provider = "openai", .model = "gpt-4o"};
    cases.push_back({{"session",
                      "-r",
                      "--fork",
                      "--edit",
                      "--history",
                      "--id",
                      "abc",
                      "--system",
                      "be nice",
                      "--debug",
                      "--max-tool-repetitions",
                      "3",
                      "--max-turns",
                      "4294967295",
                      "--container",
                      "c1",
                      "--with-extension",
                      "npx -y srv",
                      "--with-extension",
                      "uvx other",
                      "--with-streamable-http-extension",
                      "http://h/mcp timeout=100",
                      "--with-builtin",
                      "developer,memory",
                      "--no-profile",
                      "--provider",
                      "openai",
                      "--model",
                      "gpt-4o"},
                     cli(v)});
  }
  {
    auto v = session();
    v.resume = true;
    v.identifier = Identifier{.path = "/tmp/20250325_200615.jsonl"};
    cases.push_back({{"session", "--resume", "--path", "/tmp/20250325_200615.jsonl"}, cli(v)});
  }
  auto with_sub = [](SessionCommand sub) {
    auto v = session();
    v.command = std::move(sub);
    return cli(v);
  };
  cases.push_back({{"s", "list"}, with_sub({SessionCommand::List{}})});
  {
    // The session's own options stand before the subcommand word.
    auto v = session();
    v.identifier = Identifier{.name = "a"};
    v.command = SessionCommand{SessionCommand::List{}};
    cases.push_back({{"session", "--name", "a", "list"}, cli(v)});
  }
  for (const char* spelling : {"-p", "-w", "--working_dir"})
    cases.push_back(
        {{"session", "list", spelling, "/tmp/x"}, with_sub({SessionCommand::List{.working_dir = "/tmp/x"}})});
  cases.push_back({{"session", "list", "-f", "json", "--ascending", "-l", "5"},
                   with_sub({SessionCommand::List{.format = "json", .ascending = true, .limit = 5}})});
  cases.push_back({{"session", "remove"}, with_sub({SessionCommand::Remove{}})});
  cases.push_back({{"session", "remove", "-r", "^old", "-n", "a"},
                   with_sub({SessionCommand::Remove{.identifier = Identifier{.name = "a"}, .regex = "^old"}})});
  cases.push_back({{"session", "export"}, with_sub({SessionCommand::Export{}})});
  cases.push_back({{"session", "export", "-n", "work"},
                   with_sub({SessionCommand::Export{.identifier = Identifier{.name = "work"}}})});
  cases.push_back({{"session", "export", "--session-id", "x", "-o", "out.md", "--format", "json"},
                   with_sub({SessionCommand::Export{
                       .identifier = Identifier{.session_id = "x"}, .output = "out.md", .format = "json"}})});
  cases.push_back({{"session", "import", "t.jsonl"}, with_sub({SessionCommand::Import{.input = "t.jsonl"}})});
  cases.push_back(
      {{"session", "diagnostics", "-o", "report"}, with_sub({SessionCommand::Diagnostics{.output = "report"}})});
  cases.push_back({{"session", "rename", "--id", "20250921_143022", "-n", "new"},
                   with_sub({SessionCommand::Rename{.session_id = "20250921_143022", .new_name = "new"}})});
  cases.push_back({{"session", "rename", "--new-name", "new"}, with_sub({SessionCommand::Rename{.new_name = "new"}})});
  return cases;
}

std::vector<RecordCase> run_cases() {
  std::vector<RecordCase> cases;
  cases.push_back({{"run"}, cli(run())});
  {
    auto v = run();
    v.input_opts.instructions = "-";
    cases.push_back({{"run", "-i", "-"}, cli(v)});
  }
  {
    auto v = run();
    v.input_opts.input_text = "hello";
    v.input_opts.system = "s";
    cases.push_back({{"run", "-t", "hello", "--system", "s"}, cli(v)});
  }
  {
    auto v = run();
    v.input_opts.recipe = "r.yaml";
    v.input_opts.params = {{"a", "b=c"}, {"", "x"}, {"k", ""}};
    v.input_opts.additional_sub_recipes = {"one", "two"};
    v.input_opts.explain = v.input_opts.render_recipe = true;
    cases.push_back({{"run", "--recipe", "r.yaml", "--params", "a=b=c", "--params", "=x", "--params",
                      "k=", "--sub-recipe", "one", "--sub-recipe", "two", "--explain", "--render-recipe"},
                     cli(v)});
  }
  for (const char* spelling : {"--id", "--session-id"}) {
    auto v = run();
    v.identifier = Identifier{.session_id = "X"};
    cases.push_back({{"run", spelling, "X"}, cli(v)});
  }
  {
    auto v = run();
    v.identifier = Identifier{.session_id = "b"};
    v.run_behavior.no_session = true;
    cases.push_back({{"run", "--no-session", "--session-id", "b"}, cli(v)});
  }
  {
    auto v = run();
    v.run_behavior = {.interactive = true, .resume = true, .stats = true, .scheduled_job_id = "job-1"};
    v.output_opts = {.quiet = true, .output_format = "stream-json"};
    cases.push_back(
        {{"run", "-s", "-r", "--stats", "--scheduled-job-id", "job-1", "-q", "--output-format", "stream-json"},
         cli(v)});
  }
  {
    auto v = run();
    v.session_opts.max_turns = 0;
    v.session_opts.max_tool_repetitions = 4294967295u;
    v.extension_opts.streamable_http_extensions = {{.url = "http://a"}, {.url = "", .timeout = 300}};
    cases.push_back({{"run", "--max-turns", "0", "--max-tool-repetitions", "4294967295",
                      "--with-streamable-http-extension", "http://a", "--with-streamable-http-extension", ""},
                     cli(v)});
  }
  return cases;
}

std::vector<RecordCase> group_command_cases() {
  std::vector<RecordCase> cases;
  auto term = [](TermCommand c) { return cli(Command::Term{std::move(c)}); };
  cases.push_back({{"term", "init", "pwsh"}, term({TermCommand::Init{.shell = Shell::Powershell}})});
  cases.push_back({{"term", "init", "nushell"}, term({TermCommand::Init{.shell = Shell::Nu}})});
  cases.push_back({{"term", "init", "zsh", "-n", "work", "--default"},
                   term({TermCommand::Init{.shell = Shell::Zsh, .name = "work", .default_ = true}})});
  cases.push_back({{"term", "run", "list", "files", "in", "this", "directory"},
                   term({TermCommand::Run{.prompt = {"list", "files", "in", "this", "directory"}}})});
  // Every word after the first one belongs to the prompt, dashes or not.
  cases.push_back({{"term", "run", "why", "does", "ls", "-la", "fail"},
                   term({TermCommand::Run{.prompt = {"why", "does", "ls", "-la", "fail"}}})});
  cases.push_back({{"term", "log", "git status"}, term({TermCommand::Log{.command = "git status"}})});
  cases.push_back({{"term", "info"}, term({TermCommand::Info{}})});

  auto sched = [](SchedulerCommand c) { return cli(Command::Schedule{std::move(c)}); };
  cases.push_back({{"sched", "list"}, sched({SchedulerCommand::List{}})});
  cases.push_back({{"schedule", "list"}, sched({SchedulerCommand::List{}})});
  cases.push_back(
      {{"schedule", "add", "--id", "daily", "--cron", "0 9 * * *", "--recipe-source", "r.yaml"},
       sched({SchedulerCommand::Add{.schedule_id = "daily", .cron = "0 9 * * *", .recipe_source = "r.yaml"}})});
  cases.push_back(
      {{"schedule", "add", "--schedule-id", "d", "--cron", "@hourly", "--recipe-source", "r", "--params", "a=1",
        "--params", "b=x=y"},
       sched({SchedulerCommand::Add{
           .schedule_id = "d", .cron = "@hourly", .recipe_source = "r", .params = {{"a", "1"}, {"b", "x=y"}}}})});
  cases.push_back({{"schedule", "remove", "--id", "d"}, sched({SchedulerCommand::Remove{.schedule_id = "d"}})});
  cases.push_back({{"schedule", "sessions", "--id", "x"}, sched({SchedulerCommand::Sessions{.schedule_id = "x"}})});
  cases.push_back({{"schedule", "sessions", "--id", "x", "-l", "5"},
                   sched({SchedulerCommand::Sessions{.schedule_id = "x", .limit = 5}})});
  cases.push_back(
      {{"schedule", "run-now", "--schedule-id", "x"}, sched({SchedulerCommand::RunNow{.schedule_id = "x"}})});
  cases.push_back({{"schedule", "services-status"}, sched({SchedulerCommand::ServicesStatus{}})});
  cases.push_back({{"schedule", "services-stop"}, sched({SchedulerCommand::ServicesStop{}})});
  cases.push_back({{"schedule", "cron-help"}, sched({SchedulerCommand::CronHelp{}})});

  auto gw = [](GatewayCommand c) { return cli(Command::Gateway{std::move(c)}); };
  cases.push_back({{"gw", "status"}, gw({GatewayCommand::Status{}})});
  cases.push_back({{"gateway", "status"}, gw({GatewayCommand::Status{}})});
  cases.push_back({{"gateway", "vodever-telegram"}, gw({GatewayCommand::VodeverTelegram{}})});
  cases.push_back({{"gateway", "desktop-telegram"}, gw({GatewayCommand::VodeverTelegram{}})});
  cases.push_back({{"gateway", "start", "telegram"}, gw({GatewayCommand::Start{.gateway_type = "telegram"}})});
  cases.push_back({{"gateway", "start", "telegram", "--bot-token", "T"},
                   gw({GatewayCommand::Start{.gateway_type = "telegram", .bot_token = "T"}})});
  cases.push_back({{"gateway", "stop", "telegram"}, gw({GatewayCommand::Stop{.gateway_type = "telegram"}})});
  cases.push_back({{"gateway", "pair", "telegram"}, gw({GatewayCommand::Pair{.gateway_type = "telegram"}})});

  auto plugin = [](PluginCommand c) { return cli(Command::Plugin{std::move(c)}); };
  for (Args args : {Args{"plugin", "install", "--auto-update", "https://g/p"},
                    Args{"plugin", "install", "https://g/p", "--auto-update"}})
    cases.push_back({args, plugin({PluginCommand::Install{.auto_update = true, .url = "https://g/p"}})});
  cases.push_back({{"plugin", "update", "p"}, plugin({PluginCommand::Update{.name = "p"}})});
  cases.push_back({{"skills", "list"}, cli(Command::Skills{{SkillsCommand::List{}}})});

  auto recipe = [](RecipeCommand c) { return cli(Command::Recipe{std::move(c)}); };
  cases.push_back({{"recipe", "list"}, recipe({RecipeCommand::List{}})});
  cases.push_back(
      {{"recipe", "list", "--format", "yaml", "-v"}, recipe({RecipeCommand::List{.format = "yaml", .verbose = true}})});
  cases.push_back({{"recipe", "validate", "r"}, recipe({RecipeCommand::Validate{.recipe_name = "r"}})});
  cases.push_back({{"recipe", "deeplink", "r", "-p", "a=1", "-p", "b"},
                   recipe({RecipeCommand::Deeplink{.recipe_name = "r", .params = {"a=1", "b"}}})});
  cases.push_back({{"recipe", "open", "r", "--param", "x=y"},
                   recipe({RecipeCommand::Open{.recipe_name = "r", .params = {"x=y"}}})});
  return cases;
}

void check_records(const std::vector<RecordCase>& cases) {
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    if (!parsed) {
      ADD_FAILURE() << show(c.args) << " refused: " << parsed.error().text;
      continue;
    }
    EXPECT_TRUE(*parsed == c.expected) << show(c.args);
  }
}

TEST(ParseCli, TopLevelCommands) { check_records(top_level_cases()); }
TEST(ParseCli, SessionAndItsSubcommands) { check_records(session_cases()); }
TEST(ParseCli, RunOptionGroups) { check_records(run_cases()); }
TEST(ParseCli, GroupCommands) { check_records(group_command_cases()); }

// ---- outcomes: what is printed where, and the exit status ----

struct OutcomeCase {
  Args args;
  int status;
  cmdline::OutputStream stream;
  std::vector<std::string> contains{};
  std::vector<std::string> lacks{};
};

constexpr auto kOut = cmdline::OutputStream::Stdout;
constexpr auto kErr = cmdline::OutputStream::Stderr;

void check_outcomes(const std::vector<OutcomeCase>& cases) {
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    if (parsed) {
      ADD_FAILURE() << show(c.args) << " was accepted";
      continue;
    }
    const auto& outcome = parsed.error();
    EXPECT_EQ(outcome.status, c.status) << show(c.args) << "\n" << outcome.text;
    EXPECT_EQ(outcome.stream, c.stream) << show(c.args) << "\n" << outcome.text;
    for (const auto& piece : c.contains)
      EXPECT_NE(outcome.text.find(piece), std::string::npos) << show(c.args) << " lacks " << piece << "\n"
                                                             << outcome.text;
    for (const auto& piece : c.lacks)
      EXPECT_EQ(outcome.text.find(piece), std::string::npos) << show(c.args) << " shows " << piece << "\n"
                                                             << outcome.text;
  }
}

TEST(ParseCli, HelpAndVersionGoToStandardOutput) {
  auto version_out = parse({"--version"});
  ASSERT_FALSE(version_out);
  EXPECT_EQ(version_out.error().text, "nuvex 1.54.0\n");
  check_outcomes({
      {{"--version"}, 0, kOut, {"nuvex 1.54.0"}},
      {{"-V"}, 0, kOut, {"nuvex 1.54.0"}},
      // Hidden commands are left out of the listing.
      {{"--help"},
       0,
       kOut,
       {"An AI agent", "configure", "review", "[aliases: s]", "[aliases: sched]", "[aliases: gw]"},
       {"validate-extensions", "mcp-probe"}},
      {{"-h"}, 0, kOut, {"Start or resume interactive chat sessions"}},
      {{"help"}, 0, kOut, {"Configure nuvex settings"}},
      {{"help", "session"}, 0, kOut, {"Start or resume interactive chat sessions"}},
      {{"session", "list", "--help"}, 0, kOut, {"--working_dir <WORKING_DIR>"}, {"-p"}},
      {{"run", "--help"}, 0, kOut, {"--session-id"}, {"scheduled-job-id", "--id "}},
      {{"term", "--help"}, 0, kOut, {"Runs a nuvex session tied", "init", "run", "info"}, {"  log"}},
      {{"term", "init", "--help"}, 0, kOut, {"bash, zsh, fish, nu, powershell"}, {"nushell", "pwsh"}},
      {{"completion", "--help"}, 0, kOut, {"powershell"}, {"pwsh", "nushell"}},
      {{"session", "rename", "-h"}, 0, kOut, {"--session-id"}, {"--id "}},
      {{"schedule", "add", "--help"}, 0, kOut, {"  '0 0 1 * *'     - First day of every month at midnight"}},
      {{"validate-extensions", "--help"}, 0, kOut, {"Validate a bundled-extensions.json file"}},
  });
}

TEST(ParseCli, GroupCommandAloneShowsItsHelpOnStandardError) {
  check_outcomes({
      {{"recipe"}, 2, kErr, {"Recipe utilities for validation and deeplinking", "validate", "deeplink"}},
      {{"skills"}, 2, kErr, {"Skill utilities", "list"}},
      {{"plugin"}, 2, kErr, {"Manage plugins", "install"}},
      {{"schedule"}, 2, kErr, {"Manage scheduled jobs", "cron-help"}},
      {{"sched"}, 2, kErr, {"Manage scheduled jobs"}},
      {{"gateway"}, 2, kErr, {"Manage gateways for external platform integrations", "pair"}},
      {{"gw"}, 2, kErr, {"Manage gateways"}},
      {{"term"}, 2, kErr, {"Terminal-integrated nuvex session", "init"}, {"log"}},
  });
}

TEST(ParseCli, UsageErrorsGoToStandardErrorWithStatusTwo) {
  check_outcomes({
      {{"foo"}, 2, kErr, {"foo"}},
      {{"--resume", "session"}, 2, kErr},
      {{"session", "--fork"}, 2, kErr, {"--resume"}},
      {{"session", "--edit"}, 2, kErr},
      {{"session", "--history"}, 2, kErr},
      {{"session", "--resume", "--name", "a", "--session-id", "b"}, 2, kErr},
      {{"session", "--name", "a", "--path", "p"}, 2, kErr},
      {{"session", "export", "-n", "a", "--id", "b"}, 2, kErr},
      {{"serve", "--port", "70000"}, 2, kErr, {"70000"}},
      {{"serve", "--port", "abc"}, 2, kErr},
      {{"serve", "--platform", "web"}, 2, kErr, {"cli", "vodever"}},
      {{"mcp", "foo"}, 2, kErr, {"Invalid command: foo"}},
      {{"mcp"}, 2, kErr, {"SERVER"}},
      {{"run", "--params", "k"}, 2, kErr, {"invalid KEY=VALUE: k"}},
      {{"schedule", "add", "--id", "d", "--cron", "c", "--recipe-source", "r", "--params", "k"},
       2,
       kErr,
       {"invalid KEY=VALUE: k"}},
      {{"run", "--max-turns", "4294967296"}, 2, kErr, {"4294967296"}},
      {{"run", "--max-turns", "-1"}, 2, kErr},
      {{"run", "--max-tool-repetitions", "x"}, 2, kErr},
      {{"run", "-i", "f", "-t", "x"}, 2, kErr},
      {{"run", "-i", "f", "--recipe", "r"}, 2, kErr},
      {{"run", "-t", "x", "--recipe", "r"}, 2, kErr},
      {{"run", "--recipe", "r", "--system", "s"}, 2, kErr},
      {{"run", "--no-session", "--resume"}, 2, kErr},
      {{"run", "--no-session", "--name", "a"}, 2, kErr},
      {{"run", "--no-session", "--path", "p"}, 2, kErr},
      {{"run", "--output-format", "xml"}, 2, kErr, {"text", "json", "stream-json"}},
      {{"run", "--output-format", "JSON"}, 2, kErr},
      {{"run", "--with-streamable-http-extension", "http://h/\xff"}, 2, kErr},
      {{"session", "list", "--working-dir", "/tmp"}, 2, kErr, {"--working-dir"}},
      {{"session", "list", "--limit", "abc"}, 2, kErr},
      {{"session", "import"}, 2, kErr, {"INPUT"}},
      {{"session", "rename", "--id", "x"}, 2, kErr, {"--new-name"}},
      {{"session", "nope"}, 2, kErr},
      {{"term", "init"}, 2, kErr},
      {{"term", "init", "cmd"}, 2, kErr, {"cmd"}},
      {{"term", "run"}, 2, kErr},
      {{"term", "log"}, 2, kErr},
      {{"completion"}, 2, kErr},
      {{"completion", "tcsh"}, 2, kErr},
      {{"schedule", "add", "--cron", "c", "--recipe-source", "r"}, 2, kErr, {"--schedule-id"}},
      {{"schedule", "add", "--id", "d", "--recipe-source", "r"}, 2, kErr, {"--cron"}},
      {{"schedule", "add", "--id", "d", "--cron", "c"}, 2, kErr, {"--recipe-source"}},
      {{"schedule", "sessions", "--id", "x", "-l", "-1"}, 2, kErr},
      {{"schedule", "sessions", "--id", "x", "-l", "abc"}, 2, kErr},
      {{"schedule", "nope"}, 2, kErr},
      {{"gateway", "start", "--bot-token", "t"}, 2, kErr, {"GATEWAY_TYPE"}},
      {{"plugin", "install"}, 2, kErr},
      {{"recipe", "validate"}, 2, kErr},
      {{"validate-extensions"}, 2, kErr},
      {{"info", "extra"}, 2, kErr},
      {{"review", "--turn-limit", "-3"}, 2, kErr},
  });
}

TEST(ParseCli, UsageNamesTheProgramByItsPath) {
  auto out = parse_cli({"/opt/tools/nx", "run", "--max-turns", "x"}, version(), cmdline::ParseOptions{});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text.find("Usage: nx run"), std::string::npos) << out.error().text;
}

// Paths take any bytes; text options only UTF-8.
TEST(ParseCli, OnlyPathsTakeBytesThatAreNotUtf8) {
  auto path = parse({"run", "--path", "/tmp/\xff.jsonl"});
  ASSERT_TRUE(path) << path.error().text;
  const auto& run = std::get<Command::Run>(path->command->value);
  ASSERT_TRUE(run.identifier);
  EXPECT_EQ(run.identifier->path, std::filesystem::path("/tmp/\xff.jsonl"));

  for (Args args : {Args{"run", "--name", "\xff"}, Args{"run", "-t", "a\xff"}, Args{"acp", "--with-builtin", "\xfe"}}) {
    auto out = parse(args);
    ASSERT_FALSE(out) << show(args);
    EXPECT_EQ(out.error().status, 2) << show(args);
  }
}

// The full help of the program, of `run` and of `session`, checked word for
// word: every help text, value name, default and the order of the listing.
TEST(ParseCli, HelpMatchesTheGoldenTexts) {
  struct Case {
    Args args;
    const char* golden;
  };
  for (const auto& c : {Case{{"--help"}, "nuvex_help.txt"}, Case{{"run", "--help"}, "run_help.txt"},
                        Case{{"session", "--help"}, "session_help.txt"}}) {
    auto out = parse(c.args);
    ASSERT_FALSE(out) << show(c.args);
    EXPECT_EQ(out.error().text, fakes::read_file(std::filesystem::path(NUVEX_FIXTURES_DIR) / "cli" / c.golden))
        << show(c.args);
  }
}

}  // namespace
}  // namespace nuvex::cli
