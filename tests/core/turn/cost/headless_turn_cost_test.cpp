// What one headless text turn costs: `nuvex run -t hi --output-format json`
// through the program's own steps (session id, session builder, headless
// run) against a loopback OpenAI-compatible server, on a real sessions.db in
// a temp settings root, once on each turn engine. An SQLite observer counts the commits and the reads
// of the session row (in the run, and in the turn alone), the settings store
// counts its loads and the repair counts its runs.
//
// The server holds the answer until the session-naming request has come in,
// and the naming reply until the test is done, as the program's exit cancels
// it: the naming's reads then always fall inside the run and its write never
// does, so the figures do not depend on which request wins.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "cli/run_command.hpp"
#include "cli/session/builder.hpp"
#include "cli/session_id.hpp"
#include "core/session/session_manager.hpp"
#include "core/turn/background_tasks.hpp"
#include "core/turn/machine/register.hpp"
#include "core/turn/seam/engine.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "provider_types/conversation/fix.hpp"
#include "providers/simple_session_description.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"
#include "store/sqlite/sqlite.hpp"

namespace nuvex::cli {
namespace {

using namespace std::chrono_literals;

// Commits and reads of the session row, with the statements that wrote, so
// that a failure shows what was written.
class StoreCounter : public sqlite::StatementObserver {
 public:
  void statement_started(std::string_view sql) override {
    const std::string text = collapsed(sql);
    std::lock_guard lock(mu_);
    if (text.starts_with("SELECT id, working_dir, name,") &&
        text.find("FROM sessions WHERE id = ?") != std::string::npos)
      ++row_reads_;
    if (!text.starts_with("SELECT") && !text.starts_with("BEGIN") && !text.starts_with("COMMIT") &&
        !text.starts_with("ROLLBACK") && !text.starts_with("PRAGMA"))
      pending_.push_back(text.substr(0, 60));
  }
  void write_committing() override {
    std::lock_guard lock(mu_);
    std::string line;
    for (const auto& statement : pending_) line += (line.empty() ? "" : " | ") + statement;
    commits_.push_back(line.empty() ? "(nothing written)" : line);
    pending_.clear();
  }

  void reset() {
    std::lock_guard lock(mu_);
    commits_.clear();
    pending_.clear();
    row_reads_ = 0;
  }
  std::vector<std::string> commits() {
    std::lock_guard lock(mu_);
    return commits_;
  }
  int row_reads() {
    std::lock_guard lock(mu_);
    return row_reads_;
  }

 private:
  static std::string collapsed(std::string_view sql) {
    std::string out;
    for (char c : sql) {
      const bool space = c == ' ' || c == '\n' || c == '\t';
      if (space && (out.empty() || out.back() == ' ')) continue;
      out += space ? ' ' : c;
    }
    return out;
  }

  std::mutex mu_;
  std::vector<std::string> pending_;
  std::vector<std::string> commits_;
  int row_reads_ = 0;
};

std::string listed(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += "\n  " + line;
  return out;
}

// The model: "Hello" for the turn, "Greeting" for the naming request (the
// one whose text holds the naming markers), each streamed when asked to be.
class FakeModel {
 public:
  // `naming_delay`: how long the naming reply waits; none: until `release`.
  explicit FakeModel(std::optional<std::chrono::milliseconds> naming_delay = std::nullopt)
      : server_([this, naming_delay](httplib::Server& server, const base::CancellationToken& stopping) {
          server.Post("/v1/chat/completions",
                      [this, naming_delay, stopping](const httplib::Request& req, httplib::Response& res) {
                        const bool stream = base::Json::parse(req.body).value("stream", false);
                        if (req.body.find(providers::kNamingBeginMarker) == std::string::npos) {
                          ++turn_calls_;
                          // Answered once naming has asked, so its reads come first.
                          if (naming_expected_) (void)naming_asked_.wait_for(10s);
                          reply(res, stream, "Hello");
                          return;
                        }
                        ++naming_calls_;
                        note("naming asked");
                        naming_asked_.cancel();
                        base::CancellationToken wait = stopping.child_token();
                        auto link = release_.on_cancel([wait] { wait.cancel(); });
                        if (naming_delay) {
                          (void)wait.wait_for(*naming_delay);
                        } else {
                          wait.wait();
                        }
                        note("naming answered");
                        naming_answered_.cancel();
                        reply(res, stream, "Greeting");
                      });
        }) {}

