#pragma once

// Runs tests/fakes/fake_mcp_server in its HTTP mode: its script served over
// streamable HTTP on a loopback port or on a Unix socket. The server lives as
// long as this object; what it received is in the script's record.

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/child.hpp"
#include "base/json.hpp"
#include "fakes/fake_mcp_script.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::fakes {

class FakeMcpHttpServer {
 public:
  // On a loopback port chosen by the system, or on `socket` when given.
  explicit FakeMcpHttpServer(const FakeMcpScript& script, std::optional<std::filesystem::path> socket = {}) {
    // Its standard error goes to a file beside the script, so that a script
    // error or a sanitizer's report can be read.
    stderr_path_ = script.dir() / "stderr.txt";
    base::ChildSpec spec{.program = "/bin/sh",
                         .args = {"-c", R"(exec "$0" 2>>"$1")", NUVEX_FAKE_MCP_SERVER, stderr_path_.string()},
                         .stderr_io = base::ChildStdio::Null};
    for (const auto& [name, value] : script.env()) spec.env_set.emplace_back(name, value);
    spec.env_set.emplace_back("FAKE_MCP_HTTP", socket ? "unix:" + socket->string() : "0");
    spec.drop_grace = std::chrono::milliseconds(200);
    auto child = base::Child::spawn(spec);
    if (!child) throw std::runtime_error(child.error().message());
    child_.emplace(std::move(*child));
    lifeline_ = child_->take_stdin();
    const auto line = first_line(child_->take_stdout());
    if (!line) throw std::runtime_error("the fake MCP server did not start: " + read_file(stderr_path_));
    const base::Json listening = base::Json::parse(*line);
    url_ = listening.at("url").get<std::string>();
    if (listening.contains("port")) port_ = listening["port"].get<std::uint16_t>();
  }

  // "http://127.0.0.1:<port>/mcp", or "http://localhost/mcp" over a socket.
  const std::string& url() const { return url_; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  // What the server wrote to its standard error so far.
  std::string stderr_text() const { return read_file(stderr_path_); }

  // Every HTTP request received, in order: {"method", "target", "headers"
  // (lower-cased names), and "message" for a JSON body}.
  static std::vector<base::Json> requests(const FakeMcpScript& script) {
    std::vector<base::Json> out;
    for (auto& r : script.records()) {
      if (!r.contains("http")) continue;
      base::Json request = r["http"];
      if (r.contains("message")) request["message"] = r["message"];
      out.push_back(std::move(request));
    }
    return out;
  }

 private:
  // None when the server ended, or said nothing for 10 s.
  static std::optional<std::string> first_line(base::Fd out) {
    std::string line;
    char c;
    for (;;) {
      pollfd p{.fd = out.get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 10000) <= 0 || ::read(out.get(), &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  std::filesystem::path stderr_path_;
  std::optional<base::Child> child_;
  base::Fd lifeline_;  // closing it ends the server
  std::string url_;
  std::uint16_t port_ = 0;
};

}  // namespace nuvex::fakes
