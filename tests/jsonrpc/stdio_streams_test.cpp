#include "jsonrpc/stdio_streams.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/fd.hpp"
#include "base/json.hpp"

extern char** environ;

namespace nuvex::jsonrpc {
namespace {

// Generous: only a fault makes a test wait this long.
constexpr int kPatienceMs = 30000;

int flags_of(int fd) { return ::fcntl(fd, F_GETFL); }

// The child's standard input and output, with this process holding the
// same open file descriptions, as a parent shell or terminal does.
struct Wiring {
  base::Fd child_in;   // becomes the child's fd 0
  base::Fd child_out;  // becomes the child's fd 1
  base::Fd to_child;   // what the test writes
  base::Fd from_child;
};

Wiring pipes() {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  return Wiring{base::Fd(in[0]), base::Fd(out[1]), base::Fd(in[1]), base::Fd(out[0])};
}

// One terminal as both standard streams: a single open file description,
// as a shell's terminal is.
Wiring terminal() {
  base::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  EXPECT_TRUE(master.valid());
  EXPECT_EQ(::grantpt(master.get()), 0);
  EXPECT_EQ(::unlockpt(master.get()), 0);
  char name[128];
  EXPECT_EQ(::ptsname_r(master.get(), name, sizeof name), 0);
  base::Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  EXPECT_TRUE(slave.valid());
  termios mode{};
  ::tcgetattr(slave.get(), &mode);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(slave.get(), TCSANOW, &mode);
  base::Fd to_child(::fcntl(master.get(), F_DUPFD_CLOEXEC, 3));
  base::Fd same_slave(::fcntl(slave.get(), F_DUPFD_CLOEXEC, 3));  // the same description, not a new open
  return Wiring{std::move(slave), std::move(same_slave), std::move(to_child), std::move(master)};
}

pid_t spawn_child(const Wiring& w, const char* mode) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, w.child_in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, w.child_out.get(), STDOUT_FILENO);
  std::string path = NUVEX_STDIO_CHILD;
  char* argv[] = {path.data(), const_cast<char*>(mode), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void write_text(int fd, std::string_view text) { ASSERT_EQ(base::write_all(fd, text), 0); }

// The next line the child wrote, without its line end; empty when it wrote
// none in time.
std::string read_line(int fd) {
  std::string line;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPatienceMs) <= 0 || ::read(fd, &c, 1) != 1) return {};
    if (c == '\n') break;
    if (c != '\r') line += c;
  }
  return line;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return status;
}

