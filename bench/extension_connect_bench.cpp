// An extension from start to its first tool catalog: `add_extension` of the
// MCP reference server ("server-everything" under node, on stdio), a lease
// and its catalog, then manager and lease dropped; against a bare pipe
// client that starts the same command, writes `initialize`,
// `notifications/initialized` and `tools/list` and reads until the
// `tools/list` answer. Runs alternate; each starts once the previous run's
// children are gone. Prints the medians in ms side by side.
//
//   extension_connect_bench [--runs 10]

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/child.hpp"
#include "base/json.hpp"
#include "core/agents/extension_manager/manager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nuvex;
using Clock = std::chrono::steady_clock;

const fs::path kServer = fs::path(NUVEX_NPM_DIR) / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> xs) {
  std::ranges::sort(xs);
  const std::size_t n = xs.size();
  return n % 2 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "extension_connect_bench: %s\n", why.c_str());
  std::exit(1);
}

// Dropped children are ended by a reaper thread a little later; a run that
// overlapped them would share the machine with a node still shutting down.
void wait_for_children_to_end() {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool any = false;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
      std::ifstream children(task.path() / "children");
      std::string pid;
      if (children >> pid) any = true;
    }
    if (!any) return;
    if (Clock::now() > deadline) die("a server did not end within 10 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct OursTimes {
  double catalog_ms;
  double dropped_ms;
};

OursTimes ours(const fs::path& dir) {
  const auto start = Clock::now();
  Clock::time_point catalog_done;
  {
    auto manager = agents::extension_manager::ExtensionManager::create({});
    config::ExtensionConfig config =
        config::ExtensionConfig::Stdio{.name = "everything", .cmd = "node", .args = {kServer.string(), "stdio"}};
    if (auto added = manager->add_extension(config, dir); !added) die("add_extension: " + added.error().display());
    auto lease = manager->lease_for_working_dir("bench", dir);
    if (lease.tool_catalog()->entries().empty()) die("the server listed no tools");
    catalog_done = Clock::now();
  }
  return {millis(catalog_done - start), millis(Clock::now() - start)};
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("writing to the server failed");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

double bare(const fs::path& dir) {
  const auto start = Clock::now();
  {
    base::ChildSpec spec;
    spec.program = "node";
    spec.args = {kServer.string(), "stdio"};
    spec.cwd = dir;
    auto child = base::Child::spawn(spec);
    if (!child) die("spawn: " + child.error().message());
    base::Fd in = child->take_stdin();
    base::Fd out = child->take_stdout();
    // Held unread: a closed pipe would fail the server's start-up message.
    base::Fd err = child->take_stderr();

    write_all(in.get(), R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                        R"("capabilities":{},"clientInfo":{"name":"bare","version":"0"}}})"
                        "\n"
                        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                        "\n"
                        R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})"
                        "\n");
    std::string buffer;
    char chunk[65536];
    for (bool listed = false; !listed;) {
      const ssize_t n = ::read(out.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("the server closed its output before answering tools/list");
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t eol; !listed && (eol = buffer.find('\n')) != std::string::npos; buffer.erase(0, eol + 1)) {
        auto line = base::Json::parse(std::string_view(buffer).substr(0, eol), nullptr, false);
        // The server's own requests have ids of their own and carry a method.
        listed = line.is_object() && !line.contains("method") && line.contains("id") && line["id"] == 2;
        if (listed && !line["result"]["tools"].is_array()) die("tools/list failed: " + line.dump());
      }
    }
  }
  return millis(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::stoi(argv[i + 1]));
    else die(fmt::format("unknown flag {}", argv[i]));
  }
  if (!fs::exists(kServer)) {
    std::printf("extension_connect_bench: skipped, %s is missing (install the pinned npm packages)\n", kServer.c_str());
    return 0;
  }

  // Settings, secrets and logs in a folder of our own, before anything reads them.
  std::string root = (fs::temp_directory_path() / "nuvex-connect-bench-XXXXXX").string();
  if (!mkdtemp(root.data())) die("mkdtemp failed");
  const fs::path dir = fs::path(root) / "work";
  fs::create_directories(dir);
  ::setenv("NUVEX_PATH_ROOT", root.c_str(), 1);
  ::setenv("NUVEX_DISABLE_KEYRING", "1", 1);
  ::setenv("NUVEX_GLOBAL_CONFIG_PATH", (fs::path(root) / "etc" / "config.yaml").c_str(), 1);
  ::unsetenv("NUVEX_ADDITIONAL_CONFIG_FILES");
  // The per-start "working directory" line would bury the table.
  spdlog::set_level(spdlog::level::warn);

  // One of each first, so that neither pays for a cold disk cache.
  (void)ours(dir);
  wait_for_children_to_end();
  (void)bare(dir);
  wait_for_children_to_end();

  std::vector<double> to_catalog, to_drop, bare_times;
  for (int i = 0; i < runs; ++i) {
    const auto t = ours(dir);
    to_catalog.push_back(t.catalog_ms);
    to_drop.push_back(t.dropped_ms);
    wait_for_children_to_end();
    bare_times.push_back(bare(dir));
    wait_for_children_to_end();
  }
  fs::remove_all(root);

  const double b = median(bare_times);
  std::printf("server-everything on stdio, median of %d runs\n", runs);
  std::printf("%-34s %10s %10s %8s\n", "", "ours ms", "bare ms", "ratio");
  std::printf("%-34s %10.1f %10.1f %7.2fx\n", "start to first catalog", median(to_catalog), b, median(to_catalog) / b);
  std::printf("%-34s %10.1f %10.1f %7.2fx\n", "  with manager and lease dropped", median(to_drop), b,
              median(to_drop) / b);
}
