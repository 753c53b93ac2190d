// Whole agent turns through `Agent::reply` with a scripted provider and a toy
// MCP server served in process: every turn's model answer calls one tool,
// then answers with text. Beside it the same messages and usage rows go
// straight through the session store, in the same run and the same folder,
// so the table shows what the loop adds on top of storing. Also: per-turn
// time as one session grows to 1,000 turns; the memory a turn holds for a
// long session against that session's JSON size; and what one disk flush
// costs here, back to back and spaced out, since storing alone commits back
// to back while a turn's commits are spaced out.
//
// Prints a table. `--sessions N` runs N sessions of 10 turns instead of 100,
// `--short` leaves out the long session and the memory figures: together
// they make a run small enough for callgrind.

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "bench_root.hpp"
#include "core/agents/agent.hpp"
#include "core/builtin_extension/builtin_extension.hpp"
#include "core/session/session_manager.hpp"
#include "core/turn/persistence.hpp"
#include "core/turn/turn_handle.hpp"
#include "fakes/echo_builtin_server.hpp"
#include "fakes/scripted_provider.hpp"
#include "fakes/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nuvex;
using conversation::Message;
using nuvex::bench::call_usage;
using nuvex::bench::check;
using nuvex::bench::chunk;
using nuvex::bench::usage_item;
using provider_types::MessageStreamItem;
using Clock = std::chrono::steady_clock;
using agents::Agent;
using agents::AgentConfig;

constexpr int kTurnsPerSession = 10;
constexpr int kLongTurns = 1'000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::uint64_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void use_temp_root(const fs::path& root) {
  bench::use_temp_root(root, {"NUVEX_STATE_MACHINE", "NUVEX_AUTO_COMPACT_THRESHOLD", "NUVEX_CONTEXT_LIMIT"});
}

// A scripted provider that also notes the largest resident set seen while
// the loop calls it, that is while the turn holds its conversation.
class SamplingProvider : public fakes::ScriptedProvider {
 public:
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system, const std::vector<Message>& messages,
      const std::vector<mcp::Tool>& tools, const provider_types::CancellationToken& token) const override {
    peak_rss = std::max(peak_rss.load(), rss_bytes());
    return ScriptedProvider::stream(model_config, system, messages, tools, token);
  }
  mutable std::atomic<std::uint64_t> peak_rss{0};
};

struct Bench {
  fs::path root;
  std::shared_ptr<session::SessionManager> sessions;
  std::shared_ptr<config::PermissionManager> permissions;
  // One agent per session, as a front end holds them: an extension's client
  // serves the session it was connected for.
  std::map<std::string, std::shared_ptr<Agent>> agents;
  std::shared_ptr<SamplingProvider> provider = std::make_shared<SamplingProvider>();
  fs::path work;
  int next_id = 0;

  explicit Bench(fs::path root_dir) : root(std::move(root_dir)), work(root / "work") {
    fs::create_directories(work);
    auto stores = bench::open_stores(root);
    sessions = std::move(stores.sessions);
    permissions = std::move(stores.permissions);
    provider->record_calls = false;
  }

  std::string fresh_id(std::string_view prefix) { return fmt::format("{}_{}", prefix, next_id++); }

  // A session on the scripted provider; with its own agent, the toy server
  // connected, unless the store alone writes to it.
  session::Session new_session(bool with_agent = true) {
    auto s = sessions->create_session(work, "bench", session::SessionType::User, conversation::NuvexMode::Auto, {});
    check(s, "create session");
    check(sessions->update(s->id).provider_name("scripted").model_config(provider_types::ModelConfig("m")).apply({}),
          "store provider");
    if (!with_agent) return std::move(*s);
    AgentConfig config;
    config.session_manager = sessions;
    config.permission_manager = permissions;
    config.disable_hooks = true;
    config.disable_session_naming = true;
    auto agent = Agent::with_config(std::move(config));
    agent->provider_slot()->set(provider);
    check(agent->add_extension(config::ExtensionConfig::Builtin{.name = "toy"}, s->id), "add toy");
    agents[s->id] = std::move(agent);
    return std::move(*s);
  }

