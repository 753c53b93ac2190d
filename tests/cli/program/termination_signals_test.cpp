// SIGTERM and SIGHUP while `nuvex` waits on a shell command: the program
// ends by that signal, and the command, what the command started and the
// extension's server, with what it left in its group, end with it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cli/session/e2e/session_pty.hpp"
#include "fakes/fake_mcp_script.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/process_probe.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/tmux_screen.hpp"

namespace nuvex::cli::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::OpenAiReply;

std::optional<pid_t> read_pid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  if (in >> pid && pid > 0) return pid;
  return std::nullopt;
}

// A model whose first answer has the shell run a bash that starts a sleep and
// writes both their ids into the work folder, and an extension whose server
// leaves a sleep of its own in its process group.
class AgentAtWork {
 public:
  AgentAtWork()
      : model_({OpenAiReply::tool_call("call_1", "shell", base::Json{{"command", command()}}.dump()),
                OpenAiReply::text("Done")}),
        mcp_(base::Json::parse(R"({"startup": {"background": {"seconds": 32, "keep": []}}})")) {}

  // The arguments after the command (`run -t ...` or `session`).
  std::vector<std::string> args() const {
    return {"--no-profile", "--with-builtin", "developer", "--with-extension", fake_mcp_extension("fake", mcp_)};
  }
  EnvList env() const {
    EnvList env = model_env(model_.origin());
    env.emplace_back("NUVEX_MODE", "auto");
    env.emplace_back("NUVEX_DISABLE_SESSION_NAMING", "true");
    return env;
  }

  // Once the command and the server run, what they started: the bash, its
  // sleep, the server and its sleep.
  bool started() {
    const auto bash = read_pid(work_.path() / "bash.pid");
    const auto sleep = read_pid(work_.path() / "sleep.pid");
    const auto startup = mcp_.startup();
    std::optional<pid_t> background;
    for (const auto& record : mcp_.records())
      if (record.contains("background_pid")) background = record["background_pid"].get<pid_t>();
    if (!bash || !sleep || !startup || !background) return false;
    pids_ = {*bash, *sleep, (*startup)["pid"].get<pid_t>(), *background};
    return true;
  }
  const std::vector<pid_t>& pids() const { return pids_; }
  // The program that started the server.
  std::optional<pid_t> nuvex_pid() const {
    const auto stat = fakes::proc_stat(pids_.at(2));
    if (!stat) return std::nullopt;
    return stat->ppid;
  }
  bool all_ended() const {
    for (pid_t pid : pids_)
      if (!fakes::process_ended(pid)) return false;
    return true;
  }

  // What a failed check leaves behind goes all the same.
  ~AgentAtWork() {
    for (pid_t pid : pids_)
      if (!fakes::process_ended(pid)) ::kill(pid, SIGKILL);
  }

  const fs::path& root() const { return root_.path(); }

 private:
  std::string command() const {
    const std::string dir = work_.path().native();
    return "bash -c 'echo $$ > " + dir + "/bash.pid; sleep 32 & echo $! > " + dir + "/sleep.pid; wait; echo slept'";
  }

  fakes::TempDir root_{"nuvex-term-signal"};
  fakes::TempDir work_{"nuvex-term-signal-work"};
  fakes::ScriptedOpenAiServer model_;
  fakes::FakeMcpScript mcp_;
  std::vector<pid_t> pids_;
};

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TerminationSignals, EndTheRunningCommandAndTheExtensionsThenTheRunByTheSignal) {
  // The program inherits this one's actions: under nohup it would keep
  // ignoring SIGHUP, as it should.
  ::signal(SIGHUP, SIG_DFL);
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    AgentAtWork agent;
    std::vector<std::string> args = {"run", "-t", "run the command"};
    for (auto& arg : agent.args()) args.push_back(arg);
    const fs::path out = agent.root() / "out.txt";
    const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = spawn_nuvex_on(in_fd, out_fd, out_fd, agent.root(), args, agent.env());
    ::close(in_fd);
    ::close(out_fd);
    ASSERT_GT(pid, 0);

    int status = 0;
    bool exited = false;
    auto ended = [&] {
      if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) exited = true;
      return exited;
    };
    const bool started = fakes::eventually([&] { return agent.started() || ended(); }, 60s);
    if (!started || exited) {
      if (!exited) ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the command never ran: " << read_text(out);
    }

    ASSERT_EQ(::kill(pid, sig), 0);
    ASSERT_TRUE(fakes::eventually(ended, 30s)) << read_text(out);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status << ": " << read_text(out);
    EXPECT_TRUE(fakes::eventually([&] { return agent.all_ended(); }, 10s)) << read_text(out);
  }
}

// The chat's terminal goes away during the shell call: the terminal's hang-up
// reaches the chat but not the command, which leads a session of its own.
TEST(TerminationSignals, ClosingTheChatsTerminalEndsTheRunningCommandAndTheExtensions) {
  if (!fakes::TmuxScreen::available()) GTEST_SKIP() << "tmux is not installed";
  AgentAtWork agent;
  std::vector<std::string> args = {"session"};
  for (auto& arg : agent.args()) args.push_back(arg);
  auto options = nuvex_pty_options(agent.root(), args, agent.env());
  std::optional<fakes::TmuxScreen> screen;
  screen.emplace(120, 40, fakes::TmuxScreen::command_line(options.argv, options.env, options.env_remove));
  ASSERT_TRUE(screen->wait_for("Enter to send")) << screen->screen();
  screen->text("run the command");
  screen->keys("Enter");
  ASSERT_TRUE(fakes::eventually([&] { return agent.started(); }, 60s)) << screen->screen();
  const auto nuvex = agent.nuvex_pid();
  ASSERT_TRUE(nuvex);

  screen.reset();
  EXPECT_TRUE(fakes::eventually([&] { return fakes::process_ended(*nuvex); }, 30s));
  EXPECT_TRUE(fakes::eventually([&] { return agent.all_ended(); }, 10s));
}

}  // namespace
}  // namespace nuvex::cli::testing
