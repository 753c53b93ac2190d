#include "core/hooks/command_hook.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/file.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::hooks {
namespace {

using namespace std::chrono_literals;

HookRun ran(std::optional<int> code, std::string out, std::string err = "", bool delivered = true) {
  HookRun run;
  run.status.code = code;
  if (!code) run.status.signal = SIGKILL;
  run.stdout_data = std::move(out);
  run.stderr_data = std::move(err);
  run.payload_delivered = delivered;
  return run;
}

TEST(ClassifyRunTest, DecisionProtocol) {
  struct Case {
    const char* name;
    HookRun run;
    HookVerdict verdict;
  };
  const Case cases[] = {
      {"exit 0, nothing said", ran(0, "  \n"), HookVerdict::allow()},
      {"exit 2 denies with stderr", ran(2, "", " no shells \n"), HookVerdict::deny("no shells")},
      {"exit 2, empty stderr", ran(2, ""), HookVerdict::deny("denied by plugin hook")},
      {"exit 2 ignores a block object", ran(2, R"({"decision":"block","reason":"obj"})", "err"),
       HookVerdict::deny("err")},
      {"exit 2 denies undelivered", ran(2, "", "x", false), HookVerdict::deny("x")},
      {"allow object", ran(0, R"({"decision":"allow"})"), HookVerdict::allow()},
      {"allow object, exit 1", ran(1, R"({"decision":"allow"})"),
       HookVerdict::failure("the hook exited with status 1 and no usable decision")},
      {"block object, any exit", ran(7, R"( {"decision":"block","reason":"stop"} )"), HookVerdict::deny("stop")},
      {"block object, empty reason", ran(0, R"({"decision":"block","reason":""})"),
       HookVerdict::deny("denied by plugin hook")},
      {"decision case matters", ran(0, R"({"decision":"Allow"})"),
       HookVerdict::failure("the hook exited 0 without an allow or block decision on stdout")},
      {"BLOCK is not block", ran(0, R"({"decision":"BLOCK"})"),
       HookVerdict::failure("the hook exited 0 without an allow or block decision on stdout")},
      {"plain text", ran(0, "ok"),
       HookVerdict::failure("the hook exited 0 without an allow or block decision on stdout")},
      {"text after the object", ran(0, R"({"decision":"allow"} x)"),
       HookVerdict::failure("the hook exited 0 without an allow or block decision on stdout")},
      {"reason not text", ran(0, R"({"decision":"block","reason":3})"),
       HookVerdict::failure("the hook exited 0 without an allow or block decision on stdout")},
      {"invalid UTF-8", ran(0, "\xff"), HookVerdict::failure("the hook wrote invalid UTF-8 to stdout")},
      {"signal", ran(std::nullopt, ""), HookVerdict::failure("the hook was terminated by a signal")},
      {"payload not delivered", ran(0, ""), HookVerdict::allow()},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_run(c.run), c.verdict) << c.name;
  EXPECT_EQ(classify_run(ran(0, "", "", false)), HookVerdict::failure("the hook did not receive the request payload"));
  EXPECT_EQ(classify_run(ran(0, R"({"decision":"block"})", "", false)), HookVerdict::deny("denied by plugin hook"));
}

TEST(ClassifyRunTest, Banners) {
  EXPECT_EQ(extract_banner(R"({"banner":"Welcome"})"), "Welcome");
  EXPECT_EQ(extract_banner(R"({"banner":""})"), std::nullopt);
  EXPECT_EQ(extract_banner(R"({"banner":1})"), std::nullopt);
  EXPECT_EQ(extract_banner("Welcome"), std::nullopt);
  EXPECT_EQ(extract_banner(""), std::nullopt);
}

TEST(CommandHookTest, PathsAndPlaceholders) {
  EXPECT_EQ(merge_paths("/a:/b::/a", "/b:/c"), "/a:/b:/c");
  EXPECT_EQ(merge_paths("", ""), "");
  // The root itself never enters the command line: the shell expands the
  // variable, quoted wherever the placeholder stands.
  EXPECT_EQ(expand_plugin_root("${PLUGIN_ROOT}/a ${PLUGIN_ROOT}/b"), R"("${PLUGIN_ROOT}"/a "${PLUGIN_ROOT}"/b)");
  EXPECT_EQ(expand_plugin_root(R"(x "${PLUGIN_ROOT}/a" '${PLUGIN_ROOT}/b')"),
            R"(x "${PLUGIN_ROOT}/a" ''"${PLUGIN_ROOT}"'/b')");
  EXPECT_EQ(expand_plugin_root("echo $PLUGIN_ROOT"), "echo $PLUGIN_ROOT");
}

// The secret names withheld from hooks come from the provider registry, which
// reads the settings.
class HookCommandTest : public fakes::SettingsRootTest {};

TEST_F(HookCommandTest, CommandLineOnTheHostAndInAFlatpak) {
  fakes::TempDir dir;
  const auto spec = hook_command("echo hi", "/plug", std::string("/bin:/usr/bin"), HookHost{dir.path() / "none"});
  EXPECT_EQ(spec.program, "sh");
  EXPECT_EQ(spec.args, (std::vector<std::string>{"-c", "echo hi"}));
  EXPECT_EQ(spec.env_set,
            (std::vector<std::pair<std::string, std::string>>{{"PLUGIN_ROOT", "/plug"}, {"PATH", "/bin:/usr/bin"}}));

  std::ofstream(dir.path() / "flatpak-info") << "[Application]\n";
  const auto sandboxed = hook_command("echo hi", "/plug", std::nullopt, HookHost{dir.path() / "flatpak-info"});
  EXPECT_EQ(sandboxed.program, "flatpak-spawn");
  EXPECT_EQ(sandboxed.args,
            (std::vector<std::string>{"--host", "--watch-bus", "--env=PLUGIN_ROOT=/plug", "sh", "-c", "echo hi"}));
}

class RunHookTest : public fakes::SettingsRootTest {
 protected:
  base::Result<HookRun> run(const std::string& command, const std::string& payload = "{\"event\":\"x\"}",
                            std::chrono::seconds timeout = 10s) {
    return run_command_hook(command, root, payload, timeout, false);
  }
  fakes::TempDir dir;
  std::filesystem::path root = dir.path() / "my plugin; $(touch pwned)";
  void SetUp() override { std::filesystem::create_directories(root); }
};

TEST_F(RunHookTest, GetsThePayloadAndItsRootWithoutSecrets) {
  testing::ScopedEnv secret("NUVEX_SERVER__SECRET_KEY", "hunter2");
  auto out = run(R"(cat > "$PLUGIN_ROOT/payload.json"; printf '%s|%s' "${NUVEX_SERVER__SECRET_KEY:-unset}" "$PWD")");
  ASSERT_TRUE(out) << out.error().full_message();
  EXPECT_EQ(out->status.code, 0);
  EXPECT_TRUE(out->payload_delivered);
  EXPECT_EQ(*base::read_file(root / "payload.json"), "{\"event\":\"x\"}");
  EXPECT_EQ(out->stdout_data.substr(0, 6), "unset|");
  // The root's odd characters reached the shell only as a variable's value.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(RunHookTest, ThePlaceholderRunsTheHookWhateverItsFolderIsNamed) {
  fakes::TempDir odd;
  const std::filesystem::path folder = odd.path() / "r;$(touch${IFS}pwned) it's \"q\" `touch${IFS}pwned`\nline";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "h.sh") << "#!/bin/sh\necho ran \"$@\"\n";
  std::filesystem::permissions(folder / "h.sh", std::filesystem::perms::owner_all);
  struct Case {
    const char* command;
    const char* out;
  };
  const Case cases[] = {
      {"${PLUGIN_ROOT}/h.sh", "ran\n"},
      {R"("${PLUGIN_ROOT}/h.sh" a)", "ran a\n"},
      {"'${PLUGIN_ROOT}/h.sh' 'b c'", "ran b c\n"},
      {"${PLUGIN_ROOT}/h.sh; ${PLUGIN_ROOT}/h.sh", "ran\nran\n"},
      {R"(cd ${PLUGIN_ROOT} && ./h.sh # the plugin's own folder)", "ran\n"},
      {R"("$(printf '%s' "${PLUGIN_ROOT}")/h.sh")", "ran\n"},
      {R"(x=$(printf %s ${PLUGIN_ROOT}) && "$x/h.sh")", "ran\n"},
      {"echo `${PLUGIN_ROOT}/h.sh`", "ran\n"},
  };
  for (const auto& c : cases) {
    auto out = run_command_hook(c.command, folder, "{}", 10s, false);
    ASSERT_TRUE(out) << c.command << ": " << out.error().full_message();
    EXPECT_EQ(out->status.code, 0) << c.command << ": " << out->stderr_data;
    EXPECT_EQ(out->stdout_data, c.out) << c.command << ": " << out->stderr_data;
  }
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists(odd.path() / "pwned"));
}

