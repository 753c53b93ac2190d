#include "providers/cli_child.hpp"

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <future>

#include "fakes/cli_agent_scenario.hpp"
#include "fakes/process_probe.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"
#include "providers/init/registry_cell.hpp"

namespace nuvex::providers::cli {
namespace {

using fakes::CliJson;
namespace step = fakes::cli_step;

class CliChildTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(init::get_registry().has_value()); }

  CliChild start(const std::vector<CliJson>& steps, std::optional<std::size_t> limit = kMaxRunOutput,
                 std::chrono::milliseconds silence = kSilenceBound) {
    CliJson run = {{"stdin", "none"}, {"steps", CliJson::array()}};
    for (const auto& s : steps) run["steps"].push_back(s);
    agents.set_scenario({{"codex", {{"runs", CliJson::array({run})}}}});
    auto child = CliChild::spawn(
        {.program = agents.program("codex"), .args = {"exec"}, .output_limit = limit, .silence = silence});
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message());
    return std::move(*child);
  }

  std::vector<std::string> lines_of(CliChild& child) {
    std::vector<std::string> out;
    for (;;) {
      auto line = child.next_line({});
      if (!line) {
        out.push_back("error: " + line.error().message);
        return out;
      }
      if (!*line) return out;
      out.emplace_back(**line);
    }
  }

  fakes::SettingsRoot root;
  fakes::FakeCliAgents agents;
};

TEST_F(CliChildTest, GivesTheProgramTheSearchPathAndNoSecretOrNestedRunMarker) {
  testing::ScopedEnv key("OPENAI_API_KEY", "sk-secret");
  testing::ScopedEnv nested("CLAUDECODE", "1");
  testing::ScopedEnv plain("SOME_PLAIN_SETTING", "kept");
  auto child = start({});
  ASSERT_TRUE(child.wait().has_value());
  const auto run = agents.wait_run(0, [](const CliJson& r) { return r["finished"] == true; });
  EXPECT_EQ(run["argv"], CliJson::array({"exec"}));
  EXPECT_FALSE(run["env"].contains("OPENAI_API_KEY"));
  EXPECT_FALSE(run["env"].contains("CLAUDECODE"));
  EXPECT_EQ(run["env"]["SOME_PLAIN_SETTING"], "kept");
  const std::string path = run["env"]["PATH"];
  EXPECT_TRUE(path.starts_with(agents.bin().string() + ":")) << path;
  EXPECT_NE(path.find(".npm-global/bin"), std::string::npos) << path;
  EXPECT_EQ(run["pgid"], run["pid"]);
}

TEST_F(CliChildTest, ReadsLinesAndRefusesOverLongLinesAndOversizedRuns) {
  struct Case {
    const char* name;
    std::vector<CliJson> steps;
    std::optional<std::size_t> limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"lines, carriage returns and an unterminated last line",
       {step::write("one"), step::write("two\r"), step::write(""), step::raw("tail")}, kMaxRunOutput,
       {"one", "two", "", "tail"}},
      {"a line over 16 MiB",
       {step::write("before"), step::long_line(kMaxLine + 1), step::write("after")}, std::nullopt,
       {"before", "error: line exceeds 16 MiB"}},
      {"a line of exactly 16 MiB passes", {step::long_line(kMaxLine)}, std::nullopt, {std::string(kMaxLine, 'x')}},
      {"a run over its output limit", {step::repeat(3000, std::string(1000, 'y'))}, std::size_t{1} << 20,
       {"error: output exceeds 1 MiB"}},
  };
  for (const auto& c : cases) {
    auto child = start(c.steps, c.limit);
    auto lines = lines_of(child);
    // The oversized run fails part-way; what came before is not the point.
    if (c.want.size() == 1 && c.want[0].starts_with("error: output")) lines.erase(lines.begin(), lines.end() - 1);
    EXPECT_EQ(lines, c.want) << c.name;
  }
}

TEST_F(CliChildTest, EndsTheOutputWhenTheProgramExitsThoughAGrandchildHoldsThePipe) {
  auto child = start({step::grandchild(), step::write("done"), step::exit(0)});
  EXPECT_EQ(lines_of(child), std::vector<std::string>{"done"});
  const auto run = agents.wait_run(0, [](const CliJson& r) { return r["finished"] == true; });
  ASSERT_EQ(run["grandchildren"].size(), 1u);
  const pid_t grandchild = run["grandchildren"][0];
  { auto gone = std::move(child); }
  for (int i = 0; i < 500 && ::kill(grandchild, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(grandchild, 0), 0) << "the grandchild outlived the dropped child";
}

TEST_F(CliChildTest, AReadWaitsOnlyUntilCancelledOrTheDeadline) {
  auto child = start({step::hang()});
  auto timed = child.next_line({}, base::deadline_after(std::chrono::milliseconds(50)));
  ASSERT_FALSE(timed.has_value()) << (*timed ? std::string(**timed) : "end");
  EXPECT_EQ(timed.error().stop, ReadStop::TimedOut);
  base::CancellationToken token;
  std::thread([token] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); token.cancel(); }).detach();
  auto cancelled = child.next_line(token);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().stop, ReadStop::Cancelled);
}

