// A PreToolUse chain of one `exit 0` hook fed a 4 KiB payload, beside a bare
// posix_spawn of `sh -c 'cat >/dev/null'` fed the same bytes: what the hook
// machinery (matching, payload, process group, output capture, verdict) adds
// to starting the shell.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/hooks/hook_manager.hpp"

namespace {

namespace hooks = nuvex::hooks;

const std::string& payload_text() {
  static const std::string text = [] {
    std::string pad(4096 - 64, 'x');
    return nuvex::base::to_compact(nuvex::base::Json{{"event", "PreToolUse"}, {"session_id", "s"}, {"pad", pad}});
  }();
  return text;
}

hooks::HookManager one_hook() {
  // Settings and secrets of a throw-away root, not the user's.
  static const bool rooted = [] {
    std::string root = (std::filesystem::temp_directory_path() / "nuvex-hooks-bench-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) std::abort();
    ::setenv("NUVEX_PATH_ROOT", root.c_str(), 1);
    ::setenv("NUVEX_DISABLE_KEYRING", "1", 1);
    return true;
  }();
  (void)rooted;
  hooks::RulesByEvent rules{};
  rules[static_cast<std::size_t>(hooks::HookEvent::PreToolUse)].push_back(
      hooks::LoadedRule{"bench", "/tmp", {hooks::LoadedAction{"cat >/dev/null; exit 0"}}, nullptr});
  return hooks::HookManager(std::move(rules), false);
}

void BM_HookChain(benchmark::State& state) {
  const auto manager = one_hook();
  auto context = hooks::HookContext(hooks::HookEvent::PreToolUse, "s")
                     .with_tool("shell", nuvex::base::Json{{"pad", std::string(4000, 'x')}});
  for (auto _ : state) {
    auto outcome = manager.emit_blocking_with_outcome(context);
    if (outcome.blocked || outcome.hook_failed) state.SkipWithError("the hook did not allow");
    benchmark::DoNotOptimize(outcome);
  }
}

void BM_BareSpawn(benchmark::State& state) {
  const std::string& payload = payload_text();
  for (auto _ : state) {
    int in[2];
    if (::pipe(in) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    char sh[] = "sh", c[] = "-c", script[] = "cat >/dev/null";
    char* argv[] = {sh, c, script, nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sh", &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (::write(in[1], payload.data(), payload.size()) < 0) std::abort();
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}

BENCHMARK(BM_HookChain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSpawn)->Unit(benchmark::kMicrosecond);

}  // namespace