  // One turn: the answer calls the toy tool, the next answers with text.
  double loop_turn(const std::string& session_id, int turn) {
    mcp::CallToolRequestParams call;
    call.name = "toy__echo";
    call.arguments = base::Json{{"text", fmt::format("turn {}", turn)}};
    provider->replies.clear();
    provider->replies.emplace_back(std::vector<MessageStreamItem>{
        chunk(Message::assistant().with_tool_request(fresh_id("call"), call).with_id(fresh_id("msg_a"))),
        usage_item()});
    provider->replies.emplace_back(std::vector<MessageStreamItem>{
        chunk(Message::assistant().with_text(fmt::format("Done with turn {}.", turn)).with_id(fresh_id("msg_b"))),
        usage_item()});

    const auto start = Clock::now();
    auto handle = turn::TurnHandle::start(
        *agents.at(session_id), Message::user().with_text(fmt::format("Please echo turn {}.", turn)),
        agents::types::SessionConfig{session_id, std::nullopt, std::nullopt, std::nullopt}, {}, false);
    check(handle, "reply");
    int messages = 0;
    while (auto item = handle->next()) {
      check(*item, "turn event");
      if (std::holds_alternative<turn_types::MessageEvent>(**item)) ++messages;
    }
    const double took = ms_since(start);
    // The tool request, its response and the answer.
    if (messages != 3) {
      fmt::print(stderr, "turn {} of {} gave {} messages\n", turn, session_id, messages);
      std::exit(1);
    }
    return took;
  }

  std::vector<Message> stored(const std::string& id) {
    auto s = sessions->get_session(id, true, {});
    check(s, "read session");
    return s->conversation ? s->conversation->messages() : std::vector<Message>{};
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What one flush of the disk costs in the bench's folder, the median of
// `count` overwrites of a commit's size (40 KB) each followed by
// fdatasync: one straight after the other, as storing alone commits, or
// each after a pause, as a turn's commits come between its model calls and
// tools. Some disks flush far faster when asked again at once.
double flush_ms(const fs::path& dir, std::chrono::microseconds pause, int count = 200) {
  const fs::path file = dir / "flush-probe";
  base::Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    fmt::print(stderr, "flush probe: cannot open {}\n", file.string());
    std::exit(1);
  }
  const std::string block(40 * 1024, 'x');
  constexpr int kSlots = 64;
  for (int i = 0; i < kSlots; ++i)
    if (::pwrite(fd.get(), block.data(), block.size(), static_cast<off_t>(i) * static_cast<off_t>(block.size())) < 0)
      std::exit(1);
  ::fsync(fd.get());
  std::vector<double> took;
  for (int i = 0; i < count; ++i) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    if (::pwrite(fd.get(), block.data(), block.size(),
                 static_cast<off_t>(i % kSlots) * static_cast<off_t>(block.size())) < 0)
      std::exit(1);
    const auto start = Clock::now();
    ::fdatasync(fd.get());
    took.push_back(ms_since(start));
  }
  fd.reset();
  fs::remove(file);
  return median(std::move(took));
}

}  // namespace

