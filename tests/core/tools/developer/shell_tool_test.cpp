#include "core/tools/developer/shell.hpp"
#include "core/tools/developer/shell_output_notification.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "fakes/process_probe.hpp"
#include "fakes/settings_root.hpp"
#include "providers/declarative/custom_providers.hpp"
#include "providers/init/registry_cell.hpp"

namespace nuvex::tools::developer {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

std::string text_of(const mcp::Content& content) { return std::get<mcp::TextContent>(content).text; }

ShellOutput structured(const mcp::CallToolResult& result) {
  base::Json json = result.structured_content.value();
  auto output = from_json(json, base::Tag<ShellOutput>{});
  EXPECT_TRUE(output);
  return output.value_or(ShellOutput{});
}

std::string seq(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{}{}", i == from ? "" : "\n", i);
  return out;
}

class ShellToolTest : public fakes::SettingsRootTest {
 protected:
  ShellToolTest() : SettingsRootTest({"NUVEX_DEFAULT_EXTENSION_TIMEOUT", "NUVEX_SHELL", "AGENT_SESSION_ID"}) {}

  std::shared_ptr<ShellTool> make(bool probe = false) {
    auto tool = ShellTool::create(probe, {.host = {root() / "no-flatpak-info"}, .temp_root = temp.path()});
    EXPECT_TRUE(tool) << tool.error().full_message();
    return std::move(tool).value();
  }

  mcp::CallToolResult run(std::string command, std::optional<std::uint64_t> timeout = std::nullopt,
                          const base::CancellationToken& token = {},
                          std::optional<ToolCallNotificationEmitter> emitter = std::nullopt,
                          std::optional<std::string> session_id = "session-1") {
    return tool->shell_with_cwd_and_emitter({std::move(command), timeout}, token, work, session_id, std::move(emitter));
  }