  static void reply(httplib::Response& res, bool stream, std::string_view text) {
    if (stream) {
      res.set_content(fakes::chat_event(text.substr(0, 3)) + fakes::chat_event(text.substr(3)) + fakes::kChatEnd,
                      "text/event-stream");
      return;
    }
    res.set_content(base::Json{{"id", "c2"},
                               {"model", "gpt-4o"},
                               {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}}}},
                               {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}}
                        .dump(),
                    "application/json");
  }

  std::string origin() const { return server_.origin(); }
  int turn_calls() const { return turn_calls_; }
  int naming_calls() const { return naming_calls_; }
  void release() { release_.cancel(); }
  // For a run that must not ask for a name: the turn is answered at once.
  void expect_no_naming() { naming_expected_ = false; }
  const base::CancellationToken& naming_answered() const { return naming_answered_; }

  void note(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::atomic<int> turn_calls_{0};
  std::atomic<int> naming_calls_{0};
  std::atomic<bool> naming_expected_{true};
  base::CancellationToken naming_asked_;
  base::CancellationToken naming_answered_;
  base::CancellationToken release_;
  std::mutex mu_;
  std::vector<std::string> events_;
  fakes::LoopbackServer server_;
};

// What one run cost.
struct Cost {
  std::vector<std::string> commits;
  int row_reads = 0;
  int turn_row_reads = 0;            // during the turn
  std::uint64_t settings_loads = 0;  // during the turn
  std::uint64_t run_settings_loads = 0;
  std::uint64_t repairs = 0;  // during the turn
  int model_calls = 0;        // during the turn
  std::string session_id;
  std::string out;
};

enum class Engine { ClassicLoop, StateMachine };
void PrintTo(Engine engine, std::ostream* out) {
  *out << (engine == Engine::ClassicLoop ? "the classic loop" : "the state machine");
}

class HeadlessTurnCost : public ::testing::TestWithParam<Engine> {
 protected:
  HeadlessTurnCost() {
    // Before the store opens its first connection.
    sqlite::set_statement_observer(counter_);
    std::vector<std::pair<const char*, std::string>> env = {
        {"NUVEX_PROVIDER", "openai"},     {"NUVEX_MODEL", "gpt-4o"}, {"OPENAI_API_KEY", "test-key"},
        {"OPENAI_HOST", model_.origin()}, {"NUVEX_MODE", "auto"},    {"NUVEX_TELEMETRY_ENABLED", "false"}};
    if (GetParam() == Engine::StateMachine) {
      env.emplace_back("NUVEX_STATE_MACHINE", "1");
      // As the program does when it starts.
      turn::machine::register_state_machine_engine();
    }
    for (const auto& [name, value] : env)
      env_.push_back(std::make_unique<nuvex::testing::ScopedEnv>(name, value.c_str()));
    // The database exists, as it does for every run but a user's first:
    // made by a store of its own, so the program's store opens it afresh.
    auto earlier = session::SessionManager::create(config::Paths::get_dir(config::DirKind::Data));
    EXPECT_TRUE(earlier && earlier->list_sessions({}));
  }
  ~HeadlessTurnCost() override {
    // As the program does before it exits: naming is cancelled, not awaited.
    turn::finish_background_tasks();
    model_.release();
    sqlite::set_statement_observer(nullptr);
    turn::seam::register_engine(nullptr);
  }

  // The steps of `handle_run_command` for `run -t hi --output-format json`
  // (with `--resume` when `resume`).
  Cost run_turn(bool resume) {
    Command::Run run;
    run.input_opts.input_text = "hi";
    run.output_opts.output_format = "json";
    run.run_behavior.resume = resume;
    counter_->reset();
    Cost cost;
    const auto run_loads = config::Config::load_count();

    auto target = resolve_session_target(run.identifier, resume, false);
    EXPECT_TRUE(target) << target.error().message();
    if (!target) return cost;
    SessionBuilderConfig config = run_session_config(run, target->id, std::nullopt, std::nullopt);
    config.new_session = target->create;
    auto built = try_build_session(std::move(config));
    EXPECT_TRUE(built) << built.error().message();
    if (!built) return cost;
    auto& session = **built;
    // The extensions load in the background from the build on; the turn
    // starts once they are in.
    EXPECT_TRUE(session.ensure_extensions_loaded(false));

    const auto loads = config::Config::load_count();
    const auto repairs = conversation::fix_conversation_count();
    const int calls = model_.turn_calls();
    const int reads = counter_->row_reads();
    const auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStdout();
    log_headless_session_started("run");
    auto result = session.headless("hi");
    cost.out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(result) << result.error().message();
    cost.turn_row_reads = counter_->row_reads() - reads;
    cost.settings_loads = config::Config::load_count() - loads;
    cost.repairs = conversation::fix_conversation_count() - repairs;
    cost.model_calls = model_.turn_calls() - calls;
    log_session_completion(session, start, "run", result.has_value());
    cost.run_settings_loads = config::Config::load_count() - run_loads;

    cost.commits = counter_->commits();
    cost.row_reads = counter_->row_reads();
    cost.session_id = session.session_id();
    return cost;
  }

  static void report(const char* what, const Cost& cost) {
    std::printf(
        "%s: %zu commits, %d session row reads (%d in the turn), %llu settings loads in the turn (%llu in the "
        "run), %llu repairs for %d model calls%s\n",
        what, cost.commits.size(), cost.row_reads, cost.turn_row_reads,
        static_cast<unsigned long long>(cost.settings_loads),
        static_cast<unsigned long long>(cost.run_settings_loads), static_cast<unsigned long long>(cost.repairs),
        cost.model_calls, listed(cost.commits).c_str());
  }