// A program that goes quiet while it is waited on is hung: its group is
// ended and the read (or the wait for its exit) says so. Each byte restarts
// the count.
TEST_F(CliChildTest, AProgramQuietForTheSilenceBoundIsEnded) {
  const std::chrono::milliseconds bound(300);
  enum class End { Exits, KilledWhileRead, SilentWait };
  struct Case {
    const char* name;
    std::vector<CliJson> steps;
    std::vector<std::string> lines;
    End end;
  };
  const Case cases[] = {
      {"quiet after a line", {step::grandchild(), step::write("first"), step::hang()},
       {"first", "error: sent nothing for 300 ms"}, End::KilledWhileRead},
      {"output closed but still running", {step::close_stdout(), step::hang()}, {},
       End::SilentWait},
      {"a line that keeps coming in pieces",
       {step::raw("a"), step::sleep_ms(200), step::raw("b"), step::sleep_ms(200), step::raw("c"), step::sleep_ms(200),
        step::write("d"), step::exit(0)},
       {"abcd"}, End::Exits},
  };
  std::size_t run = 0;
  for (const auto& c : cases) {
    auto child = start(c.steps, kMaxRunOutput, bound);
    EXPECT_EQ(lines_of(child), c.lines) << c.name;
    auto status = child.wait();
    const pid_t group = agents.wait_run(run++)["pgid"];
    switch (c.end) {
      case End::Exits:
        ASSERT_TRUE(status.has_value()) << c.name << ": " << status.error().message;
        EXPECT_TRUE(status->success()) << c.name;
        continue;
      case End::KilledWhileRead:
        ASSERT_TRUE(status.has_value()) << c.name << ": " << status.error().message;
        EXPECT_FALSE(status->code.has_value()) << c.name;
        break;
      case End::SilentWait:
        ASSERT_FALSE(status.has_value()) << c.name;
        EXPECT_EQ(status.error().stop, ReadStop::Silent) << c.name;
        EXPECT_EQ(status.error().message, "sent nothing for 300 ms") << c.name;
        break;
    }
    EXPECT_TRUE(fakes::eventually([&] { return fakes::group_ended(group); })) << c.name << ": the group outlived it";
  }
}

