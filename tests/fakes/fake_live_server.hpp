#pragma once
// The realtime voice API fake (tests/fakes/fake_live_server.mjs) as a child
// process on a loopback port, with its script and its record of what it got.
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/child.hpp"
#include "fakes/everything_server.hpp"
#include "fakes/free_port.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_pki.hpp"

namespace nuvex::fakes {

class FakeLiveServer {
 public:
  // `pki`: serve over TLS with its server certificate.
  explicit FakeLiveServer(const nlohmann::json& script = nlohmann::json::object(), const TestPki* pki = nullptr)
      : port_(free_port()), tls_(pki != nullptr) {
    write_file(dir_ / "script.json", script.dump());
    write_file(dir_ / "log.jsonl", "");
    const auto server = std::filesystem::path(NUVEX_FIXTURES_DIR).parent_path() / "fakes" / "fake_live_server.mjs";
    base::ChildSpec spec{.program = "node",
                         .args = {server.native()},
                         .env_set = {{"PORT", std::to_string(port_)},
                                     {"NUVEX_NPM_DIR", NUVEX_NPM_DIR},
                                     {"FAKE_LIVE_SCRIPT", (dir_ / "script.json").native()},
                                     {"FAKE_LIVE_LOG", (dir_ / "log.jsonl").native()}},
                         .stdin_io = base::ChildStdio::Null,
                         .stdout_io = base::ChildStdio::Null,
                         .stderr_io = base::ChildStdio::Inherit};
    if (pki) {
      spec.env_set.emplace_back("FAKE_LIVE_TLS_CERT", pki->file("server.pem").native());
      spec.env_set.emplace_back("FAKE_LIVE_TLS_KEY", pki->file("server.key").native());
    }
    auto started = base::Child::spawn(spec);
    if (!started) throw std::runtime_error(started.error().message());
    child_.emplace(std::move(*started));
    using namespace std::chrono_literals;
    for (int i = 0; i < 300 && !accepts(port_); ++i) std::this_thread::sleep_for(50ms);
  }
  ~FakeLiveServer() {
    if (child_) child_->terminate_group();
  }
  FakeLiveServer(const FakeLiveServer&) = delete;
  FakeLiveServer& operator=(const FakeLiveServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https), the value for the API host setting.
  std::string host() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  std::string ws_url(const std::string& path) const {
    return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The record, one JSON line per request, upgrade and received frame.
  std::filesystem::path log_path() const { return dir_ / "log.jsonl"; }
  // Every line recorded so far, in order.
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(dir_ / "log.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<nlohmann::json> log_of(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    for (auto& entry : log())
      if (entry["kind"] == kind) out.push_back(entry);
    return out;
  }
  // The frames received whose event has this type.
  std::vector<nlohmann::json> events_of(const std::string& type) const {
    std::vector<nlohmann::json> out;
    for (auto& frame : log_of("frame"))
      if (frame["event"].is_object() && frame["event"]["type"] == type) out.push_back(frame["event"]);
    return out;
  }
  // Polls the record until `done` holds for it, for at most 10 s.
  template <class F>
  bool wait_for(F done) const {
    using namespace std::chrono_literals;
    for (int i = 0; i < 400; ++i) {
      if (done(*this)) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

 private:
  TempDir temp_{"nuvex-live-fake"};
  std::filesystem::path dir_ = temp_.path();
  int port_;
  bool tls_;
  std::optional<base::Child> child_;
};

}  // namespace nuvex::fakes