  fakes::SettingsRoot root_;
  std::shared_ptr<StoreCounter> counter_ = std::make_shared<StoreCounter>();
  FakeModel model_;
  std::vector<std::unique_ptr<nuvex::testing::ScopedEnv>> env_;
};

TEST_P(HeadlessTurnCost, ANewAndAResumedSessionTurn) {
  const Cost fresh = run_turn(false);
  report("new session", fresh);
  ASSERT_FALSE(fresh.session_id.empty());
  const auto doc = base::Json::parse(fresh.out.substr(fresh.out.find("{")));
  EXPECT_EQ(doc["metadata"]["status"], "completed");
  EXPECT_EQ(doc["messages"].back()["content"][0]["text"], "Hello");
  EXPECT_EQ(fresh.model_calls, 1);
  EXPECT_LE(fresh.commits.size(), 3u) << listed(fresh.commits);
  EXPECT_LE(fresh.row_reads, 4);
  // The turn's own read: its tools take what they need of the row from it.
  EXPECT_EQ(fresh.turn_row_reads, 1);
  EXPECT_EQ(fresh.settings_loads, 1u);
  EXPECT_EQ(fresh.repairs, static_cast<std::uint64_t>(fresh.model_calls));

  const Cost resumed = run_turn(true);
  report("resumed session", resumed);
  EXPECT_EQ(resumed.session_id, fresh.session_id);
  EXPECT_EQ(resumed.model_calls, 1);
  EXPECT_LE(resumed.commits.size(), 2u) << listed(resumed.commits);
  EXPECT_LE(resumed.row_reads, 4);
  EXPECT_EQ(resumed.turn_row_reads, 1);
  EXPECT_EQ(resumed.settings_loads, 1u);
  EXPECT_EQ(resumed.repairs, static_cast<std::uint64_t>(resumed.model_calls));

  // Both turns are stored whole.
  auto stored = (*session::SessionManager::instance()).get_session(fresh.session_id, true, {});
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->message_count, 4u);
  EXPECT_EQ(model_.naming_calls(), 2);
}

INSTANTIATE_TEST_SUITE_P(Engines, HeadlessTurnCost, ::testing::Values(Engine::ClassicLoop, Engine::StateMachine),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                           return info.param == Engine::ClassicLoop ? "ClassicLoop" : "StateMachine";
                         });

// The whole program: its exit cancels a session naming still waiting for the
// model instead of waiting for it. The naming reply takes four seconds (a
// loaded machine can take more than one to run the turn itself); the process
// has ended before it goes out, and the name stays as it was.
TEST(HeadlessExit, DoesNotWaitForSessionNaming) {
  fakes::TempDir root("nuvex-turn-exit");
  FakeModel model(4000ms);
  const auto start = std::chrono::steady_clock::now();
  auto run = testing::run_nuvex(root.path(), {"run", "-t", "hi", "--output-format", "json"},
                                {{"NUVEX_PROVIDER", "openai"},
                                 {"NUVEX_MODEL", "gpt-4o"},
                                 {"OPENAI_API_KEY", "test-key"},
                                 {"OPENAI_HOST", model.origin()},
                                 {"NUVEX_MODE", "auto"},
                                 {"NUVEX_TELEMETRY_ENABLED", "false"}});
  const auto took = std::chrono::steady_clock::now() - start;
  model.note("process exited");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(model.naming_answered().wait_for(15s));
  std::printf("run with a 4 s naming reply took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  EXPECT_EQ(model.events(), (std::vector<std::string>{"naming asked", "process exited", "naming answered"}));
  auto stored = session::SessionManager::create(root.path() / "data");
  ASSERT_TRUE(stored);
  auto sessions = stored->list_sessions({});
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(sessions->front().name, "CLI Session");
  // Kept for the next run, which then neither creates nor syncs it anew.
  EXPECT_TRUE(std::filesystem::exists(root.path() / "data" / "sessions" / "sessions.db-wal"));
}

// A run without a stored session needs no name for it: the model is asked
// for the turn alone.
TEST(HeadlessExit, RunWithoutASessionAsksForNoName) {
  fakes::TempDir root("nuvex-turn-no-session");
  FakeModel model;
  model.expect_no_naming();
  auto run = testing::run_nuvex(root.path(), {"run", "--no-session", "-t", "hi"},
                                {{"NUVEX_PROVIDER", "openai"},
                                 {"NUVEX_MODEL", "gpt-4o"},
                                 {"OPENAI_API_KEY", "test-key"},
                                 {"OPENAI_HOST", model.origin()},
                                 {"NUVEX_MODE", "auto"},
                                 {"NUVEX_TELEMETRY_ENABLED", "false"}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Hello"), std::string::npos) << run.out;
  EXPECT_EQ(model.turn_calls(), 1);
  EXPECT_EQ(model.naming_calls(), 0);
}

}  // namespace
}  // namespace nuvex::cli
