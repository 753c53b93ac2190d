#pragma once

// Where scripts/install-deps.sh puts the reference MCP server (run it with
// `node <path> stdio`), and the server in its streamable-HTTP mode on a
// loopback port; NUVEX_NPM_DIR comes from the test target's build.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/child.hpp"
#include "fakes/free_port.hpp"

namespace nuvex::fakes {

inline const std::filesystem::path kEverythingServer =
    std::filesystem::path(NUVEX_NPM_DIR) / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// Keeps node's servers on the loopback address and logs the requests they
// answer (NODE_LOOPBACK_REQUEST_LOG).
inline const std::filesystem::path kLoopbackPreload =
    std::filesystem::path(NUVEX_FIXTURES_DIR).parent_path() / "fakes" / "node_loopback.mjs";

inline bool accepts(int port) {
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
// request it answered written to `log`; started once it accepts (or after
// 30 s of trying).
struct EverythingOverHttp {
  explicit EverythingOverHttp(const std::filesystem::path& log) : port(free_port()) {
    base::ChildSpec spec{.program = "node",
                         .args = {"--import", kLoopbackPreload.native(), kEverythingServer.native(), "streamableHttp"},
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

}  // namespace nuvex::fakes