// Nothing on standard output is no silence while the program talks on
// standard error or computes (a child of its running a long build may write
// nothing at all): it runs to its end past several bounds, whether its
// output is read or its exit waited for. One that only sleeps is still
// ended at the bound.
TEST_F(CliChildTest, AProgramTalkingOnStandardErrorOrComputingIsNeverSilent) {
  const std::chrono::milliseconds bound(300);
  std::vector<CliJson> talk;
  for (int i = 0; i < 15; ++i) {
    talk.push_back(step::stderr_flood(16));
    talk.push_back(step::sleep_ms(100));
  }
  const auto then = [](std::vector<CliJson> first, const std::vector<CliJson>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
  };
  struct Case {
    const char* name;
    std::vector<CliJson> steps;
    std::vector<std::string> lines;
    bool silent = false;
  };
  const Case cases[] = {
      {"talks on standard error while read", then(then({step::write("start")}, talk), {step::write("done")}),
       {"start", "done"}},
      {"a child computes while read", {step::write("start"), step::compute_ms(1500), step::write("done")},
       {"start", "done"}},
      {"talks on standard error after closing its output", then({step::write("start"), step::close_stdout()}, talk),
       {"start"}},
      {"a child computes after closing its output",
       {step::write("start"), step::close_stdout(), step::compute_ms(1500)}, {"start"}},
      {"sleeps after closing its output", {step::write("start"), step::close_stdout(), step::sleep_ms(30'000)},
       {"start"}, true},
  };
  std::size_t run = 0;
  for (const auto& c : cases) {
    auto child = start(c.steps, kMaxRunOutput, bound);
    EXPECT_EQ(lines_of(child), c.lines) << c.name;
    auto status = child.wait();
    const pid_t group = agents.wait_run(run++)["pgid"];
    if (c.silent) {
      ASSERT_FALSE(status.has_value()) << c.name;
      EXPECT_EQ(status.error().stop, ReadStop::Silent) << c.name;
      EXPECT_TRUE(fakes::eventually([&] { return fakes::group_ended(group); })) << c.name << ": the group outlived it";
      continue;
    }
    ASSERT_TRUE(status.has_value()) << c.name << ": " << status.error().message;
    EXPECT_TRUE(status->success()) << c.name;
  }
}

// A hung program whose timer still ticks (a few milliseconds of a processor
// a second) gives no sign of life: it is ended near the bound, whether its
// output is read or its exit waited for.
TEST_F(CliChildTest, AProgramWhoseHeartbeatTimerTicksIsStillEndedAtTheBound) {
  const std::chrono::milliseconds bound(3000);
  for (const bool closes_output : {false, true}) {
    SCOPED_TRACE(closes_output ? "after closing its output" : "while read");
    std::vector<CliJson> steps = {step::write("start")};
    if (closes_output) steps.push_back(step::close_stdout());
    steps.push_back(step::heartbeat_ms(30'000));
    steps.push_back(step::write("done"));
    const auto started = std::chrono::steady_clock::now();
    auto child = start(steps, kMaxRunOutput, bound);
    const auto lines = lines_of(child);
    auto status = child.wait();
    const auto took = std::chrono::steady_clock::now() - started;
    if (closes_output) {
      EXPECT_EQ(lines, std::vector<std::string>{"start"});
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().stop, ReadStop::Silent);
    } else {
      EXPECT_EQ(lines, (std::vector<std::string>{"start", "error: sent nothing for 3 s"}));
    }
    EXPECT_GE(took, bound);
    EXPECT_LT(took, bound + std::chrono::seconds(15)) << "the ticking timer kept the program alive";
  }
}

// The same for a shell script whose own command computes quietly, and one
// that sleeps in a command of its own.
TEST_F(CliChildTest, AScriptWhoseCommandComputesRunsOnAndOneThatSleepsIsEnded) {
  fakes::TempDir dir;
  const std::chrono::milliseconds bound(300);
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"computes", "echo start\nsh -c 'while :; do :; done' & spin=$!\nsleep 1.5\nkill $spin\necho done",
       {"start", "done"}},
      {"sleeps", "echo start\nsleep 30\necho done", {"start", "error: sent nothing for 300 ms"}},
  };
  for (const auto& c : cases) {
    const auto script = fakes::write_script(dir / c.name, c.body);
    auto child = CliChild::spawn({.program = script, .pipe_stdin = false, .silence = bound});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    EXPECT_EQ(lines_of(*child), c.lines) << c.name;
    const pid_t group = child->pid();
    EXPECT_TRUE(child->wait().has_value()) << c.name;
    EXPECT_TRUE(fakes::eventually([&] { return fakes::group_ended(group); })) << c.name << ": the group outlived it";
  }
}

// A program that never reads its input: a write larger than the pipe holds
// gives up after its bound, saying so, instead of holding its writer.
TEST_F(CliChildTest, AWriteToAProgramThatDoesNotReadGivesUpAfterItsBound) {
  agents.set_scenario({{"codex", {{"runs", CliJson::array({{{"stdin", "none"}, {"steps", {step::hang()}}}})}}}});
  auto child = CliChild::spawn(
      {.program = agents.program("codex"), .args = {"exec"}, .stdin_write_timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto written = std::async(std::launch::async, [&] { return child->write(std::string(4 << 20, 'x')); });
  const bool in_time = written.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  child->kill();  // frees a write still waiting
  ASSERT_TRUE(in_time);
  const auto result = written.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "the program did not take its input within 200 ms");
}

TEST_F(CliChildTest, KeepsOnlyTheTailOfAStandardErrorFlood) {
  auto child = start({step::stderr_flood(1 << 20), step::write("after the flood")});
  EXPECT_EQ(lines_of(child), std::vector<std::string>{"after the flood"});
  ASSERT_TRUE(child.wait().has_value());
  for (int i = 0; i < 500 && child.stderr_tail().size() < kStderrTail; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(child.stderr_tail(), std::string(kStderrTail, 'e'));
}

TEST(CliChildSecrets, StartsNothingBeforeTheSecretListIsKnown) {
  fakes::FakeCliAgents agents;
  auto child = CliChild::spawn({.program = agents.program("codex")});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().message(), "the list of secret variables is not available");
  EXPECT_TRUE(agents.runs().empty());
}

}  // namespace
}  // namespace nuvex::providers::cli
