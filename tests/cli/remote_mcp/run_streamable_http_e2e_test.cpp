// `nuvex run` with a remote MCP server over streamable HTTP: the reference
// server run as a peer on loopback, the model a loopback fake that calls its
// tool.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "base/child.hpp"
#include "cli/session/e2e/loopback_model.hpp"
#include "fakes/everything_server.hpp"
#include "fakes/scripted_openai_server.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;
using base::Json;

const fs::path kLoopbackPreload = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "fakes" / "node_loopback.mjs";

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The reference server's streamable-HTTP mode on a loopback port, each
// request it answered written to `log`.
struct EverythingOverHttp {
  EverythingOverHttp(const fs::path& log) : port(free_port()) {
    base::ChildSpec spec{
        .program = "node",
        .args = {"--import", kLoopbackPreload.native(), fakes::kEverythingServer.native(), "streamableHttp"},
        .env_set = {{"PORT", std::to_string(port)}, {"NODE_LOOPBACK_REQUEST_LOG", log.native()}},
        .stdin_io = base::ChildStdio::Null,
        .stdout_io = base::ChildStdio::Null,
        .stderr_io = base::ChildStdio::Null};
    auto started = base::Child::spawn(spec);
    if (!started) throw std::runtime_error(started.error().message());
    child.emplace(std::move(*started));
    for (int i = 0; i < 300 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~EverythingOverHttp() {
    if (child) child->terminate_group();
  }
  std::string uri() const { return fmt::format("http://127.0.0.1:{}/mcp", port); }

  int port;
  std::optional<base::Child> child;
};

std::vector<Json> read_lines(const fs::path& path) {
  std::vector<Json> out;
  std::istringstream in(fakes::read_file(path));
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

class RunWithRemoteMcp : public LoopbackModel {};

TEST_F(RunWithRemoteMcp, TheModelCallsARemoteToolInOneSessionThatEndsBeforeTheRunDoes) {
  const fs::path log = root_.path() / "requests.jsonl";
  EverythingOverHttp server(log);
  ASSERT_TRUE(accepts(server.port)) << "the reference server did not start";
  fakes::write_file(root_.path() / "config" / "config.yaml", fmt::format("extensions:\n"
                                                                         "  exec:\n"
                                                                         "    enabled: true\n"
                                                                         "    type: streamable_http\n"
                                                                         "    name: exec\n"
                                                                         "    description: the reference server\n"
                                                                         "    uri: {}\n"
                                                                         "    timeout: 60\n",
                                                                         server.uri()));
  int chats = 0;
  answer_ = [&](const httplib::Request& req, httplib::Response& res) {
    // The first turn request that offers the remote tool calls it.
    if (req.body.find("exec__echo") == std::string::npos || chats++ > 0) return false;
    const Json arguments = {{"message", "over the wire"}};
    res.set_content(fakes::OpenAiReply::tool_call("call_1", "exec__echo", arguments.dump()).body, "text/event-stream");
    return true;
  };
  auto run = nuvex({"run", "-t", "echo something", "--output-format", "json"});
  answer_ = nullptr;
  // Read at once: what the server saw by the time the program had exited.
  const auto seen = read_lines(log);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Echo: over the wire"), std::string::npos) << run.out << run.err;

  ASSERT_FALSE(seen.empty());
  // The modern opening is refused (400, no session), then the classic one
  // hands out the one session every later request carries.
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["status"], 400);
  EXPECT_TRUE(seen[0]["session"].is_null());
  std::set<std::string> issued, carried;
  bool stream = false, deleted = false;
  for (const auto& s : seen) {
    if (s["issued"].is_string()) issued.insert(s["issued"].get<std::string>());
    if (s["session"].is_string()) carried.insert(s["session"].get<std::string>());
    if (s["method"] == "GET" && s["session"].is_string()) stream = true;
    if (s["method"] == "DELETE" && s["session"].is_string() && s["status"] == 200) deleted = true;
  }
  EXPECT_EQ(issued.size(), 1u) << fakes::read_file(log);
  EXPECT_EQ(carried, issued) << fakes::read_file(log);
  EXPECT_TRUE(stream) << "the server's event stream was opened\n" << fakes::read_file(log);
  EXPECT_TRUE(deleted) << "the session was ended before the program exited\n" << fakes::read_file(log);
}

}  // namespace
}  // namespace nuvex::cli
