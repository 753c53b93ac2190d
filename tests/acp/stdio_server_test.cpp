#include "acp/stdio_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/json.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::acp {
namespace {

using base::Json;

int flags_of(int fd) { return ::fcntl(fd, F_GETFL); }

// What the child wrote, as lines: until its output ends, or until nothing
// more comes within `patience_ms`.
std::vector<std::string> lines_until_end(int fd, int patience_ms = 30000) {
  std::vector<std::string> lines;
  std::string current;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, patience_ms) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        lines.push_back(std::move(current));
        current.clear();
      } else {
        current += buffer[i];
      }
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

// The first line, without consuming more than it.
std::string read_line(int fd) {
  std::string line;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0 || ::read(fd, &c, 1) != 1) return line;
    if (c == '\n') return line;
    line += c;
  }
}

class NuvexAcpProcess : public fakes::SettingsRootTest {
 protected:
  NuvexAcpProcess() : SettingsRootTest({"NUVEX_PROVIDER", "NUVEX_MODEL", "NUVEX_LOG"}) {}
};

TEST_F(NuvexAcpProcess, AnswersInitializeOnStdoutAndEndsCleanlyWhenStdinCloses) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  base::Fd child_in(in[0]), to_child(in[1]), from_child(out[0]), child_out(out[1]);
  const int in_before = flags_of(child_in.get());
  const int out_before = flags_of(child_out.get());

  const pid_t pid = cli::testing::spawn_nuvex_on(child_in.get(), child_out.get(), -1, root(), {"acp"});
  ASSERT_GT(pid, 0);

  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":7,"clientCapabilities":{}}})"
      "\n";
  ASSERT_EQ(base::write_all(to_child.get(), request), 0);
  auto answer = base::parse_json(read_line(from_child.get()));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["id"], 1);
  EXPECT_EQ((*answer)["result"]["protocolVersion"], 1);
  EXPECT_EQ((*answer)["result"]["agentInfo"]["name"], "nuvex");
  EXPECT_EQ((*answer)["result"]["agentInfo"]["version"], NUVEX_VERSION);

  to_child.reset();
  const auto closed_at = std::chrono::steady_clock::now();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  EXPECT_LE(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(5));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Nothing but protocol lines reached standard output. This process still
  // holds the pipe's write end (to look at its flags), so what is left is
  // read without waiting for its end.
  for (const auto& line : lines_until_end(from_child.get(), 0)) {
    auto message = base::parse_json(line);
    ASSERT_TRUE(message.has_value()) << line;
    EXPECT_EQ((*message)["jsonrpc"], "2.0") << line;
  }
  // The descriptions the child shared with this process are as they were.
  EXPECT_EQ(flags_of(child_in.get()), in_before);
  EXPECT_EQ(flags_of(child_out.get()), out_before);
}

// Each line is answered before the next is written, so the answers come in
// the order of the lines.
TEST_F(NuvexAcpProcess, LinesThatDoNotReadAreAnsweredAndTheConnectionGoesOn) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  base::Fd child_in(in[0]), to_child(in[1]), from_child(out[0]), child_out(out[1]);
  const pid_t pid = cli::testing::spawn_nuvex_on(child_in.get(), child_out.get(), -1, root(), {"acp"});
  ASSERT_GT(pid, 0);
  child_in.reset();
  child_out.reset();
  const std::pair<std::string, std::string> exchanges[] = {
      {R"({"jsonrpc":"2.0","id":10,"method":"_nuvex/unstable/session/info","params":{"sessionId":"a","sessionId":"b"}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"Invalid params","data":"duplicate field `sessionId`"}})"},
      {R"({"jsonrpc":"2.0","id":11,)",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"jsonrpc":"2.0","id":12,"method":"authenticate","params":{"methodId":"x"}})",
       R"({"jsonrpc":"2.0","id":12,"result":{}})"},
  };
  for (const auto& [line, answer] : exchanges) {
    ASSERT_EQ(base::write_all(to_child.get(), line + "\n"), 0);
    auto got = base::parse_json(read_line(from_child.get()));
    ASSERT_TRUE(got.has_value()) << line;
    EXPECT_EQ(*got, base::parse_json(answer).value()) << line;
  }
  to_child.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(NuvexAcpProcess, EnablingTheSchedulerStartsTheServer) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  base::Fd child_in(in[0]), to_child(in[1]), from_child(out[0]), child_out(out[1]);
  const pid_t pid = cli::testing::spawn_nuvex_on(child_in.get(), child_out.get(), -1, root(), {"acp", "--enable-scheduler"});
  ASSERT_GT(pid, 0);
  child_in.reset();
  child_out.reset();
  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":7,"clientCapabilities":{}}})"
      "\n";
  ASSERT_EQ(base::write_all(to_child.get(), request), 0);
  auto answer = base::parse_json(read_line(from_child.get()));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["id"], 1);
  to_child.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nuvex::acp