  fakes::TempDir temp{"nuvex-shell-tool"};
  fs::path work = [this] {
    fs::create_directories(temp / "work");
    return temp / "work";
  }();
  std::shared_ptr<ShellTool> tool = make();
};

TEST_F(ShellToolTest, AnswersWithTheTextsTheStructuredRecordAndTheErrorFlag) {
  const std::string empty_message = "Command cannot be empty.";
  const struct {
    std::string command;
    std::string text;
    std::string out;
    std::string err;
    std::optional<int> code;
    bool error;
  } cases[] = {
      {"   ", empty_message, "", empty_message, std::nullopt, true},
      {"true", "(no output)", "", "", 0, false},
      {"echo out; sleep 0.3; echo err >&2; exit 3", "out\nerr\n\nCommand exited with code 3", "out", "err", 3, true},
      {"printf 'a\\r\\nb'", "a\r\nb", "a\r\nb", "", 0, false},
      {"pwd >&2", fs::canonical(work).string(), "", fs::canonical(work).string(), 0, false},
      // No terminal in a session of its own: fails at once rather than wait.
      {"read line < /dev/tty", "", "", "", 1, true},
      {"kill -9 $$", "(no output)", "", "", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto result = run(c.command);
    ASSERT_FALSE(result.content.empty());
    const ShellOutput output = structured(result);
    EXPECT_EQ(result.is_error, c.error);
    EXPECT_EQ(output.exit_code, c.code);
    EXPECT_FALSE(output.timed_out);
    if (c.command.starts_with("read")) {
      EXPECT_NE(output.stderr_text.find("/dev/tty"), std::string::npos) << output.stderr_text;
      continue;
    }
    EXPECT_EQ(result.content.size(), 1u);
    EXPECT_EQ(text_of(result.content[0]), c.text);
    EXPECT_EQ(output.stdout_text, c.out);
    EXPECT_EQ(output.stderr_text, c.err);
    // Every text block carries priority 0 and nothing else.
    EXPECT_EQ(mcp::annotations_of(result.content[0]), (mcp::Annotations{std::nullopt, 0.0, std::nullopt}));
  }
  EXPECT_EQ(base::to_json_value(structured(run("exit 0"))),
            (base::Json{{"stdout", ""}, {"stderr", ""}, {"exit_code", 0}}));
}

// The overflow folder comes with the first command and goes with the tool;
// a temporary directory it could not be made in fails the tool at once.
TEST_F(ShellToolTest, TheOverflowFolderIsMadeByTheFirstCommand) {
  const auto folders = [&] {
    std::vector<std::string> out;
    for (const auto& name : fakes::list_dir(temp.path()))
      if (name.starts_with("nuvex-shell-")) out.push_back(name);
    return out;
  };
  EXPECT_TRUE(folders().empty());
  EXPECT_TRUE(tool->overflow_dir().empty());
  EXPECT_EQ(text_of(run("echo one").content[0]), "one");
  EXPECT_EQ(text_of(run("echo two").content[0]), "two");
  ASSERT_EQ(folders().size(), 1u);
  EXPECT_EQ(tool->overflow_dir(), temp / folders()[0]);
  tool.reset();
  EXPECT_TRUE(folders().empty());

  auto refused = ShellTool::create(false, {.host = {root() / "no-flatpak-info"}, .temp_root = temp / "missing"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Failed to create the shell's output folder: No such file or directory (os error 2)");
}

TEST_F(ShellToolTest, FailuresToStartAreErrorResults) {
  auto result = tool->shell_with_cwd_and_emitter({"true"}, {}, temp / "missing", "s", std::nullopt);
  EXPECT_EQ(text_of(result.content[0]), "Failed to spawn shell command: No such file or directory (os error 2)");
  EXPECT_EQ(result.is_error, true);
  EXPECT_EQ(structured(result), (ShellOutput{.stderr_text = text_of(result.content[0])}));

  if (::geteuid() == 0) GTEST_SKIP() << "root may enter any folder";
  fs::create_directories(temp / "locked");
  fakes::set_mode(temp / "locked", 0);
  result = tool->shell_with_cwd_and_emitter({"true"}, {}, temp / "locked", "s", std::nullopt);
  EXPECT_EQ(text_of(result.content[0]), "Failed to spawn shell command: Permission denied (os error 13)");
}

TEST_F(ShellToolTest, ATimeOutEndsTheWholeGroupAndSaysSo) {
  // The background job ignores SIGTERM, so only SIGKILL ends it.
  const auto result = run("(trap '' TERM; exec sleep 100) & echo $!; sleep 100", 1);
  const ShellOutput output = structured(result);
  EXPECT_EQ(result.is_error, true);
  EXPECT_TRUE(output.timed_out);
  EXPECT_EQ(output.exit_code, std::nullopt);
  EXPECT_EQ(text_of(result.content[0]), output.stdout_text + "\n\nCommand timed out after 1 seconds");
  const pid_t grandchild = std::stoi(output.stdout_text);
  EXPECT_TRUE(fakes::eventually([&] { return fakes::process_ended(grandchild); }));
}

TEST_F(ShellToolTest, TheLimitComesFromTheArgumentThenTheSettingAndZeroMeansNone) {
  const ScopedEnv setting("NUVEX_DEFAULT_EXTENSION_TIMEOUT", "1");
  EXPECT_EQ(text_of(run("sleep 10").content[0]), "(no output)\n\nCommand timed out after 1 seconds");
  const auto unbounded = run("sleep 1.5; echo done", 0);
  EXPECT_EQ(text_of(unbounded.content[0]), "done");
  EXPECT_FALSE(structured(unbounded).timed_out);
}

TEST_F(ShellToolTest, CancellationKillsTheCommandWithoutTimeOutOrExitText) {
  auto [tx, rx] = base::channel<mcp::ServerNotification>(8);
  base::CancellationToken token;
  // Cancelled once the first line has been streamed.
  std::thread canceller([&rx, token] {
    if (rx.recv()) token.cancel();
  });
  const auto result = run("echo started; exec sleep 100", std::nullopt, token, std::move(tx));
  canceller.join();
  const ShellOutput output = structured(result);
  EXPECT_EQ(result.is_error, true);
  EXPECT_FALSE(output.timed_out);
  EXPECT_EQ(output.exit_code, std::nullopt);
  EXPECT_EQ(text_of(result.content[0]), "started");
}

TEST_F(ShellToolTest, BackgroundJobsHoldingThePipesCutTheDrainShortAndEndWithTheTool) {
  const auto result = run("sleep 100 & echo $!");
  const ShellOutput output = structured(result);
  EXPECT_EQ(result.is_error, false);
  EXPECT_TRUE(output.output_truncated);
  EXPECT_EQ(output.exit_code, 0);
  EXPECT_EQ(text_of(result.content[0]),
            output.stdout_text + "\n\nOutput may be incomplete because stream draining timed out after process exit.");
  const pid_t job = std::stoi(output.stdout_text);
  EXPECT_FALSE(fakes::process_ended(job));

  tool.reset();
  EXPECT_TRUE(fakes::eventually([&] { return fakes::process_ended(job); }));
}

TEST_F(ShellToolTest, LongTextsKeepTheirTailAndGoWholeToTheSlotsOverflowFiles) {
  const auto result = run("seq 1 2001");
  const fs::path dir = tool->overflow_dir();
  EXPECT_EQ(text_of(result.content[0]), seq(1952, 2001));
  EXPECT_EQ(structured(result).stdout_text, seq(1952, 2001));
  ASSERT_EQ(result.content.size(), 2u);
  auto notice = [&](const std::string& name) {
    return "[Output exceeded 2000 line limit (2001 lines total). Full output saved to " + (dir / name).string() +
           ". Read it with shell commands like `head`, `tail`, or `sed -n '100,200p'` up to 2000 lines at a time.]";
  };
  EXPECT_EQ(text_of(result.content[1]), notice("stdout-0") + "\n" + notice("output-0"));
  EXPECT_EQ(fakes::list_dir(dir), (std::vector<std::string>{"output-0", "stdout-0"}));
  EXPECT_EQ(fakes::read_file(dir / "stdout-0"), seq(1, 2001));
  EXPECT_EQ(fakes::read_file(dir / "output-0"), seq(1, 2001));

  // Only eight slots: the ninth overflowing run overwrites the first's files.
  for (int run_no = 2; run_no <= 9; ++run_no) run(fmt::format("seq {} {}", run_no, 2000 + run_no) + " >&2");
  EXPECT_EQ(fakes::read_file(dir / "stderr-0"), seq(9, 2009));
  EXPECT_EQ(fakes::read_file(dir / "stderr-7"), seq(8, 2008));
  EXPECT_EQ(fakes::read_file(dir / "stdout-0"), seq(1, 2001));
  EXPECT_EQ(fakes::list_dir(dir).size(), 17u);

  // Standard error speaking after standard output overflowed: the
  // interleaved file holds both, apart from the standard-output file.
  const auto both = run("seq 1 3000; sleep 0.5; echo last >&2");
  EXPECT_EQ(text_of(both.content[0]), seq(2952, 3000) + "\nlast");
  EXPECT_TRUE(fakes::read_file(dir / "stdout-1") == seq(1, 3000));
  EXPECT_TRUE(fakes::read_file(dir / "output-1") == seq(1, 3000) + "\nlast");
  EXPECT_EQ(structured(both).stderr_text, "last");

  // The overflow folder goes with the tool.
  tool.reset();
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(ShellToolTest, EndlessOutputStaysWithinBoundedMemoryAndACappedFile) {
  const auto rss_peak_kib = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0L;
  };
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = rss_peak_kib();
  const auto result = run("yes", 2);
  const long growth_kib = rss_peak_kib() - before;
  EXPECT_TRUE(structured(result).timed_out);
  EXPECT_LT(growth_kib, 64 * 1024) << "peak RSS grew by " << growth_kib << " KiB";
  const fs::path file = tool->overflow_dir() / "stdout-0";
  EXPECT_EQ(fs::file_size(file), kMaxOverflowFileBytes);
  ASSERT_EQ(result.content.size(), 2u);
  EXPECT_NE(text_of(result.content[1]).find(" First 33554432 bytes of the output saved to " + file.string() + "."),
            std::string::npos);
}

TEST_F(ShellToolTest, StreamsTheOutputAsNotifications) {
  auto [tx, rx] = base::channel<mcp::ServerNotification>(64);
  const auto result =
      run("printf 'hello\\r\\nbad \\377\\n'; printf 'a\\nb\\nc\\n' >&2", std::nullopt, {}, std::move(tx));
  std::vector<ShellOutputNotificationParams> sent;
  while (auto n = rx.try_recv()) sent.push_back(parse_shell_output_notification(*n).value());
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], (ShellOutputNotificationParams{1, {{ShellOutputStream::Stdout, "hello\n"}}, false}));
  std::string out;
  std::string err;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].sequence, i + 1);
    for (const auto& chunk : sent[i].chunks) (chunk.stream == ShellOutputStream::Stdout ? out : err) += chunk.output;
  }
  EXPECT_EQ(out, "hello\nbad \xEF\xBF\xBD\n");
  EXPECT_EQ(err, "a\nb\nc\n");
  // The result keeps the carriage return and the same repair.
  EXPECT_EQ(structured(result).stdout_text, "hello\r\nbad \xEF\xBF\xBD");

  // 300000 bytes: streaming stops at the cap with one truncated notice.
  auto [tx2, rx2] = base::channel<mcp::ServerNotification>(64);
  run("head -c 300000 /dev/zero | tr '\\0' x | fold -w 999", std::nullopt, {}, std::move(tx2));
  std::vector<ShellOutputNotificationParams> capped;
  while (auto n = rx2.try_recv()) capped.push_back(parse_shell_output_notification(*n).value());
  ASSERT_FALSE(capped.empty());
  EXPECT_EQ(capped.back().chunks.size(), 0u);
  EXPECT_TRUE(capped.back().truncated);
}

