#pragma once

// A `nuvex gateway ...` that keeps running: its standard output and error
// are collected on threads of their own while the test talks to it.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/child.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::gateway_command {

class GatewayChild {
 public:
  GatewayChild(const std::filesystem::path& root, std::vector<std::string> args, const testing::EnvList& env)
      : child_(base::Child::spawn(testing::nuvex_child_spec(root, std::move(args), env)).value()) {
    stdin_ = child_.take_stdin();
    out_thread_ = std::thread([this, fd = child_.take_stdout()] { drain(fd.get(), out_); });
    err_thread_ = std::thread([this, fd = child_.take_stderr()] { drain(fd.get(), err_); });
  }
  ~GatewayChild() {
    if (!status_) child_.terminate_group(std::chrono::seconds(1));
    out_thread_.join();
    err_thread_.join();
  }
  GatewayChild(const GatewayChild&) = delete;
  GatewayChild& operator=(const GatewayChild&) = delete;

  pid_t pid() const { return child_.pid(); }

  void write(const std::string& text) {
    ASSERT_EQ(base::write_all(stdin_.get(), text), 0);
  }
  void close_stdin() { stdin_.reset(); }

  // Waits until standard output holds `text`.
  bool wait_out(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos; });
  }
  std::string out() {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() {
    std::lock_guard lock(mutex_);
    return err_;
  }

  // The exit status once the program has ended by itself within `timeout`.
  std::optional<base::ExitStatus> wait_exit(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto waited = child_.wait({}, base::deadline_after(timeout));
    if (!waited) return std::nullopt;
    status_ = *waited;
    return status_;
  }

 private:
  void drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) break;
      into.append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
    changed_.notify_all();
  }

  base::Child child_;
  base::Fd stdin_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  std::optional<base::ExitStatus> status_;
  std::thread out_thread_;
  std::thread err_thread_;
};

// Every file under `dir`, read whole.
inline std::string all_files_under(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out += fakes::read_file(it->path());
  return out;
}

}  // namespace nuvex::cli::gateway_command
