#include "base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/fd.hpp"
#include "fakes/process_probe.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::base {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

ProcessSpec shell(std::string script) { return ProcessSpec{.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

ProcessFailure failure_of(const Error& e) {
  const auto* kind = e.find<ProcessFailure>();
  EXPECT_NE(kind, nullptr) << e.full_message();
  return kind ? *kind : ProcessFailure::Io;
}

std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Every run reaps its child: this process must have none left over.
void expect_no_children() {
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, CapturesBothStreamsAndTheExitCode) {
  auto r = run_process(shell("printf 'to out'; printf 'to err' >&2; exit 3"));
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(r->stdout_data, "to out");
  EXPECT_EQ(r->stderr_data, "to err");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->status.to_string(), "exit status: 3");
  expect_no_children();
}

TEST(Process, ReportsDeathBySignal) {
  auto r = run_process(shell("kill -9 $$"));
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(r->status.code, std::nullopt);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_EQ(r->status.to_string(), "signal: 9 (SIGKILL)");
}

TEST(Process, PassesArgumentsWithoutAShell) {
  auto r = run_process(ProcessSpec{.program = "printf", .args = {"%s|", "a b", "$HOME", "*"}});
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->stdout_data, "a b|$HOME|*|");
}

TEST(Process, StdinIsTheNullDevice) {
  // `cat` would hang on an inherited terminal or pipe.
  auto r = run_process(shell("cat; readlink /proc/self/fd/0"));
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(r->stdout_data, "/dev/null\n");
}

TEST(Process, LeaksNoDescriptorsIntoTheChildOrTheParent) {
  // The first run starts the process-wide reaper, which keeps a descriptor
  // of its own for the life of the process; count after it.
  ASSERT_TRUE(run_process(ProcessSpec{.program = "true"}));
  const std::size_t before = open_fd_count();
  // A shell keeps descriptors of its own, so list them from `ls`, whose only
  // extra one (3) is the directory it is reading.
  auto r = run_process(ProcessSpec{.program = "ls", .args = {"/proc/self/fd"}});
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(r->stdout_data, "0\n1\n2\n3\n");
  EXPECT_EQ(open_fd_count(), before);
}

TEST(Process, RunsInTheGivenDirectoryAndResolvesRelativeProgramsThere) {
  const fakes::TempDir dir("nuvex-process");
  fakes::write_script(dir.path() / "bin" / "tool", "pwd");
  auto r = run_process(ProcessSpec{.program = "./bin/tool", .cwd = dir.path()});
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(r->stdout_data, fs::canonical(dir.path()).string() + "\n");
}