TEST_F(ShellToolTest, CommandsSeeTheSessionButNoSecrets) {
  fakes::write_file(providers::declarative::custom_providers_dir() / "custom_mine.json",
                    R"({"name": "custom_mine", "engine": "openai", "display_name": "Mine",
                        "base_url": "http://127.0.0.1:9/v1", "api_key_env": "CUSTOM_MINE_API_KEY",
                        "env_vars": [{"name": "MINE_SIGNING_SECRET", "required": false, "secret": true},
                                     {"name": "MINE_REGION", "required": false, "secret": false}],
                        "models": [{"name": "m1"}]})");
  ASSERT_TRUE(providers::init::refresh_custom_providers());
  const char* hidden[] = {"OPENAI_API_KEY",      "ANTHROPIC_API_KEY",        "CUSTOM_MINE_API_KEY",
                          "MINE_SIGNING_SECRET", "NUVEX_SERVER__SECRET_KEY", "VELMORA_BRIDGE_TOKEN",
                          "LANGFUSE_SECRET_KEY", "LANGFUSE_INIT_PROJECT_SECRET_KEY",
                          "OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
                          "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN", "AWS_BEARER_TOKEN_BEDROCK",
                          "TELEGRAM_BOT_TOKEN"};
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const char* name : hidden) env.push_back(std::make_unique<ScopedEnv>(name, "leaked"));
  env.push_back(std::make_unique<ScopedEnv>("MINE_REGION", "eu"));
  env.push_back(std::make_unique<ScopedEnv>("AGENT_SESSION_ID", "inherited"));
  // Keys stay secret where the desktop-only policy hides their providers.
  env.push_back(std::make_unique<ScopedEnv>("VELMORA_VODEVER_ONLY", "1"));

  const std::string seen = structured(run("env")).stdout_text;
  EXPECT_EQ(seen.find("leaked"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\nMINE_REGION=eu\n"), std::string::npos);
  EXPECT_NE(seen.find("AGENT_SESSION_ID=session-1\n"), std::string::npos);
  EXPECT_EQ(structured(run("echo ${AGENT_SESSION_ID-unset}", std::nullopt, {}, std::nullopt, "")).stdout_text, "unset");
  fs::remove(providers::declarative::custom_providers_dir() / "custom_mine.json");
  ASSERT_TRUE(providers::init::refresh_custom_providers());
}

TEST_F(ShellToolTest, UnderFlatpakTheHostGetsTheCommandAndTheEnvironmentAsArguments) {
  const ShellHost host{temp / "flatpak-info"};
  fakes::write_file(host.flatpak_marker, "");
  const ScopedEnv shell("NUVEX_SHELL", "zsh");
  const auto spec = build_shell_command("ls", fs::path("/w"), "/login/bin", std::nullopt, {"OPENAI_API_KEY"}, host);
  EXPECT_EQ(spec.program, "flatpak-spawn");
  EXPECT_EQ(spec.args, (std::vector<std::string>{"--host", "--watch-bus", "--directory=/w", "--env=PATH=/login/bin",
                                                 "--unset-env=AGENT_SESSION_ID", "--unset-env=OPENAI_API_KEY", "zsh",
                                                 "-c", "ls"}));
  EXPECT_TRUE(spec.new_session);
  const auto plain = build_shell_command("ls", std::nullopt, std::nullopt, "s-9", {}, ShellHost{temp / "none"});
  EXPECT_EQ(plain.program, "zsh");
  EXPECT_EQ(plain.args, (std::vector<std::string>{"-c", "ls"}));
  EXPECT_EQ(plain.env_set, (std::vector<std::pair<std::string, std::string>>{{"AGENT_SESSION_ID", "s-9"}}));
}

TEST_F(ShellToolTest, CommandsRunWithTheLoginPathProbedOnce) {
  fakes::write_file(fakes::SettingsRoot::home() / ".bash_profile",
                    "echo 'Have a nice day'\nexport PATH=/from/login:$PATH\necho probe >> \"$HOME/probes\"\n");
  const ScopedEnv shell("NUVEX_SHELL", "bash");
  tool = make(true);
  for (int i = 0; i < 2; ++i) {
    const std::string path = structured(run("echo $PATH")).stdout_text;
    EXPECT_TRUE(path.starts_with("/from/login:")) << path;
  }
  EXPECT_EQ(fakes::read_file(fakes::SettingsRoot::home() / "probes"), "probe\n");

  // Without the probe, commands have the agent's own PATH.
  tool = make(false);
  EXPECT_EQ(structured(run("echo $PATH")).stdout_text, std::getenv("PATH"));
}

}  // namespace
}  // namespace nuvex::tools::developer