struct Case {
  const char* name;
  bool on_terminal;
  const char* child_mode;
  bool terminate;  // SIGTERM instead of the end of input
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StdioFlags : public testing::TestWithParam<Case> {};

TEST_P(StdioFlags, AreAsBeforeAfterTheChildEnds) {
  const Case& c = GetParam();
  Wiring w = c.on_terminal ? terminal() : pipes();
  const int in_before = flags_of(w.child_in.get());
  const int out_before = flags_of(w.child_out.get());
  ASSERT_EQ(in_before & O_NONBLOCK, 0);
  const pid_t pid = spawn_child(w, c.child_mode);
  ASSERT_GT(pid, 0);

  write_text(w.to_child.get(), R"({"jsonrpc":"2.0","id":1,"method":"flags"})"
                               "\n");
  auto answer = base::parse_json(read_line(w.from_child.get()));
  ASSERT_TRUE(answer.has_value());
  // While it runs the shared descriptions are non-blocking.
  EXPECT_EQ((*answer)["result"]["nonblocking"], true);
  EXPECT_NE(flags_of(w.child_in.get()) & O_NONBLOCK, 0);

  if (c.terminate) {
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
  } else if (c.on_terminal) {
    write_text(w.to_child.get(), "\x04");  // end of input at the start of a line
  } else {
    w.to_child.reset();
  }
  const int status = wait_status(pid);
  if (c.terminate) {
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
  } else {
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(flags_of(w.child_in.get()), in_before);
  EXPECT_EQ(flags_of(w.child_out.get()), out_before);
}

INSTANTIATE_TEST_SUITE_P(Exits, StdioFlags,
                         testing::Values(Case{"PipeEndOfInput", false, "", false},
                                         Case{"PipeExitWhileHeld", false, "exit-holding", false},
                                         Case{"PipeSigterm", false, "", true},
                                         Case{"TerminalEndOfInput", true, "", false},
                                         Case{"TerminalSigterm", true, "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StdioStreams, OnePairAtATimeAndTheFlagsComeBackWhenBothAreGone) {
  Wiring w = pipes();
  const int before = flags_of(w.child_in.get());
  auto streams = stdio_streams(w.child_in.get(), w.child_out.get());
  ASSERT_TRUE(streams.has_value()) << streams.error().full_message();
  EXPECT_FALSE(stdio_streams(w.child_in.get(), w.child_out.get()).has_value());
  EXPECT_NE(flags_of(w.child_in.get()) & O_NONBLOCK, 0);

  // The descriptors given stay open after the streams; each stream works
  // on its own duplicate.
  write_text(w.to_child.get(), "hi");
  char buf[8];
  EXPECT_EQ(streams->reader->read(buf).value(), 2u);
  ASSERT_TRUE(streams->writer->write_all("back").has_value());
  streams->reader.reset();
  // The writer still runs on a non-blocking descriptor.
  EXPECT_NE(flags_of(w.child_out.get()) & O_NONBLOCK, 0);
  streams->writer.reset();
  EXPECT_EQ(flags_of(w.child_in.get()), before);
  EXPECT_EQ(flags_of(w.child_out.get()) & O_NONBLOCK, 0);
  EXPECT_GE(::fcntl(w.child_in.get(), F_GETFD), 0);
  EXPECT_TRUE(stdio_streams(w.child_in.get(), w.child_out.get()).has_value());
}

// A pipe gets room once a large message uses it, in either direction; a
// pipe that has more keeps it.
TEST(StdioStreams, WidenAPipeForALargeMessageButNeverShrinkIt) {
  Wiring w = pipes();
  const int before = ::fcntl(w.child_in.get(), F_GETPIPE_SZ);
  const bool can_exceed = ::fcntl(w.child_out.get(), F_SETPIPE_SZ, 4 << 20) >= 0;
  const int out_before = ::fcntl(w.child_out.get(), F_GETPIPE_SZ);
  {
    auto streams = stdio_streams(w.child_in.get(), w.child_out.get());
    ASSERT_TRUE(streams.has_value()) << streams.error().full_message();
    write_text(w.to_child.get(), "small");
    std::string buf(before, '\0');
    EXPECT_EQ(streams->reader->read(buf).value(), 5u);
    EXPECT_EQ(::fcntl(w.child_in.get(), F_GETPIPE_SZ), before);
    write_text(w.to_child.get(), std::string(before, 'x'));
    EXPECT_EQ(streams->reader->read(buf).value(), static_cast<std::size_t>(before));
    EXPECT_EQ(::fcntl(w.child_in.get(), F_GETPIPE_SZ), std::max(before, 1 << 20));

    // Nobody reads the other end: the message fits only in a widened pipe.
    ASSERT_TRUE(streams->writer->write_all(std::string(100 * 1024, 'y')).has_value());
    EXPECT_EQ(::fcntl(w.child_out.get(), F_GETPIPE_SZ), can_exceed ? out_before : std::max(out_before, 1 << 20));
  }
  // A descriptor that is not a pipe is used as it is.
  base::Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  base::Fd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  auto streams = stdio_streams(null_in.get(), null_out.get());
  ASSERT_TRUE(streams.has_value());
  EXPECT_TRUE(streams->writer->write_all(std::string(100 * 1024, 'z')).has_value());
}

}  // namespace
}  // namespace nuvex::jsonrpc
