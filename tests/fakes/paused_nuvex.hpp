#pragma once

// A `nuvex` child that the pause shim (fakes/pause_shim.c) stops at a chosen
// write or rename, so that a test can kill it there for real, and the
// newline-delimited JSON-RPC it is spoken to with over its standard input
// and output. The shim's path comes as NUVEX_PAUSE_SHIM.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/child.hpp"
#include "base/json.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/process_probe.hpp"

namespace nuvex::fakes {

// The environment that loads the shim, which marks `mark` when it stops the
// program; `stop` holds the shim's own settings (PAUSE_SHIM_WRITE_OVER or
// PAUSE_SHIM_RENAME_OF).
inline cli::testing::EnvList pause_shim_env(const std::filesystem::path& mark, cli::testing::EnvList stop) {
  // The sanitizer's runtime would refuse to come after the shim.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = asan != nullptr ? asan : "";
  options += (options.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  stop.insert(stop.begin(),
              {{"LD_PRELOAD", NUVEX_PAUSE_SHIM}, {"PAUSE_SHIM_MARK", mark.native()}, {"ASAN_OPTIONS", options}});
  return stop;
}

// `nuvex args...` spoken to line by line, killed with SIGKILL when the test
// says or when this goes.
class LineChild {
 public:
  LineChild(const std::filesystem::path& root, std::vector<std::string> args, const cli::testing::EnvList& env) {
    auto spec = cli::testing::nuvex_child_spec(root, std::move(args), env);
    spec.stderr_io = base::ChildStdio::Null;
    auto child = base::Child::spawn(spec);
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return;
    }
    child_.emplace(std::move(*child));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
  }
  ~LineChild() { kill(); }

  void send(const base::Json& message) {
    const std::string line = message.dump() + "\n";
    EXPECT_EQ(base::write_all(in_.get(), line), 0);
  }

  // The answer to request `id`, skipping everything else; null when none
  // comes within the bound.
  base::Json answer(int id, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        auto message = base::parse_json(std::string_view(buffer_).substr(0, nl));
        buffer_.erase(0, nl + 1);
        if (message && message->is_object() && message->value("id", base::Json()) == id) return std::move(*message);
      }
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      const auto n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) break;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    return nullptr;
  }

  pid_t pid() const { return child_ ? child_->pid() : -1; }

  void kill() {
    if (!child_ || killed_) return;
    killed_ = true;
    ::kill(child_->pid(), SIGKILL);
    (void)child_->wait();
  }

 private:
  std::optional<base::Child> child_;
  base::Fd in_, out_;
  std::string buffer_;
  bool killed_ = false;
};

// Whether the shim stopped the program (its mark is there) within a
// generous bound.
inline bool stopped_by_shim(const std::filesystem::path& mark) {
  return eventually([&] { return std::filesystem::exists(mark); }, std::chrono::seconds(60));
}

// Whether process `pid` has a file below `dir` open (one without a name
// there included: an unnamed temporary file, or one removed since).
inline bool holds_file_in(pid_t pid, const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).native();
    if (!link_ec && target.starts_with(dir.native() + "/")) return true;
  }
  return false;
}

}  // namespace nuvex::fakes
