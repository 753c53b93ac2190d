#include "base/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/process_probe.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::base {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

ChildSpec shell(std::string script) { return ChildSpec{.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

Child start(const ChildSpec& spec) {
  auto child = Child::spawn(spec);
  if (!child) throw std::runtime_error(child.error().full_message());
  return std::move(*child);
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("read failed");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string read_line(int fd) {
  std::string line;
  for (char c; ::read(fd, &c, 1) == 1 && c != '\n';) line += c;
  return line;
}

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

TEST(Child, RoundTripsThroughCatInItsOwnGroup) {
  Child child = start(ChildSpec{.program = "cat"});
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  Fd in = child.take_stdin();
  Fd out = child.take_stdout();
  EXPECT_FALSE(child.take_stdin().valid());
  EXPECT_TRUE(::fcntl(in.get(), F_GETFD) & FD_CLOEXEC);

  ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
  in.reset();
  EXPECT_EQ(read_all(out.get()), "hello\n");
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(child.wait(), status);
  EXPECT_EQ(child.try_wait(), *status);
}

TEST(Child, CanShareThisProcessGroupAndItsStandardStreams) {
  // A program that takes over the terminal: this group, this process's
  // standard input and error, its output on a pipe to read what it saw.
  Child child = start(ChildSpec{.program = "/bin/sh",
                                .args = {"-c", "cut -d' ' -f5 /proc/$$/stat; readlink /proc/$$/fd/0 /proc/$$/fd/2"},
                                .stdin_io = ChildStdio::Inherit,
                                .stderr_io = ChildStdio::Inherit,
                                .own_group = false});
  EXPECT_FALSE(child.take_stdin().valid());
  EXPECT_FALSE(child.take_stderr().valid());
  Fd out = child.take_stdout();
  const std::string seen = read_all(out.get());
  std::error_code ec;
  const std::string ours = std::to_string(::getpgrp()) + "\n" + fs::read_symlink("/proc/self/fd/0", ec).string() +
                           "\n" + fs::read_symlink("/proc/self/fd/2", ec).string() + "\n";
  EXPECT_EQ(seen, ours);
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  // Ended, it is never signalled again: its pid may be anyone's by now.
  EXPECT_FALSE(child.signal_group(SIGTERM));
  EXPECT_FALSE(child.group_alive());
}

TEST(Child, AChildInThisGroupIsEndedByItsPidAlone) {
  Child child = start(ChildSpec{.program = "sleep", .args = {"30"}, .own_group = false});
  EXPECT_EQ(::getpgid(child.pid()), ::getpgrp());
  EXPECT_TRUE(child.group_alive());
  auto status = child.terminate_group(200ms);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
}

TEST(Child, InheritsOnlyItsThreeStreams) {
  // `ls` holds one more descriptor of its own (3), the folder it reads.
  Child child = start(ChildSpec{.program = "ls", .args = {"/proc/self/fd"}});
  Fd out = child.take_stdout();
  EXPECT_EQ(read_all(out.get()), "0\n1\n2\n3\n");
}

TEST(Child, ProgramsThatCannotBeExecutedFailToSpawn) {
  const fakes::TempDir dir("nuvex-child");
  fakes::write_file(dir / "bin" / "plain", "not a program");
  const std::string enoent = "No such file or directory (os error 2)";
  const std::string eacces = "Permission denied (os error 13)";
  const struct {
    ChildSpec spec;
    std::string message;
  } cases[] = {
      {{.program = "nuvex-no-such-program-x"}, enoent},
      {{.program = "/nonexistent-nuvex/tool"}, enoent},
      {{.program = (dir / "bin" / "plain").string()}, eacces},
      {{.program = "./plain", .cwd = dir / "bin"}, eacces},
      // Found on the PATH only as a file that cannot be run.
      {{.program = "plain", .env_set = {{"PATH", (dir / "bin").string()}}}, eacces},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec.program);
    auto child = Child::spawn(c.spec);
    ASSERT_FALSE(child);
    const auto* kind = child.error().find<ProcessFailure>();
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(*kind, ProcessFailure::Spawn);
    EXPECT_EQ(child.error().message(), c.message);
  }
}

TEST(Child, RunsWithTheEditedEnvironmentInItsFolderFoundOnItsOwnPath) {
  const fakes::TempDir dir("nuvex-child");
  fs::create_directories(dir / "work");
  // Only on the PATH the child gets, not on this process's.
  fakes::write_script(dir / "bin" / "nuvex-child-tool",
                      "echo \"$(pwd) ${NUVEX_CHILD_A-unset} ${NUVEX_CHILD_B-unset} ${NUVEX_CHILD_C-unset}\"");
  const testing::ScopedEnv a("NUVEX_CHILD_A", "inherited");
  const testing::ScopedEnv b("NUVEX_CHILD_B", "inherited");
  Child child = start(ChildSpec{
      .program = "nuvex-child-tool",
      .cwd = dir / "work",
      .env_remove = {"NUVEX_CHILD_A", "NUVEX_CHILD_B", "PATH"},
      .env_set = {{"NUVEX_CHILD_B", "set again"},
                  {"NUVEX_CHILD_C", "new"},
                  {"PATH", "/nonexistent-nuvex:" + (dir / "bin").string()}},
  });
  Fd out = child.take_stdout();
  EXPECT_EQ(read_all(out.get()), fs::canonical(dir / "work").string() + " unset set again new\n");
  EXPECT_TRUE(child.wait()->success());
}

TEST(Child, WaitGivesUpOnCancellationOrDeadlineAndKillGroupEndsIt) {
  Child child = start(ChildSpec{.program = "sleep", .args = {"30"}});
  CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(child.wait(cancelled), std::unexpected(WaitError::Cancelled));

  CancellationToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  EXPECT_EQ(child.wait(token), std::unexpected(WaitError::Cancelled));
  canceller.join();

  EXPECT_EQ(child.wait({}, deadline_after(50ms)), std::unexpected(WaitError::TimedOut));
  EXPECT_EQ(child.try_wait(), std::nullopt);

  child.kill_group();
  auto status = child.wait({}, deadline_after(30s));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(Child, DropEndsAGroupThatIgnoresSigterm) {
  Child child = start(shell("trap '' TERM; sleep 100 & echo $!; wait"));
  const pid_t pid = child.pid();
  Fd out = child.take_stdout();
  const pid_t grandchild = std::stoi(read_line(out.get()));
  ASSERT_EQ(::getpgid(grandchild), pid);

  { Child dropped = std::move(child); }
  EXPECT_TRUE(fakes::eventually([&] { return fakes::group_ended(pid); }));
  // Reaped, not left a zombie.
  EXPECT_TRUE(fakes::eventually([&] { return !fakes::proc_stat(pid); }));
}

TEST(Child, ExitFdSignalsTheDirectChildWhileAGrandchildHoldsStdout) {
  Child child = start(shell("sleep 100 & exit 0"));
  const pid_t pid = child.pid();
  Fd out = child.take_stdout();
  ASSERT_TRUE(readable(child.exit_fd(), 30'000));
  EXPECT_FALSE(readable(out.get(), 0));
  EXPECT_TRUE(child.wait()->success());

  // The grandchild is left in the group; dropping the waited-for child ends
  // it too, and the stream taken from the child stays this test's to read.
  child = start(ChildSpec{.program = "true"});
  EXPECT_TRUE(fakes::eventually([&] { return fakes::group_ended(pid); }));
  EXPECT_EQ(read_all(out.get()), "");
}

TEST(Child, DropReapsAChildThatLeavesOnEndOfInput) {
  pid_t pid = 0;
  {
    Child child = start(ChildSpec{.program = "cat"});
    pid = child.pid();
  }
  EXPECT_TRUE(fakes::eventually([&] { return !fakes::proc_stat(pid); }));
}

TEST(Child, LeadsASessionOfItsOwnWithStreamsOnDevNull) {
  Child child = start(ChildSpec{.program = "sh",
                                .args = {"-c", "read line < /dev/tty; echo \"$?\" >&2"},
                                .stdin_io = ChildStdio::Null,
                                .stdout_io = ChildStdio::Null,
                                .new_session = true});
  EXPECT_FALSE(child.take_stdin().valid());
  EXPECT_FALSE(child.take_stdout().valid());
  Fd err = child.take_stderr();
  EXPECT_EQ(::getsid(child.pid()), child.pid());
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  // No controlling terminal: opening one fails at once.
  EXPECT_NE(read_all(err.get()).find("2\n"), std::string::npos);
  EXPECT_EQ(child.wait()->code, 0);
}

TEST(Child, TerminateGroupSendsSigtermThenSigkillToWhatIsLeft) {
  // A group that leaves on SIGTERM.
  Child polite = start(ChildSpec{.program = "sleep", .args = {"100"}, .new_session = true});
  EXPECT_EQ(polite.terminate_group()->signal, SIGTERM);
  EXPECT_FALSE(polite.group_alive());

  // The leader leaves on SIGTERM, its background job does not.
  Child child = start(shell("(trap '' TERM; exec sleep 100) & echo $!; exec sleep 100"));
  Fd out = child.take_stdout();
  const pid_t job = std::stoi(read_line(out.get()));
  EXPECT_TRUE(child.group_alive());
  EXPECT_EQ(child.terminate_group()->signal, SIGTERM);
  EXPECT_TRUE(fakes::process_ended(job));
  EXPECT_FALSE(child.group_alive());
  EXPECT_FALSE(child.signal_group(SIGKILL));
}

TEST(Child, ProcessExitKillsTheGroupsStillAlive) {
  // The statement runs in a fresh copy of this program, a child of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto pid_file = [](pid_t test) { return fs::temp_directory_path() / ("nuvex-child-exit-" + std::to_string(test)); };
  EXPECT_EXIT(
      {
        Child live = start(ChildSpec{.program = "sleep", .args = {"100"}});
        Child dropped = start(shell("trap '' TERM; exec sleep 100"));
        std::ofstream(pid_file(::getppid())) << live.pid() << ' ' << dropped.pid() << '\n';
        { Child gone = std::move(dropped); }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(pid_file(::getpid()));
  pid_t live = 0;
  pid_t dropped = 0;
  ASSERT_TRUE(in >> live >> dropped);
  fs::remove(pid_file(::getpid()));
  EXPECT_TRUE(fakes::eventually([&] { return fakes::process_ended(live) && fakes::process_ended(dropped); }));
}

// What a program about to be ended by a signal does, which runs no exit hook.
TEST(Child, EndAllChildrenEndsEveryGroupAndStartsNoMore) {
  // The statement runs in a fresh copy of this program, a child of this one,
  // which then ends without its exit hooks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto report_file = [](pid_t test) { return fs::temp_directory_path() / ("nuvex-child-end-" + std::to_string(test)); };
  EXPECT_EXIT(
      {
        // A command with a grandchild, one that ignores SIGTERM, and one the
        // reaper holds in its grace, all of it ignoring SIGTERM.
        Child command = start(shell("sleep 100 & echo $!; wait"));
        Fd command_out = command.take_stdout();
        const pid_t grandchild = std::stoi(read_line(command_out.get()));
        Child stubborn = start(shell("trap '' TERM; echo; exec sleep 100"));
        Fd stubborn_out = stubborn.take_stdout();
        read_line(stubborn_out.get());
        ChildSpec slow = shell("trap '' TERM; echo; exec sleep 100");
        slow.drop_grace = 100s;
        Child dropped = start(slow);
        Fd dropped_out = dropped.take_stdout();
        read_line(dropped_out.get());
        const pid_t dropped_pid = dropped.pid();
        { Child gone = std::move(dropped); }

        end_all_children(300ms);
        auto late = Child::spawn(ChildSpec{.program = "true"});
        std::ofstream(report_file(::getppid()))
            << command.pid() << ' ' << grandchild << ' ' << stubborn.pid() << ' ' << dropped_pid << '\n'
            << (late ? std::string("started") : late.error().message()) << '\n';
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(report_file(::getpid()));
  std::vector<pid_t> pids(4);
  ASSERT_TRUE(in >> pids[0] >> pids[1] >> pids[2] >> pids[3]);
  std::string late;
  std::getline(in >> std::ws, late);
  fs::remove(report_file(::getpid()));
  EXPECT_EQ(late, "the program is ending");
  for (pid_t pid : pids) {
    EXPECT_TRUE(fakes::eventually([&] { return fakes::process_ended(pid); })) << pid;
    if (!fakes::process_ended(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace nuvex::base
