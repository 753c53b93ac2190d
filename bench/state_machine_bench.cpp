// Per-turn time of one session growing to 1,000 turns, on each turn engine:
// the classic loop and the state machine, each with its own session and
// agent over the same scripted provider and the same toy MCP server. Every
// turn's model answer calls one tool, then answers with text (the turn of
// turn_loop_bench). Prints a table: the turn's own time and the median of
// the five up to it, at turns 10, 100 and 1,000, and the machine's median
// over the classic loop's. Then the disk commits of one turn on each engine:
// a tool turn (the last of the run) and a text turn (a session of its own).
//
//   state_machine_bench [--turns N]   (N >= 10, default 1000)

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_root.hpp"
#include "core/agents/agent.hpp"
#include "core/builtin_extension/builtin_extension.hpp"
#include "core/session/session_manager.hpp"
#include "core/turn/machine/register.hpp"
#include "core/turn/turn_handle.hpp"
#include "fakes/echo_builtin_server.hpp"
#include "fakes/scripted_provider.hpp"
#include "fakes/temp_dir.hpp"
#include "store/sqlite/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nuvex;
using conversation::Message;
using nuvex::bench::check;
using nuvex::bench::chunk;
using nuvex::bench::usage_item;
using provider_types::MessageStreamItem;
using Clock = std::chrono::steady_clock;

void use_temp_root(const fs::path& root) {
  bench::use_temp_root(root, {"NUVEX_CONTEXT_LIMIT", "NUVEX_MAX_TURNS"});
  // The machine is asked for per turn below; a session this long must not
  // hit the turn limit or a compaction.
  ::setenv("NUVEX_STATE_MACHINE", "1", 1);
  ::setenv("NUVEX_AUTO_COMPACT_THRESHOLD", "1.0", 1);
}

// Counts the transactions that write, from every connection, and those of
// them that do not wait for the disk (begun under `Connection::defer_sync`,
// whose level change this thread ran last).
class CommitCounter : public sqlite::StatementObserver {
 public:
  void statement_started(std::string_view sql) override {
    if (sql.starts_with("PRAGMA synchronous = ")) deferred_here() = sql == "PRAGMA synchronous = NORMAL";
  }
  void write_committing() override {
    commits_.fetch_add(1, std::memory_order_relaxed);
    if (deferred_here()) deferred_.fetch_add(1, std::memory_order_relaxed);
  }
  long commits() const { return commits_.load(std::memory_order_relaxed); }
  long deferred() const { return deferred_.load(std::memory_order_relaxed); }

 private:
  static bool& deferred_here() {
    thread_local bool deferred = false;
    return deferred;
  }
  std::atomic<long> commits_{0};
  std::atomic<long> deferred_{0};
};

// Commits as "all (not waiting for the disk)".
std::string commits_text(std::pair<long, long> counted) {
  return counted.second == 0 ? fmt::format("{}", counted.first)
                             : fmt::format("{} ({} not waiting)", counted.first, counted.second);
}

struct Engine {
  std::shared_ptr<agents::Agent> agent;
  std::string session_id;
  bool machine;
};

struct Bench {
  std::shared_ptr<session::SessionManager> sessions;
  std::shared_ptr<config::PermissionManager> permissions;
  std::shared_ptr<fakes::ScriptedProvider> provider = std::make_shared<fakes::ScriptedProvider>();
  fs::path work;
  int next_id = 0;

  explicit Bench(const fs::path& root) : work(root / "work") {
    fs::create_directories(work);
    auto stores = bench::open_stores(root);
    sessions = std::move(stores.sessions);
    permissions = std::move(stores.permissions);
    provider->record_calls = false;
  }

  std::string fresh_id(std::string_view prefix) { return fmt::format("{}_{}", prefix, next_id++); }

  Engine engine(bool machine) {
    auto s = sessions->create_session(work, "bench", session::SessionType::User, conversation::NuvexMode::Auto, {});
    check(s, "create session");
    check(sessions->update(s->id).provider_name("scripted").model_config(provider_types::ModelConfig("m")).apply({}),
          "store provider");
    agents::AgentConfig config;
    config.session_manager = sessions;
    config.permission_manager = permissions;
    config.disable_hooks = true;
    config.disable_session_naming = true;
    auto agent = agents::Agent::with_config(std::move(config));
    agent->provider_slot()->set(provider);
    check(agent->add_extension(config::ExtensionConfig::Builtin{.name = "toy"}, s->id), "add toy");
    return {std::move(agent), s->id, machine};
  }