TEST(Process, RunsInAnOpenedDirectoryEvenAfterItsPathNamesAnother) {
  const fakes::TempDir dir("nuvex-process");
  const fs::path first = fs::canonical(dir.path()) / "first";
  fs::create_directories(first / "sub");
  fakes::write_file(first / "sub" / "marker", "opened\n");
  Fd opened(::open(first.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(opened.valid());
  fs::rename(first, dir.path() / "moved");
  fs::create_directories(first / "sub");
  fakes::write_file(first / "sub" / "marker", "planted\n");

  ProcessSpec spec = shell("cat marker");
  spec.cwd_fd = opened.get();
  // A relative `cwd` goes on from the opened directory.
  spec.cwd = "sub";
  auto r = run_process(spec);
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(r->stdout_data, "opened\n");

  spec.cwd_fd = 1000;
  auto closed = run_process(spec);
  ASSERT_FALSE(closed);
  EXPECT_EQ(failure_of(closed.error()), ProcessFailure::Spawn);
}

TEST(Process, CapsOutputButLetsTheChildFinish) {
  // Far more than a pipe buffer: a child blocked on a full pipe would never exit.
  ProcessSpec spec = shell("head -c 1000000 /dev/zero; echo done >&2");
  spec.output_limit = 1000;
  auto r = run_process(spec);
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(r->stdout_data.size(), 1000u);
  EXPECT_TRUE(r->stdout_truncated);
  EXPECT_EQ(r->stderr_data, "done\n");
  EXPECT_FALSE(r->stderr_truncated);
  EXPECT_TRUE(r->status.success());
}

TEST(Process, TailModeKeepsTheLastBytes) {
  // 20000 bytes arrive in several reads; only the last 8192 may stay.
  ProcessSpec spec = shell("head -c 19997 /dev/zero | tr '\\0' x >&2; printf END >&2");
  spec.stderr_mode = OutputMode::Tail;
  spec.output_limit = 8192;
  auto r = run_process(spec);
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(r->stderr_data, std::string(8189, 'x') + "END");
  EXPECT_TRUE(r->stderr_truncated);

  spec = shell("printf short >&2");
  spec.stderr_mode = OutputMode::Tail;
  spec.output_limit = 8192;
  r = run_process(spec);
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(r->stderr_data, "short");
  EXPECT_FALSE(r->stderr_truncated);
}

TEST(Process, DiscardedOutputGoesToTheNullDevice) {
  ProcessSpec spec = shell("out=$(readlink /proc/$$/fd/1); echo \"$out\" >&2; echo dropped");
  spec.stdout_mode = OutputMode::Discard;
  auto r = run_process(spec);
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(r->stderr_data, "/dev/null\n");
  EXPECT_EQ(r->stdout_data, "");
  expect_no_children();
}

TEST(Process, EditsTheChildsEnvironment) {
  ::setenv("NUVEX_PROCESS_TEST_DROP", "kept?", 1);
  ::setenv("NUVEX_PROCESS_TEST_RESET", "old", 1);
  ProcessSpec spec = shell(
      R"(printf '%s|%s|%s' "${NUVEX_PROCESS_TEST_DROP-unset}" "$NUVEX_PROCESS_TEST_RESET" "$NUVEX_PROCESS_TEST_NEW")");
  spec.env_remove = {"NUVEX_PROCESS_TEST_DROP", "NUVEX_PROCESS_TEST_RESET"};
  spec.env_set = {{"NUVEX_PROCESS_TEST_RESET", "new"}, {"NUVEX_PROCESS_TEST_NEW", "1"}};
  auto r = run_process(spec);
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(r->stdout_data, "unset|new|1");
}

TEST(Process, MissingProgramOrDirectoryFailsToSpawn) {
  auto missing = run_process(ProcessSpec{.program = "nuvex-no-such-program-x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(failure_of(missing.error()), ProcessFailure::Spawn);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  auto bad_dir = run_process(ProcessSpec{.program = "/bin/true", .cwd = "/nonexistent-nuvex-dir"});
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(failure_of(bad_dir.error()), ProcessFailure::Spawn);
  expect_no_children();
}

TEST(Process, TimeOutKillsTheWholeProcessGroup) {
  const fakes::TempDir dir("nuvex-process");
  const fs::path pid_file = dir.path() / "grandchild";
  // The grandchild keeps stdout open, so only killing the group ends the run.
  ProcessSpec spec = shell("sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
  spec.timeout = 300ms;
  auto r = run_process(spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(failure_of(r.error()), ProcessFailure::TimedOut);
  expect_no_children();

  std::ifstream f(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(f >> grandchild);
  EXPECT_TRUE(fakes::eventually([&] { return fakes::process_ended(grandchild); }));
}

TEST(Process, CancellationKillsTheChild) {
  CancellationToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  auto r = run_process(shell("sleep 30"), token);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(failure_of(r.error()), ProcessFailure::Cancelled);
  expect_no_children();
}

TEST(Process, AlreadyCancelledTokenStartsNothing) {
  const fakes::TempDir dir("nuvex-process");
  CancellationToken token;
  token.cancel();
  auto r = run_process(shell("touch '" + (dir.path() / "ran").string() + "'"), token);
  ASSERT_FALSE(r);
  EXPECT_EQ(failure_of(r.error()), ProcessFailure::Cancelled);
  EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

}  // namespace
}  // namespace nuvex::base
