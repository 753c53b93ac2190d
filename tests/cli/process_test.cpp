// The `nuvex` binary end to end: start-up, the error printer's output, the
// commands built so far and the refusals of those that are not.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <utility>

#include "base/child.hpp"
#include "base/fd.hpp"
#include "cli/session/e2e/session_pty.hpp"
#include "cli/tree/records.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/pty.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::testing {
namespace {

namespace fs = std::filesystem;

class NuvexProcess : public ::testing::Test {
 protected:
  fakes::TempDir root_{"nuvex-cli-start"};
  const fs::path& root() const { return root_.path(); }
};

// The shell the tests run in may be a user's of nuvex, with their own
// provider, its host and settings, their settings root and home. Whichever
// way a test starts the program, none of that reaches it: the turn goes to
// the test's model with the test's settings alone, the user's host hears
// nothing and nothing lands in the user's folders.
TEST_F(NuvexProcess, AUsersShellSettingsReachNoProgramATestStarts) {
  fakes::TempDir user("nuvex-user-shell");
  fakes::RecordingServer theirs(
      [](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) { res.status = 500; });
  const std::string user_root = (user.path() / "root").native(), user_home = (user.path() / "home").native();
  const nuvex::testing::ScopedEnv shell[] = {
      {"NUVEX_PROVIDER", "anthropic"},       {"NUVEX_MODEL", "claude-sonnet-4-5"},
      {"ANTHROPIC_API_KEY", "sk-ant-user"},  {"ANTHROPIC_HOST", theirs.origin().c_str()},
      {"OPENAI_HOST", theirs.origin().c_str()}, {"NUVEX_TEMPERATURE", "0.3"},
      {"NUVEX_MAX_TOKENS", "7"},             {"NUVEX_PATH_ROOT", user_root.c_str()},
      {"HOME", user_home.c_str()}};
  fakes::ScriptedOpenAiServer model({fakes::OpenAiReply::text("Hello")});
  const EnvList settings = model_env(model.origin());
  const std::vector<std::string> turn = {"run", "-t", "hi", "--no-profile"};

  // Each road's exit status.
  const std::pair<const char*, std::function<int(const fs::path&)>> roads[] = {
      {"run_nuvex", [&](const fs::path& at) { return run_nuvex(at, turn, settings).status; }},
      {"run_shell",
       [&](const fs::path& at) {
         auto env = settings;
         env.emplace_back("NUVEX", NUVEX_BINARY);
         return run_nuvex(at, {"-c", "exec \"$NUVEX\" run -t hi --no-profile"}, env, "/bin/sh").status;
       }},
      {"nuvex_child_spec",
       [&](const fs::path& at) {
         auto spec = nuvex_child_spec(at, turn, settings);
         spec.stdin_io = spec.stdout_io = spec.stderr_io = base::ChildStdio::Null;
         auto child = base::Child::spawn(spec);
         if (!child) return -1;
         auto status = child->wait();
         return status ? status->code.value_or(-1) : -1;
       }},
      {"spawn_nuvex_on",
       [&](const fs::path& at) {
         base::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
         const pid_t pid = spawn_nuvex_on(null.get(), null.get(), null.get(), at, turn, settings);
         int status = 0;
         while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
         return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
       }},
      {"nuvex_pty_options",
       [&](const fs::path& at) {
         fakes::PtyProcess pty(nuvex_pty_options(at, turn, settings));
         const auto status = pty.wait(std::chrono::seconds(60));
         return status ? fakes::PtyProcess::exit_code(*status) : -1;
       }},
  };
  for (const auto& [name, start] : roads) {
    SCOPED_TRACE(name);
    const std::size_t before = model.calls().size();
    EXPECT_EQ(start(root() / name), 0);
    const auto calls = model.calls();
    ASSERT_GT(calls.size(), before);
    for (std::size_t i = before; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].json["model"], "gpt-4o");
      EXPECT_FALSE(calls[i].json.contains("temperature")) << calls[i].body;
      EXPECT_NE(calls[i].json.value("max_tokens", 0), 7) << calls[i].body;
    }
    EXPECT_TRUE(fs::exists(root() / name / "state" / "logs"));
  }
  EXPECT_TRUE(theirs.seen().empty());
  EXPECT_FALSE(fs::exists(user_root));
  EXPECT_FALSE(fs::exists(user_home));
}