TEST_F(RunHookTest, ALargePayloadReachesAHookThatWritesBeforeReading) {
  // More output than a pipe holds before the hook reads a byte: feeding and
  // draining share one loop, so neither side waits for the other.
  const std::string payload(1 << 20, 'x');
  auto out = run("head -c 300000 /dev/zero; wc -c", payload);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->payload_delivered);
  EXPECT_EQ(out->stdout_data.size(), 300000u + std::string("1048576\n").size());
  EXPECT_TRUE(out->stdout_data.ends_with("1048576\n"));
}

TEST_F(RunHookTest, AHookThatClosesItsInputDidNotGetThePayload) {
  auto out = run("exec 0<&-; sleep 0.2; exit 0", std::string(1 << 20, 'x'));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->payload_delivered);
  EXPECT_EQ(classify_run(*out), HookVerdict::failure("the hook did not receive the request payload"));
}

TEST_F(RunHookTest, ASignalAndAnExitCode) {
  auto killed = run("kill -9 $$");
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status.signal, SIGKILL);
  auto denied = run("echo nope >&2; exit 2");
  ASSERT_TRUE(denied);
  EXPECT_EQ(classify_run(*denied), HookVerdict::deny("nope"));
}

TEST_F(RunHookTest, TimeOutKillsTheHookAndWhatItStarted) {
  const auto marker = dir.path() / "child.pid";
  const std::string command = "sleep 30 >/dev/null 2>&1 & echo $! > '" + marker.string() + "'; sleep 30";
  auto out = run(command, "{}", 1s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "hook `" + command + "` timed out after 1s");
  const int pid = std::stoi(*base::read_file(marker));
  // Reaped by init shortly after the group's kill.
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(RunHookTest, ACancelledRunStops) {
  base::CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  auto out = run_command_hook("sleep 30", root, "{}", 30s, false, token);
  canceller.join();
  EXPECT_FALSE(out);
}

}  // namespace
}  // namespace nuvex::hooks
