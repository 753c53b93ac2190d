// The developer and code-analysis extensions beside the bare work they wrap,
// each pair in one run:
//  - the shell tool streaming a large output vs the same command sent to
//    /dev/null (wall time and peak memory growth);
//  - `edit` of one line in a large file vs a bare read and atomic write-back;
//  - `analyze` of generated sources in ten languages vs a bare parse of them.

#include <benchmark/benchmark.h>

// ---- shell ----
// `seq 1 2000000` (about 15 MB) through the shell tool with a notification
// emitter that a front end drains, beside the same command sent to /dev/null
// through the same tool. Counters: the run's peak RSS growth in MiB.

#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/channel.hpp"
#include "core/agents/platform_extensions/developer/shell.hpp"

namespace shell_bench {

namespace dev = nuvex::agents::platform_extensions::developer;

// Settings and secrets of a throw-away root, not the user's.
std::shared_ptr<dev::ShellTool> shell_tool() {
  static const std::shared_ptr<dev::ShellTool> tool = [] {
    std::string root = (std::filesystem::temp_directory_path() / "nuvex-shell-bench-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) std::abort();
    ::setenv("NUVEX_PATH_ROOT", root.c_str(), 1);
    ::setenv("NUVEX_DISABLE_KEYRING", "1", 1);
    auto created = dev::ShellTool::create(false);
    if (!created) std::abort();
    return *created;
  }();
  return tool;
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

void run_seq(benchmark::State& state, const std::string& command, bool emitter) {
  auto tool = shell_tool();
  long growth_kib = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = peak_rss_kib();
    std::optional<nuvex::agents::ToolCallNotificationEmitter> sender;
    std::thread front_end;
    if (emitter) {
      auto channel = nuvex::base::channel<nuvex::mcp::ServerNotification>(nuvex::agents::kToolCallNotificationCapacity);
      sender = std::move(channel.sender);
      front_end = std::thread([rx = std::move(channel.receiver)]() mutable {
        while (rx.recv()) {
        }
      });
    }
    auto result = tool->shell_with_cwd_and_emitter({command, 60}, {}, std::nullopt, "bench", std::move(sender));
    if (result.is_error.value_or(true)) std::abort();
    if (front_end.joinable()) front_end.join();
    growth_kib = std::max(growth_kib, peak_rss_kib() - before);
  }
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}

void BM_ShellSeqStreamed(benchmark::State& state) { run_seq(state, "seq 1 2000000", true); }
BENCHMARK(BM_ShellSeqStreamed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShellSeqToDevNull(benchmark::State& state) { run_seq(state, "seq 1 2000000 > /dev/null", false); }
BENCHMARK(BM_ShellSeqToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace shell_bench

// ---- edit ----

// ---- analyze ----
