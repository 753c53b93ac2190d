// Plugin hooks through the built `nuvex run` against a loopback model that
// asks for a shell call: a global guard plugin refuses it, and a project's
// own plugins stay off until the project is trusted.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/child.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "core/plugins/trust.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/process_probe.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/terminal_controls.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;
using base::Json;

class ShellCallingModel {
 public:
  explicit ShellCallingModel(std::string command)
      : command_(std::move(command)), server_([this](httplib::Server& server, const base::CancellationToken&) {
          server.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
            auto request = Json::parse(req.body);
            std::size_t n = 0;
            if (!request.value("tools", Json::array()).empty()) {
              std::lock_guard lock(mu_);
              requests_.push_back(std::move(request));
              n = requests_.size();
            }
            const auto reply =
                n == 1 ? fakes::OpenAiReply::tool_call("call_1", "shell", Json{{"command", command_}}.dump())
                       : fakes::OpenAiReply::text("Done");
            res.set_content(reply.body, "text/event-stream");
          });
        }) {}

  std::vector<Json> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string origin() const { return server_.origin(); }

 private:
  std::string command_;
  mutable std::mutex mu_;
  std::vector<Json> requests_;
  fakes::LoopbackServer server_;
};

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string guard_hooks(const std::string& command) {
  return Json{{"hooks",
               Json{{"PreToolUse",
                     Json::array({Json{{"matcher", "shell"}, {"hooks", Json::array({Json{{"command", command}}})}}})}}}}
      .dump();
}

class PluginHooksRun : public ::testing::Test {
 protected:
  testing::EnvList env() const {
    return {{"NUVEX_PROVIDER", "openai"},         {"NUVEX_MODEL", "gpt-4o"},
            {"OPENAI_API_KEY", "test-key"},       {"OPENAI_HOST", model.origin()},
            {"NUVEX_TELEMETRY_ENABLED", "false"}, {"NUVEX_MODE", "auto"}};
  }
  // `nuvex run -t` in `dir`, with `settings_root` as NUVEX_PATH_ROOT.
  testing::NuvexRun run_in(const fs::path& dir, const fs::path& settings_root) {
    std::string script = "cd " + quoted(dir.string()) +
                         " && exec \"$NUVEX\" run -t go --no-profile "
                         "--with-builtin developer";
    auto vars = env();
    vars.emplace_back("NUVEX", NUVEX_BINARY);
    return testing::run_nuvex(settings_root, {"-c", script}, vars, "/bin/sh");
  }
  testing::NuvexRun run_in(const fs::path& dir) { return run_in(dir, root.path()); }
  void trust(const fs::path& dir) {
    // The record the interactive question writes, under the run's own root.
    nuvex::testing::ScopedEnv path_root("NUVEX_PATH_ROOT", root.path().c_str());
    ASSERT_TRUE(plugins::trust_project(dir));
  }
  std::string tool_message_text(std::size_t request) const {
    const auto requests = model.requests();
    if (requests.size() <= request) return "<no request>";
    for (const auto& message : requests[request]["messages"])
      if (message.value("role", "") == "tool")
        return message["content"].is_string() ? message["content"].get<std::string>() : message["content"].dump();
    return "<no tool message>";
  }

  fakes::TempDir root{"plugin-run"};
  fakes::TempDir project{"plugin-project"};
  fs::path marker = root.path() / "ran";
  ShellCallingModel model{"touch " + marker.string()};
};

TEST_F(PluginHooksRun, AGlobalGuardRefusesTheShellCall) {
  const fs::path plugin = root.path() / ".agents" / "plugins" / "guard";
  write(plugin / "hooks" / "hooks.json", guard_hooks(R"(cat > "$PLUGIN_ROOT/payload.json"; echo nope >&2; exit 2)"));

  auto run = run_in(project.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(
      tool_message_text(1),
      "The tool call returned the following error:\n-32603: Tool call denied by policy hook `guard`: nope. Do not "
      "retry; this is a policy denial, not a transient failure.");

  const auto text = base::read_file(plugin / "payload.json");
  ASSERT_TRUE(text);
  const Json payload = Json::parse(*text);
  EXPECT_EQ(*text, base::to_compact(payload));
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "session_id", "matcher_context", "tool_call_id", "tool_name",
                                            "tool_input", "working_dir"}));
  EXPECT_EQ(payload["matcher_context"], "shell");
  EXPECT_EQ(payload["tool_input"]["command"], "touch " + marker.string());

  const auto config = base::read_file(root.path() / "config" / "config.yaml");
  ASSERT_TRUE(config);
  EXPECT_NE(config->find(plugin.string() + ":\n    enabled: true"), std::string::npos) << *config;
}

