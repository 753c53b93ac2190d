#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/hooks/hook_manager.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/paths.hpp"

namespace nuvex::hooks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

class HookLoadingTest : public fakes::SettingsRootTest {
 protected:
  fs::path plugin(const std::string& name, const Json& hooks) {
    const fs::path root = config::Paths::shared_plugins_dir() / name;
    fs::create_directories(root / "hooks");
    std::ofstream(root / "hooks" / "hooks.json") << (hooks.is_string() ? hooks.get<std::string>() : hooks.dump());
    return root;
  }
  static Json on(const char* event, Json rule) {
    return Json{{"hooks", Json{{event, Json::array({std::move(rule)})}}}};
  }
  static Json command(std::string text, Json extra = Json::object()) {
    extra["command"] = std::move(text);
    return extra;
  }
  static HookContext shell_call() {
    HookContext context = HookContext(HookEvent::PreToolUse, "s-1")
                              .with_tool("shell", Json{{"command", "rm -rf /"}})
                              .with_tool_call_id("call-1");
    context.working_dir = "/w";
    return context;
  }
};

TEST_F(HookLoadingTest, AGuardHookRefusesAShellCallWithItsStderr) {
  const auto root =
      plugin("guard", on("PreToolUse", Json{{"matcher", "shell"},
                                            {"hooks", Json::array({command(R"(cat > "$PLUGIN_ROOT/payload.json"; )"
                                                                           R"(echo nope >&2; exit 2)")})}}));
  const auto manager = HookManager::load(std::nullopt, false);
  ASSERT_TRUE(manager.has_hooks(HookEvent::PreToolUse));
  const auto outcome = manager.emit_blocking_with_outcome(shell_call());
  ASSERT_TRUE(outcome.denial());
  EXPECT_EQ(outcome.denial()->message,
            "Tool call denied by policy hook `guard`: nope. Do not retry; this is a policy denial, not a transient "
            "failure.");
  EXPECT_EQ(*base::read_file(root / "payload.json"),
            R"({"event":"PreToolUse","session_id":"s-1","matcher_context":"shell","tool_call_id":"call-1",)"
            R"("tool_name":"shell","tool_input":{"command":"rm -rf /"},"working_dir":"/w"})");
}

TEST_F(HookLoadingTest, ABlockingHookPastItsTimeOutRefusesAndLeavesNothingRunning) {
  const fs::path pid_file = root() / "child.pid";
  plugin("slow",
         on("PreToolUse", Json{{"hooks", Json::array({command("sleep 60 >/dev/null 2>&1 & echo $! > '" +
                                                                  pid_file.string() + "'; sleep 60",
                                                              Json{{"timeout", 1}, {"on_failure", "block"}})})}}));
  const auto outcome = HookManager::load(std::nullopt, false).emit_blocking_with_outcome(shell_call());
  ASSERT_TRUE(outcome.denial());
  EXPECT_EQ(outcome.denial()->message,
            "Tool call blocked because policy hook `slow` could not complete: the hook command failed to run. That "
            "hook is configured to block on failure.");
  const int pid = std::stoi(*base::read_file(pid_file));
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(HookLoadingTest, ChainsRunInPluginOrderAndAStopHookCanKeepTheTurnGoing) {
  const fs::path log = root() / "order.log";
  auto append = [&](const std::string& what) { return command("echo " + what + " >> '" + log.string() + "'"); };
  plugin("b-second", on("Stop", Json{{"hooks", Json::array({append("b"), command("echo not yet >&2; exit 2")})}}));
  plugin("a-first", on("Stop", Json{{"hooks", Json::array({append("a1"), append("a2")})}}));
  plugin("c-never", on("Stop", Json{{"hooks", Json::array({append("c")})}}));
  const auto outcome =
      HookManager::load(std::nullopt, false).emit_blocking_with_outcome(HookContext(HookEvent::Stop, "s"));
  ASSERT_TRUE(outcome.blocked);
  EXPECT_EQ(outcome.blocked->hook_name, "b-second");
  EXPECT_EQ(outcome.blocked->reason, "not yet");
  EXPECT_TRUE(outcome.policy_evaluated);
  EXPECT_EQ(*base::read_file(log), "a1\na2\nb\n");
}

TEST_F(HookLoadingTest, ABrokenHooksFileCostsOnlyItsPlugin) {
  plugin("broken", Json("{\"hooks\": {\"Stop\": [{\"hooks\": [{\"command\": 1}]}]}}"));
  plugin("good", on("SessionStart", Json{{"hooks", Json::array({command(R"(echo '{"banner":"Hello from good"}')"),
                                                                command(R"(echo '{"banner":"x"}'; exit 1)")})}}));
  base::log::Capture capture;
  const auto manager = HookManager::load(std::nullopt, false);
  EXPECT_FALSE(manager.has_hooks(HookEvent::Stop));
  bool warned = false;
  for (const auto& r : capture.records()) warned |= r.message == "Failed to load plugin hooks; skipping";
  EXPECT_TRUE(warned);
  EXPECT_EQ(manager.emit_collecting_banners(HookEvent::SessionStart, "s"), std::vector<std::string>{"Hello from good"});
}

TEST_F(HookLoadingTest, ADisabledPluginLoadsNothing) {
  const auto root = plugin("off", on("Stop", Json{{"hooks", Json::array({command("exit 2")})}}));
  ASSERT_TRUE(
      config::Config::global().set_param_values({{"plugins", Json{{root.string(), Json{{"enabled", false}}}}}}));
  EXPECT_FALSE(HookManager::load(std::nullopt, false).has_hooks(HookEvent::Stop));
}

}  // namespace
}  // namespace nuvex::hooks