TEST_F(NuvexProcess, VersionAndHelpEndWithZeroAndUsageErrorsWithTwo) {
  auto version = run_nuvex(root(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "nuvex 1.54.0\n");
  EXPECT_EQ(version.err, "");

  auto help = run_nuvex(root(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;

  auto unknown = run_nuvex(root(), {"no-such-command"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_FALSE(unknown.err.empty());
  // Help, version and usage errors end before anything is written to disk.
  EXPECT_FALSE(fs::exists(root() / "state"));
}

TEST_F(NuvexProcess, InfoOnAFreshRootPrintsTheExactReport) {
  auto run = run_nuvex(root(), {"info"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string config_dir = (root() / "config").native();
  const std::string yaml = (root() / "config" / "config.yaml").native();
  const std::string db = (root() / "data" / "sessions" / "sessions.db").native();
  const std::string logs = (root() / "state" / "logs").native();
  const std::size_t width = db.size() + 4;
  auto row = [&](std::string_view label, const std::string& path, std::string_view status) {
    return fmt::format("{:<25}{:<{}}{}\n", label, path, width, status);
  };
  const std::string expected =
      "nuvex Version:\n"
      "  Version:                  1.54.0\n"
      "\n"
      "Paths:\n" +
      row("Config dir:", config_dir, "missing (can create)") + row("Config yaml:", yaml, "missing (can create)") +
      row("Sessions DB (sqlite):", db, "missing (can create)") +
      // Start-up made the logs folder.
      row("Logs dir:", logs, "");
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(executed_commands(root()), std::vector<std::string>{"info"});
}

// Secrets never reach the screen, whatever mapping they sit in; keys stay.
TEST_F(NuvexProcess, InfoVerboseMasksSecretsAndSortsTheTopLevel) {
  fakes::write_file(root() / "config" / "config.yaml",
                    "zeta: last\n"
                    "OPENAI_API_KEY: sk-live-1\n"
                    "NUVEX_MAX_TOKENS: 4096\n"
                    "apiKey: camel-secret\n"
                    "db.password:\n"
                    "  user: admin\n"
                    "  pass: hunter2\n"
                    "KEYBOARD: us\n"
                    "x-auth-token: tok-1\n"
                    "mcp:\n"
                    "  envs:\n"
                    "    PLAIN_VALUE: env-value-1\n"
                    "  headers:\n"
                    "    Authorization: Bearer hdr-1\n"
                    "  command: npx\n");
  auto run = run_nuvex(root(), {"info", "--verbose"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* secret : {"sk-live-1", "camel-secret", "hunter2", "admin", "tok-1", "env-value-1", "hdr-1"})
    EXPECT_EQ(run.out.find(secret), std::string::npos) << secret << " shown in\n" << run.out;
  for (const char* line :
       {"  OPENAI_API_KEY: ****\n", "  NUVEX_MAX_TOKENS: 4096\n", "  apiKey: ****\n", "  db.password: ****\n",
        "  KEYBOARD: us\n", "  x-auth-token: ****\n", "      PLAIN_VALUE: ****\n", "      Authorization: ****\n",
        "    command: npx\n", "  zeta: last\n"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "missing in\n" << run.out;
  // Byte order of the top-level keys.
  EXPECT_LT(run.out.find("  KEYBOARD:"), run.out.find("  NUVEX_MAX_TOKENS:"));
  EXPECT_LT(run.out.find("  NUVEX_MAX_TOKENS:"), run.out.find("  OPENAI_API_KEY:"));
  EXPECT_LT(run.out.find("  OPENAI_API_KEY:"), run.out.find("  apiKey:"));
  EXPECT_LT(run.out.find("  mcp:"), run.out.find("  x-auth-token:"));
  EXPECT_LT(run.out.find("  x-auth-token:"), run.out.find("  zeta:"));
}

TEST_F(NuvexProcess, RunInputErrorsEndWithTheirOwnMessages) {
  fs::create_directories(root() / "a-dir");
  const std::string not_found = "Instruction file not found \u2014 did you mean to use nuvex run --text?\n";
  const std::string no_prompt =
      "Error: Must provide either --instructions (-i), --text (-t), or --recipe. Use -i - for stdin.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::optional<std::string> input = std::nullopt;
  };
  const Case cases[] = {
      {{"run"}, no_prompt},
      // Standard input with no prompt in it is no prompt either.
      {{"run", "-i", "-"}, no_prompt, ""},
      {{"run", "-i", "-"}, no_prompt, " \n\t\n"},
      {{"run", "-i", (root() / "missing.md").native()}, not_found + "No such file or directory (os error 2)\n"},
      {{"run", "-i", (root() / "a-dir").native()}, not_found + "Is a directory (os error 21)\n"},
      {{"run", "-t", "hi", "--session-id", "20250101_1"}, "Error: --session-id can only be used with --resume flag\n"},
      // The guard comes before the session builder is asked for.
      {{"run", "-i", "-", "--session-id", "x"}, "Error: --session-id can only be used with --resume flag\n", "hi"},
  };
  for (const auto& c : cases) {
    auto run = run_nuvex(root(), c.args, {}, NUVEX_BINARY, c.input);
    EXPECT_EQ(run.status, 1) << c.args.back();
    EXPECT_EQ(run.err, c.err) << c.args.back();
    EXPECT_EQ(run.out, "");
  }
  fakes::write_file(root() / "latin1.md", "caf\xe9\n");
  auto latin1 = run_nuvex(root(), {"run", "-i", (root() / "latin1.md").native()});
  EXPECT_EQ(latin1.status, 1);
  EXPECT_EQ(latin1.err, not_found + "stream did not contain valid UTF-8\n");
  // No run touched the session store.
  EXPECT_FALSE(fs::exists(root() / "data" / "sessions"));
}

// With a working provider too, an empty standard input is refused before a
// session is made or the model is asked.
TEST_F(NuvexProcess, EmptyStandardInputIsRefusedAsAMissingPrompt) {
  fakes::ScriptedOpenAiServer model({fakes::OpenAiReply::text("Hello")});
  const EnvList settings = model_env(model.origin());
  auto run = run_nuvex(root(), {"run", "--no-profile", "-i", "-"}, settings, NUVEX_BINARY, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: Must provide either --instructions (-i), --text (-t), or --recipe. Use -i - for stdin.\n");
  EXPECT_TRUE(model.calls().empty());
  EXPECT_FALSE(fs::exists(root() / "data" / "sessions"));

  // The same settings run a prompt that does come in.
  auto asked = run_nuvex(root(), {"run", "--no-profile", "-i", "-"}, settings, NUVEX_BINARY, "hi");
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_NE(asked.out.find("Hello"), std::string::npos) << asked.out;
  EXPECT_TRUE(fs::exists(root() / "data" / "sessions"));
}

TEST_F(NuvexProcess, StandardInputThatIsNotUtf8FailsWithACause) {
  auto run = run_shell(root(), "printf 'caf\\351' | \"$NUVEX\" run -i -");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: Failed to read from stdin\n\nCaused by:\n    stream did not contain valid UTF-8\n");
}

// Input larger than any model's whole context window is refused with the
// model's refusal once the bound is passed, never read whole: before a
// session is made or the model is asked, and whether it comes from a file,
// a device that never ends or a pipe.
TEST_F(NuvexProcess, APromptLargerThanAnyModelTakesIsRefusedBeforeItIsReadWhole) {
  fakes::ScriptedOpenAiServer model({fakes::OpenAiReply::text("Hello")});
  EnvList settings = model_env(model.origin());
  settings.emplace_back("NUVEX", NUVEX_BINARY);
  const fs::path big = root() / "big.txt";
  fakes::write_file(big, "");
  fs::resize_file(big, std::uintmax_t{300} << 20);
  const std::string refusal =
      "Error: The prompt is too large for the model: more than 67108864 bytes, more than the whole context window "
      "of any model holds. It was neither sent nor stored; shorten it or send it in parts.\n";
  const std::string scripts[] = {
      "exec \"$NUVEX\" run --no-profile -i /dev/zero",
      "exec \"$NUVEX\" run --no-profile -i '" + big.native() + "'",
      "yes | \"$NUVEX\" run --no-profile -i -",
      // One byte past the bound is enough.
      "head -c 67108865 /dev/zero | \"$NUVEX\" run --no-profile -i -",
  };
  for (const auto& script : scripts) {
    auto run = run_nuvex(root(), {"-c", script}, settings, "/bin/sh");
    EXPECT_EQ(run.status, 1) << script;
    EXPECT_EQ(run.err, refusal) << script;
    EXPECT_EQ(run.out, "") << script;
  }
  EXPECT_TRUE(model.calls().empty());
  EXPECT_FALSE(fs::exists(root() / "data" / "sessions"));
}

// Every other file a user names, and standard input, is read only up to the
// bound of what it is for; one byte more is refused with the reason, and
// nothing reaches a model.
TEST_F(NuvexProcess, UserNamedInputsPastTheirBoundAreRefusedWithTheReason) {
  fakes::ScriptedOpenAiServer model({fakes::OpenAiReply::text("Hello")});
  EnvList settings = model_env(model.origin());
  settings.emplace_back("NUVEX", NUVEX_BINARY);
  const auto past = [&](const std::string& name, std::uintmax_t bound) {
    const fs::path path = root() / name;
    fakes::write_file(path, "");
    fs::resize_file(path, bound + 1);
    return path.native();
  };
  const std::string prompt_file = past("system.md", std::uintmax_t{64} << 20);
  const std::string import_file = past("session.json", std::uintmax_t{256} << 20);
  const std::string script_file = past("probe.json", 1048576);
  const std::string bundled_file = past("bundled-extensions.json", 1048576);
  struct Case {
    std::string script;
    EnvList env;
    std::string reason;
  };
  const Case cases[] = {
      {"exec \"$NUVEX\" run --no-profile -t hi",
       {{"NUVEX_SYSTEM_PROMPT_FILE_PATH", prompt_file}},
       "Failed to read system prompt file '" + prompt_file + "': Failed to read \"" + prompt_file +
           "\": more than 67108864 bytes"},
      {"exec \"$NUVEX\" session import '" + import_file + "'", {}, "more than 268435456 bytes"},
      {"exec \"$NUVEX\" mcp-probe true --script '" + script_file + "'", {}, "more than 1048576 bytes"},
      {"head -c 1048577 /dev/zero | \"$NUVEX\" mcp-probe true --script -", {}, "more than 1048576 bytes"},
      {"exec \"$NUVEX\" validate-extensions '" + bundled_file + "'", {}, "File too large"},
  };
  for (const auto& c : cases) {
    EnvList env = settings;
    env.insert(env.end(), c.env.begin(), c.env.end());
    auto run = run_nuvex(root(), {"-c", c.script}, env, "/bin/sh");
    EXPECT_NE(run.status, 0) << c.script;
    EXPECT_NE((run.out + run.err).find(c.reason), std::string::npos) << c.script << "\n" << run.out << run.err;
  }
  EXPECT_TRUE(model.calls().empty());
}

// Without a provider the builder stops the run with its own error.
TEST_F(NuvexProcess, RunAndSessionWithoutAProviderEndInTheBuilder) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"run", "-t", "hello"}, {"session"}}) {
    auto run = run_nuvex(root() / args[0], args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_NE(run.out.find("error: No provider configured. Run 'nuvex configure' first.\n"), std::string::npos)
        << args[0] << ": " << run.out;
  }
}

TEST_F(NuvexProcess, EveryRoadWritesOneCommandLineToItsLog) {
  fakes::write_file(root() / "ok.json", "[]");
  struct Case {
    std::vector<std::string> args;
    std::string name;
    int status;
  };
  const Case cases[] = {
      {{"completion", "bash"}, "completion", 0},
      {{"validate-extensions", "ok.json"}, "validate-extensions", 0},
      {{"doctor"}, "doctor", 1},
      {{}, "default_session", 1},
      {{"run", "-t", "x"}, "run", 1},
      {{"term", "info"}, "term", 0},
      {{"skills", "list"}, "skills", 0},
      {{"mcp-probe", "  "}, "mcp-probe", 1},
      {{"plugin", "update", "p"}, "plugin", 1},
      {{"update"}, "update", 1},
  };
  for (const auto& c : cases) {
    const fs::path one_root = root() / std::to_string(&c - cases);
    fs::create_directories(one_root);
    fs::copy_file(root() / "ok.json", one_root / "ok.json");
    std::vector<std::string> args = c.args;
    if (c.name == "validate-extensions") args.back() = (one_root / "ok.json").native();
    auto run = run_nuvex(one_root, args);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    EXPECT_EQ(executed_commands(one_root), std::vector<std::string>{c.name});
  }
}

TEST_F(NuvexProcess, TheCommandLineIsAJsonLineWithItsCounter) {
  ASSERT_EQ(run_nuvex(root(), {"info"}).status, 0);
  const auto lines = log_lines(root());
  ASSERT_EQ(lines.size(), 1u);
  const auto& line = lines.front();
  std::vector<std::string> keys;
  for (const auto& [k, _] : line.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_EQ(line["level"], "INFO");
  EXPECT_EQ(line["target"], "nuvex_cli::cli");
  EXPECT_EQ(line["fields"]["message"], "CLI command executed");
  // A counter increment is a number, not text.
  EXPECT_EQ(line["fields"]["monotonic_counter.nuvex.cli_commands"], 1);
  EXPECT_EQ(line["fields"]["command"], "info");
  const std::string ts = line["timestamp"];
  EXPECT_EQ(ts.size(), 27u) << ts;  // 2025-03-07T09:15:02.123456Z
  EXPECT_TRUE(ts.ends_with("Z")) << ts;
  // The file sits in a folder of today, named by the local time of start-up.
  int files = 0;
  for (const auto& day : fs::directory_iterator(cli_log_dir(root()))) {
    EXPECT_EQ(day.path().filename().native().size(), 10u);
    for (const auto& f : fs::directory_iterator(day.path())) {
      EXPECT_EQ(f.path().filename().native().size(), std::string("20250307_091502.log").size());
      ++files;
    }
  }
  EXPECT_EQ(files, 1);
}

// A filter variable that parses replaces the default filter; one that does
// not leaves it in place.
TEST_F(NuvexProcess, TheFilterVariableReplacesTheDefault) {
  ASSERT_EQ(run_nuvex(root() / "off", {"info"}, {{"NUVEX_LOG", "error"}}).status, 0);
  EXPECT_TRUE(log_lines(root() / "off").empty());
  ASSERT_EQ(run_nuvex(root() / "bad", {"info"}, {{"NUVEX_LOG", "nuvex=loud"}}).status, 0);
  EXPECT_EQ(executed_commands(root() / "bad"), std::vector<std::string>{"info"});
}

TEST_F(NuvexProcess, ALoggingFailureWarnsOnceAndTheCommandRuns) {
  // A file where the state folder should be: nothing can be made below it.
  fakes::write_file(root() / "state", "");
  auto run = run_nuvex(root(), {"info"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.err.starts_with("Warning: Failed to initialize logging: ")) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.out.find("Paths:"), std::string::npos);
}

TEST_F(NuvexProcess, ValidateExtensionsReportsProblemsAfterOneBlankLine) {
  fakes::write_file(root() / "bad.json", R"([{"id":"x"}])");
  auto bad = run_nuvex(root(), {"validate-extensions", (root() / "bad.json").native()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("\n\u2717 Found ")) << bad.err;
  EXPECT_FALSE(bad.err.starts_with("\n\n"));
  EXPECT_EQ(bad.out, "");

  fakes::write_file(root() / "good.json", "[]");
  auto good = run_nuvex(root(), {"validate-extensions", (root() / "good.json").native()});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_TRUE(good.out.starts_with("\u2713 All ")) << good.out;
}

TEST_F(NuvexProcess, TheDefaultRoadWithoutSettingsAsksForThem) {
  auto run = run_nuvex(root(), {});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("Error: nuvex configure requires an interactive terminal.")) << run.err;
  EXPECT_FALSE(fs::exists(root() / "data" / "sessions"));
}

TEST_F(NuvexProcess, CompletionWritesAScriptForTheBinName) {
  auto run = run_nuvex(root(), {"completion", "bash", "--bin-name", "nvx"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("nvx"), std::string::npos);
}

}  // namespace
}  // namespace nuvex::cli::testing