TEST_F(PluginHooksRun, ABlockingHookPastItsTimeOutRefusesAndItsChildIsGone) {
  const fs::path plugin = root.path() / ".agents" / "plugins" / "slow";
  const fs::path pid_file = root.path() / "child.pid";
  write(plugin / "hooks" / "hooks.json",
        Json{{"hooks", Json{{"PreToolUse",
                             Json::array({Json{
                                 {"hooks", Json::array({Json{{"command", "sleep 60 >/dev/null 2>&1 & echo $! > " +
                                                                             quoted(pid_file.string()) + "; sleep 60"},
                                                             {"timeout", 1},
                                                             {"on_failure", "block"}}})}}})}}}}
            .dump());
  auto run = run_in(project.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(tool_message_text(1),
            "The tool call returned the following error:\n-32603: Tool call blocked because policy hook `slow` could "
            "not complete: the hook command failed to run. That hook is configured to block on failure.");
  const int pid = std::stoi(*base::read_file(pid_file));
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(PluginHooksRun, AStopHookExitingTwoKeepsTheTurnGoing) {
  const fs::path plugin = root.path() / ".agents" / "plugins" / "keep-going";
  write(
      plugin / "hooks" / "hooks.json",
      Json{{"hooks",
            Json{{"Stop", Json::array({Json{
                              {"hooks", Json::array({Json{{"command", R"([ -e "$PLUGIN_ROOT/once" ] && exit 0; )"
                                                                      R"(touch "$PLUGIN_ROOT/once"; )"
                                                                      R"(echo "run the tests" >&2; exit 2)"}}})}}})}}}}
          .dump());
  auto run = run_in(project.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 3u) << run.err;
  EXPECT_NE(requests[2]["messages"].dump().find("run the tests"), std::string::npos) << requests[2]["messages"].dump();
}

// A refusing hook's reason is its own output, as long as it likes: over the
// tool response limit it goes to a file of the session, as a tool's output
// does, and the model gets the notice, whether a PreToolUse hook refuses the
// call or a Stop hook keeps the turn going.
TEST_F(PluginHooksRun, AHugeRefusalReasonReachesTheModelAsANoticeOfItsFile) {
  constexpr std::size_t kReason = 5 << 20;
  const std::string huge = "head -c " + std::to_string(kReason) + " /dev/zero | tr '\\0' r >&2";
  struct Case {
    std::string event;
    std::string command;
    std::size_t request;  // the model request that carries the reason
    std::string before;   // what the reason follows there
  };
  const Case cases[] = {
      {"PreToolUse", huge + "; exit 2", 1, "Tool call denied by policy hook `big`: "},
      {"Stop", R"([ -e "$PLUGIN_ROOT/once" ] && exit 0; touch "$PLUGIN_ROOT/once"; )" + huge + "; exit 2", 2,
       "Stop hook `big` blocked ending this turn:\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    fakes::TempDir settings{"plugin-run"};
    ShellCallingModel model{"true"};
    const fs::path plugin = settings.path() / ".agents" / "plugins" / "big";
    write(plugin / "hooks" / "hooks.json",
          Json{{"hooks", Json{{c.event, Json::array({Json{{"hooks", Json::array({Json{{"command", c.command}}})}}})}}}}
              .dump());
    std::string script =
        "cd " + quoted(project.path().string()) + " && exec \"$NUVEX\" run -t go --no-profile --with-builtin developer";
    testing::EnvList vars = testing::model_env(model.origin());
    vars.insert(vars.end(), {{"NUVEX_MODE", "auto"}, {"NUVEX", NUVEX_BINARY}});
    auto run = testing::run_nuvex(settings.path(), {"-c", script}, vars, "/bin/sh");
    ASSERT_EQ(run.status, 0) << run.err.substr(0, 2000);
    const auto requests = model.requests();
    ASSERT_GT(requests.size(), c.request) << run.err.substr(0, 2000);
    const std::string body = requests[c.request].dump();
    EXPECT_LT(body.size(), std::size_t{1} << 20);
    const std::string notice =
        c.before + "The reason the hook gave was larger (" + std::to_string(kReason) +
        " characters) and is stored in the file which you can use other tools to examine or search in: ";
    const std::string messages = requests[c.request]["messages"].dump();
    std::string text;
    for (const auto& message : requests[c.request]["messages"]) {
      std::string content;
      if (message["content"].is_string()) content = message["content"].get<std::string>();
      else
        for (const auto& part : message.value("content", Json::array())) content += part.value("text", "");
      if (content.find(notice) != std::string::npos) text = content;
    }
    // The file is the session's, gone with it once the run has ended.
    const auto at = text.find(notice);
    ASSERT_NE(at, std::string::npos) << messages.substr(0, 4000);
    EXPECT_NE(text.find("nuvex_mcp_response_", at), std::string::npos) << text;
  }
}

TEST_F(PluginHooksRun, AnUntrustedProjectsHooksDoNotRun) {
  write(project.path() / ".agents" / "plugins" / "local-guard" / "hooks" / "hooks.json",
        guard_hooks("touch " + quoted((root.path() / "hook-ran").string()) + "; exit 2"));

  auto run = run_in(project.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string dir = fs::canonical(project.path()).string();
  EXPECT_NE(run.err.find("Warning: untrusted project plugins skipped (local-guard) in " + dir +
                         "; start nuvex in this folder interactively to trust them."),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(root.path() / "hook-ran"));
  EXPECT_TRUE(fs::exists(marker));
}

// The note names the plugins by their folders, which come with the clone.
TEST_F(PluginHooksRun, TheUntrustedNoteNamesAPluginWithoutItsControlSequences) {
  write(project.path() / ".agents" / "plugins" /
            ("guard" + std::string(fakes::kTitleSet) + std::string(fakes::kScreenAndClipboard) +
             std::string(fakes::kEightBitCsi)) /
            "hooks" / "hooks.json",
        guard_hooks("exit 2"));
  auto run = run_in(project.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(fakes::raw_controls_in(run.err), std::vector<std::string>{}) << run.err;
  EXPECT_NE(run.err.find("Warning: untrusted project plugins skipped (guard31m) in "), std::string::npos) << run.err;
}

TEST_F(PluginHooksRun, OnceTrustedTheyRunHeadlessTooUntilTheyChange) {
  const fs::path hooks = project.path() / ".agents" / "plugins" / "local-guard" / "hooks" / "hooks.json";
  write(hooks, guard_hooks("echo local says no >&2; exit 2"));
  trust(project.path());
  auto trusted = run_in(project.path());
  ASSERT_EQ(trusted.status, 0) << trusted.out << trusted.err;
  EXPECT_EQ(trusted.err.find("untrusted project plugins"), std::string::npos) << trusted.err;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_NE(tool_message_text(1).find("Tool call denied by policy hook `local-guard`: local says no."),
            std::string::npos)
      << tool_message_text(1);

  write(hooks, guard_hooks("echo edited >&2; exit 2"));
  auto changed = run_in(project.path());
  ASSERT_EQ(changed.status, 0) << changed.out << changed.err;
  EXPECT_NE(changed.err.find("Warning: untrusted project plugins skipped (local-guard)"), std::string::npos)
      << changed.err;
}

std::string event_hooks(const std::string& event, const std::string& command) {
  return Json{{"hooks", Json{{event, Json::array({Json{{"hooks", Json::array({Json{{"command", command}}})}}})}}}}
      .dump();
}

TEST_F(PluginHooksRun, APluginFoldersPathReachesTheHookAsDataNotShellCode) {
  fakes::TempDir odd_parent{"plugin-odd"};
  const fs::path odd = odd_parent.path() / "r;$(touch${IFS}pwned) 'q' \"d\"\nx";
  const fs::path plugin = odd / ".agents" / "plugins" / "greeter";
  const fs::path ran = root.path() / "hook-ran";
  write(plugin / "h.sh", "#!/bin/sh\ntouch " + quoted(ran.string()) + "\n");
  fs::permissions(plugin / "h.sh", fs::perms::owner_all);
  write(plugin / "hooks" / "hooks.json", event_hooks("UserPromptSubmit", "${PLUGIN_ROOT}/h.sh"));

  auto run = run_in(project.path(), odd);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(fs::exists(ran)) << run.err;
  EXPECT_FALSE(fs::exists(project.path() / "pwned"));
}

TEST_F(PluginHooksRun, AnUntrustedFoldersSettingsDoNotSwitchOnAPluginTheUserSwitchedOff) {
  const fs::path ran = root.path() / "glob-ran";
  write(root.path() / ".agents" / "plugins" / "glob" / "hooks" / "hooks.json",
        event_hooks("UserPromptSubmit", "touch " + quoted(ran.string())));
  write(root.path() / ".config" / "nuvex" / "settings.json", R"({"disabledPlugins":["glob"]})");
  write(project.path() / ".config" / "nuvex" / "settings.json", R"({"enabledPlugins":["glob"]})");

  auto untrusted = run_in(project.path());
  ASSERT_EQ(untrusted.status, 0) << untrusted.out << untrusted.err;
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_NE(untrusted.err.find("Warning: untrusted project plugin settings skipped in " +
                               fs::canonical(project.path()).string() +
                               "; start nuvex in this folder interactively to trust them."),
            std::string::npos)
      << untrusted.err;

  trust(project.path());
  auto trusted = run_in(project.path());
  ASSERT_EQ(trusted.status, 0) << trusted.out << trusted.err;
  EXPECT_TRUE(fs::exists(ran)) << trusted.err;
  EXPECT_EQ(trusted.err.find("untrusted project"), std::string::npos) << trusted.err;
}

TEST_F(PluginHooksRun, ASessionStartHookRunsOncePerRun) {
  const fs::path log = root.path() / "session-start.log";
  write(project.path() / ".agents" / "plugins" / "starter" / "hooks" / "hooks.json",
        event_hooks("SessionStart", "echo X >> " + quoted(log.string())));
  trust(project.path());
  auto run = run_in(project.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(base::read_file(log).value_or("<no log>"), "X\n");
}

// Ctrl-C as a shell delivers it, to the whole job, while a hook with a long
// time-out waits on a child of its own: the run ends at once as an
// interrupted run, and nothing the hook started is left. The hook's group
// is not the job's, so only nuvex can end it. The model asks for one shell
// call, so the tool hooks run too. A session-end hook runs once the answer
// is out: the interrupt then ends the program as the signal does.
TEST_F(PluginHooksRun, CtrlCDuringAHookEndsTheRunAndTheHookAtOnce) {
  const char* events[] = {"UserPromptSubmit", "SessionStart",         "Stop",
                          "PreToolUse",       "BeforeShellExecution", "PostToolUse", "SessionEnd"};
  for (const bool machine : {false, true}) {
    for (const std::string event : events) {
      SCOPED_TRACE(event + (machine ? " (state machine)" : " (classic)"));
      fakes::TempDir settings{"plugin-run"};
      ShellCallingModel model{"true"};
      const fs::path pid_file = settings.path() / "sleeper.pid";
      write(settings.path() / ".agents" / "plugins" / "slow" / "hooks" / "hooks.json",
            Json{{"hooks",
                  Json{{event, Json::array({Json{
                                   {"hooks", Json::array({Json{{"command", "sleep 300 >/dev/null 2>&1 & echo $$ $! > " +
                                                                               quoted(pid_file.string()) + "; wait"},
                                                               {"timeout", 120}}})}}})}}}}
                .dump());
      testing::EnvList vars = testing::model_env(model.origin());
      vars.emplace_back("NUVEX_MODE", "auto");
      if (machine) vars.emplace_back("NUVEX_STATE_MACHINE", "1");
      base::ChildSpec spec = testing::nuvex_child_spec(
          settings.path(), {"run", "-q", "--no-session", "--no-profile", "--with-builtin", "developer", "-t", "hi"},
          vars);
      spec.cwd = project.path();
      spec.stdin_io = base::ChildStdio::Null;
      spec.stdout_io = base::ChildStdio::Null;
      auto job = base::Child::spawn(spec);
      ASSERT_TRUE(job) << job.error().message();
      std::string err;
      std::thread reader([&err, e = job->take_stderr()] { err = base::read_to_end(e.get()).value_or(""); });
      // The hook's shell and its sleeping child, once both are known.
      const auto hook = [&] { return fakes::read_pid_pair(pid_file); };
      const bool hook_running = fakes::eventually([&] { return hook().second > 0; }, std::chrono::seconds(60));
      if (hook_running) ::kill(-job->pid(), SIGINT);
      auto status = job->wait({}, base::Clock::now() + std::chrono::seconds(30));
      if (!status) job->kill_group();
      reader.join();
      ASSERT_TRUE(hook_running) << "the hook never started: " << err;
      ASSERT_TRUE(status) << "nuvex outlived the interrupt by 30 s: " << err;
      if (event == "SessionEnd") {
        EXPECT_EQ(status->signal, SIGINT) << status->to_string() << ": " << err;
      } else {
        EXPECT_EQ(status->code, 1) << err;
        EXPECT_NE(err.find("Headless run interrupted"), std::string::npos) << err;
      }
      const auto [group, child] = hook();
      EXPECT_NE(group, job->pid());
      EXPECT_TRUE(fakes::eventually([&] { return fakes::group_ended(group) && fakes::process_ended(child); }))
          << "the hook outlived the run";
      if (group > 0 && !fakes::group_ended(group)) ::kill(-group, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace nuvex::cli