  double turn(const Engine& engine, int n, bool with_tool = true) {
    mcp::CallToolRequestParams call;
    call.name = "toy__echo";
    call.arguments = base::Json{{"text", fmt::format("turn {}", n)}};
    provider->replies.clear();
    if (with_tool)
      provider->replies.emplace_back(std::vector<MessageStreamItem>{
          chunk(Message::assistant().with_tool_request(fresh_id("call"), call).with_id(fresh_id("msg_a"))),
          usage_item()});
    provider->replies.emplace_back(std::vector<MessageStreamItem>{
        chunk(Message::assistant().with_text(fmt::format("Done with turn {}.", n)).with_id(fresh_id("msg_b"))),
        usage_item()});
    const auto start = Clock::now();
    auto handle = turn::TurnHandle::start(
        *engine.agent, Message::user().with_text(fmt::format("Please echo turn {}.", n)),
        agents::types::SessionConfig{engine.session_id, std::nullopt, std::nullopt, std::nullopt}, {}, engine.machine);
    check(handle, "reply");
    while (auto item = handle->next()) check(*item, "turn event");
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int turns = 1'000;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--turns" && i + 1 < argc) {
      turns = std::max(10, std::atoi(argv[++i]));
    } else {
      fmt::print(stderr, "usage: state_machine_bench [--turns N]\n");
      return 2;
    }
  }
  fakes::TempDir temp("nuvex-state-machine-bench");
  use_temp_root(temp.path());
  // Before the store opens its first connection.
  auto counter = std::make_shared<CommitCounter>();
  sqlite::set_statement_observer(counter);
  const auto commits_of = [&](const auto& run) {
    const long before = counter->commits();
    const long deferred_before = counter->deferred();
    run();
    return std::pair{counter->commits() - before, counter->deferred() - deferred_before};
  };
  builtin_extension::register_builtin_extensions({{"toy", fakes::spawn_echo_server}});
  turn::machine::register_state_machine_engine();
  Bench bench(temp.path());

  const Engine classic = bench.engine(false);
  const Engine machine = bench.engine(true);
  std::vector<double> classic_ms, machine_ms;
  // In turn, so that both see the same machine state as the sessions grow.
  std::pair<long, long> classic_tool_commits;
  std::pair<long, long> machine_tool_commits;
  for (int t = 1; t <= turns; ++t) {
    classic_tool_commits = commits_of([&] { classic_ms.push_back(bench.turn(classic, t)); });
    machine_tool_commits = commits_of([&] { machine_ms.push_back(bench.turn(machine, t)); });
  }
  // A text turn, on a session that has had one already.
  const Engine classic_text = bench.engine(false);
  const Engine machine_text = bench.engine(true);
  bench.turn(classic_text, 1, false);
  bench.turn(machine_text, 1, false);
  const auto classic_text_commits = commits_of([&] { bench.turn(classic_text, 2, false); });
  const auto machine_text_commits = commits_of([&] { bench.turn(machine_text, 2, false); });
  auto window = [](const std::vector<double>& ms, int turn) {
    return median(std::vector<double>(ms.begin() + std::max(0, turn - 5), ms.begin() + turn));
  };

  fmt::print("one session of {} turns per engine, one tool call per turn (that turn / median of the 5 up to it)\n",
             turns);
  fmt::print("  {:<10} {:>22} {:>22} {:>16}\n", "turn", "classic loop", "state machine", "machine/classic");
  for (const int t : {10, 100, 1'000}) {
    if (t > turns) break;
    fmt::print("  {:<10} {:>9.3f} / {:>7.3f} ms {:>9.3f} / {:>7.3f} ms {:>15.2f}x\n", t, classic_ms[t - 1],
               window(classic_ms, t), machine_ms[t - 1], window(machine_ms, t),
               window(machine_ms, t) / window(classic_ms, t));
  }
  fmt::print("  aim: machine/classic <= 1.5x, and per-turn time growing no faster than the session\n");
  fmt::print("disk commits per turn       classic loop          state machine\n");
  fmt::print("  tool turn (the last)      {:>12} {:>22}\n", commits_text(classic_tool_commits),
             commits_text(machine_tool_commits));
  fmt::print("  text turn                 {:>12} {:>22}\n", commits_text(classic_text_commits),
             commits_text(machine_text_commits));
  sqlite::set_statement_observer(nullptr);
  return 0;
}