int main(int argc, char** argv) {
  int sessions_count = 100;
  bool short_run = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--sessions" && i + 1 < argc) {
      sessions_count = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--short") {
      short_run = true;
    } else {
      fmt::print(stderr, "usage: turn_loop_bench [--sessions N] [--short]\n");
      return 2;
    }
  }
  fakes::TempDir temp("nuvex-turn-bench");
  use_temp_root(temp.path());
  builtin_extension::register_builtin_extensions({{"toy", fakes::spawn_echo_server}});
  Bench bench(temp.path());

  // ---- 1,000 turns through the loop: 100 sessions of 10 turns ----
  std::vector<std::string> loop_sessions;
  for (int s = 0; s < sessions_count; ++s) loop_sessions.push_back(bench.new_session().id);
  double loop_ms = 0;
  for (const auto& id : loop_sessions)
    for (int t = 1; t <= kTurnsPerSession; ++t) loop_ms += bench.loop_turn(id, t);
  const int loop_turns = sessions_count * kTurnsPerSession;

  // What one session of the loop stored: the first turn also stores the turn
  // context block, later turns only their four messages.
  const auto sample = bench.stored(loop_sessions.front());
  if (sample.size() != 5 + 4 * (kTurnsPerSession - 1)) {
    fmt::print(stderr, "the loop stored {} messages in a session\n", sample.size());
    return 1;
  }
  const std::vector<Message> first_turn(sample.begin(), sample.begin() + 5);
  const std::vector<Message> later_turn(sample.begin() + 5, sample.begin() + 9);

  // ---- the same messages and usage rows straight through the store ----
  std::vector<std::string> store_sessions;
  for (int s = 0; s < sessions_count; ++s) store_sessions.push_back(bench.new_session(false).id);
  const auto usage = call_usage();
  const auto call_usage_row = turn::message_usage_of(usage);
  double store_ms = 0;
  for (const auto& id : store_sessions) {
    for (int t = 1; t <= kTurnsPerSession; ++t) {
      std::vector<Message> turn = t == 1 ? first_turn : later_turn;
      for (auto& m : turn) m.id = bench.fresh_id("msg_s");
      const auto start = Clock::now();
      for (std::size_t i = 0; i < turn.size(); ++i) {
        check(bench.sessions->add_message(id, turn[i], {}), "add message");
        // A usage row for each model call: the tool request and the answer.
        if (turn[i].role == conversation::Role::Assistant)
          check(bench.sessions->record_usage_metrics(id, std::nullopt, usage.usage, usage.model, call_usage_row, {}),
                "record usage");
      }
      store_ms += ms_since(start);
    }
  }

  const double loop_per_turn = loop_ms / loop_turns;
  const double store_per_turn = store_ms / loop_turns;
  fmt::print("turn loop bench ({} turns, {} sessions of {} turns, one tool call per turn)\n", loop_turns,
             sessions_count, kTurnsPerSession);
  fmt::print("  {:<44} {:>10.3f} ms\n", "loop, per turn", loop_per_turn);
  fmt::print("  {:<44} {:>10.3f} ms\n", "storage alone, per turn", store_per_turn);
  fmt::print("  {:<44} {:>10.2f} x   (aim <= 1.5)\n", "ratio loop / storage", loop_per_turn / store_per_turn);
  fmt::print("  {:<44} {:>10.3f} ms\n", "one disk flush, back to back", flush_ms(bench.root, {}));
  fmt::print("  {:<44} {:>10.3f} ms\n", "one disk flush, 0.5 ms after the last",
             flush_ms(bench.root, std::chrono::microseconds(500)));
  std::fflush(stdout);
  if (short_run) return 0;

  // ---- one session growing to 1,000 turns ----
  const std::string long_id = bench.new_session().id;
  std::vector<double> per_turn;
  for (int t = 1; t <= kLongTurns; ++t) per_turn.push_back(bench.loop_turn(long_id, t));
  auto at = [&](int turn) { return per_turn[turn - 1]; };
  auto window = [&](int turn) {
    return median(std::vector<double>(per_turn.begin() + std::max(0, turn - 5), per_turn.begin() + turn));
  };

  // ---- memory a turn holds for a long session ----
  struct MemoryRow {
    int messages;
    std::uint64_t json_bytes;
    std::uint64_t rss_delta;
  };
  std::vector<MemoryRow> memory;
  for (const int size : {2'500, 5'000, 10'000}) {
    const std::string id = bench.new_session().id;
    std::vector<Message> messages;
    messages.reserve(size);
    while (static_cast<int>(messages.size()) < size) {
      for (const auto& m : later_turn) {
        if (static_cast<int>(messages.size()) == size) break;
        messages.push_back(m);
        messages.back().id = bench.fresh_id("msg_m");
      }
    }
    check(bench.sessions->replace_conversation(id, conversation::Conversation(std::move(messages)), {}), "fill");
    auto exported = bench.sessions->export_session(id, {});
    check(exported, "export");
    const std::uint64_t json_bytes = exported->size();
    exported->clear();
    exported->shrink_to_fit();

    // No compaction: the bench measures what a turn holds, not a summary.
    ::setenv("NUVEX_AUTO_COMPACT_THRESHOLD", "1.0", 1);
    ::malloc_trim(0);
    const std::uint64_t before = rss_bytes();
    bench.provider->peak_rss = 0;
    bench.loop_turn(id, 1);
    memory.push_back({size, json_bytes, bench.provider->peak_rss.load() - before});
    ::unsetenv("NUVEX_AUTO_COMPACT_THRESHOLD");
  }

  fmt::print("one session of {} turns, per turn (that turn / median of the 5 up to it)\n", kLongTurns);
  for (const int turn : {10, 100, 1'000})
    fmt::print("  turn {:<39} {:>10.3f} ms / {:.3f} ms\n", turn, at(turn), window(turn));
  fmt::print("memory a turn holds for a long session\n");
  fmt::print("  {:>10} {:>16} {:>16} {:>10}\n", "messages", "session JSON", "RSS delta", "RSS/JSON");
  for (const auto& row : memory)
    fmt::print("  {:>10} {:>13.2f} MB {:>13.2f} MB {:>10.2f}\n", row.messages, row.json_bytes / 1e6,
               row.rss_delta / 1e6, static_cast<double>(row.rss_delta) / static_cast<double>(row.json_bytes));
  return 0;
}
