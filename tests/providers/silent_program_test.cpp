// Every local agent provider against a program that starts its answer and
// then goes quiet: the turn fails, naming the program and the silence, and
// the program's whole group is ended; and against one that is at work
// though it writes nothing on its output.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "fakes/process_probe.hpp"
#include "providers/claude_code.hpp"
#include "providers/cli_agent_fixture.hpp"
#include "providers/codex.hpp"
#include "providers/cursor_agent.hpp"
#include "providers/gemini_cli.hpp"

namespace nuvex::providers {
namespace {

namespace step = fakes::cli_step;
using conversation::Message;
using provider_types::ProviderError;
using testing::CliJson;

using namespace std::chrono_literals;

class SilentProgramTest : public testing::CliAgentTest {
 protected:
  void answers_past_the_bound(const std::vector<CliJson>& busy);
};

TEST_F(SilentProgramTest, AProgramQuietForTheBoundIsEndedAndFailsTheTurn) {
  const std::chrono::milliseconds bound = 300ms;
  struct Case {
    const char* program;
    const char* label;
    std::function<std::shared_ptr<provider_types::Provider>(const std::filesystem::path&)> make;
    std::vector<CliJson> steps;
  };
  const std::vector<Case> cases = {
      {"codex", "OpenAI Codex CLI",
       [&](const auto& path) { return std::make_shared<CodexProvider>(path, codex::McpOverrides{}, true, bound); },
       {step::grandchild(), step::json({{"type", "thread.started"}, {"thread_id", "t1"}}), step::hang()}},
      {"cursor-agent", "Cursor Agent",
       [&](const auto& path) { return std::make_shared<CursorAgentProvider>(path, bound); },
       {step::grandchild(), step::hang()}},
      {"gemini", "Gemini CLI", [&](const auto& path) { return std::make_shared<GeminiCliProvider>(path, bound); },
       {step::grandchild(), step::json({{"type", "init"}, {"session_id", "g1"}}),
        step::json({{"type", "message"}, {"role", "assistant"}, {"content", "par"}}), step::hang()}},
      {"claude", "Claude CLI",
       [&](const auto&) {
         auto made = ClaudeCodeProvider::create({}, bound);
         EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
         return made ? *made : nullptr;
       },
       {step::grandchild(), step::json(fakes::claude_line::text_delta("par")), step::hang()}},
  };
  for (const auto& c : cases) {
    const auto path = agents.program(c.program);
    if (std::string_view(c.program) == "claude") {
      CliJson turn = CliJson::array();
      for (const auto& s : c.steps) turn.push_back(s);
      agents.set_scenario(fakes::FakeCliAgents::claude({turn}));
    } else {
      script(c.program, c.steps);
    }
    const auto runs_before = agents.runs().size();
    auto provider = c.make(path);
    ASSERT_TRUE(provider) << c.program;
    auto reply = ask(*provider, "default", "", {Message::user().with_text("hi")});
    ASSERT_FALSE(reply) << c.program;
    EXPECT_EQ(reply.error(), ProviderError::request_failed(fmt::format(
                                 "{} {} sent nothing for 300 ms and was stopped", c.label, base::quoted_path(path))))
        << c.program << ": " << reply.error().display();
    const pid_t group = agents.wait_run(runs_before)["pgid"];
    EXPECT_TRUE(fakes::eventually([&] { return fakes::group_ended(group); }))
        << c.program << ": the program's group outlived the turn";
  }
}

// A hung program whose runtime keeps a timer (a few milliseconds of a
// processor a second) is ended near the bound, and the turn fails as for
// one that does nothing at all.
TEST_F(SilentProgramTest, AHungProgramWhoseTimerTicksIsEndedNearTheBound) {
  const std::chrono::milliseconds bound = 3s;
  script("codex", {step::json({{"type", "thread.started"}, {"thread_id", "t1"}}), step::heartbeat_ms(30'000),
                   step::json({{"type", "turn.completed"}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}})});
  const auto path = agents.program("codex");
  auto provider = std::make_shared<CodexProvider>(path, codex::McpOverrides{}, true, bound);
  const auto started = std::chrono::steady_clock::now();
  auto reply = ask(*provider, "default", "", {Message::user().with_text("hi")});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), ProviderError::request_failed(fmt::format(
                               "OpenAI Codex CLI {} sent nothing for 3 s and was stopped", base::quoted_path(path))))
      << reply.error().display();
  EXPECT_GE(took, bound);
  EXPECT_LT(took, bound + 15s);
}

// A program at work is never taken for hung: one that keeps writing on
// standard error, or whose child computes writing nothing on either stream,
// gives its answer past several bounds under every local agent provider.
void SilentProgramTest::answers_past_the_bound(const std::vector<CliJson>& busy) {
  const std::chrono::milliseconds bound = 300ms;
  struct Case {
    const char* program;
    std::function<std::shared_ptr<provider_types::Provider>(const std::filesystem::path&)> make;
    std::vector<CliJson> before;
    std::vector<CliJson> after;
  };
  const std::vector<Case> cases = {
      {"codex",
       [&](const auto& path) { return std::make_shared<CodexProvider>(path, codex::McpOverrides{}, true, bound); },
       {step::json({{"type", "thread.started"}, {"thread_id", "t1"}})},
       {step::json({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "built"}}}}),
        step::json({{"type", "turn.completed"}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}})}},
      {"cursor-agent", [&](const auto& path) { return std::make_shared<CursorAgentProvider>(path, bound); },
       {},
       {step::json({{"type", "result"}, {"result", "built"}})}},
      {"gemini", [&](const auto& path) { return std::make_shared<GeminiCliProvider>(path, bound); },
       {step::json({{"type", "init"}, {"session_id", "g1"}})},
       {step::json({{"type", "message"}, {"role", "assistant"}, {"content", "built"}}),
        step::json({{"type", "result"}, {"stats", {{"input_tokens", 1}, {"output_tokens", 1}}}})}},
      {"claude",
       [&](const auto&) {
         auto made = ClaudeCodeProvider::create({}, bound);
         EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
         return made ? *made : nullptr;
       },
       {}, {step::json(fakes::claude_line::text_delta("built")), step::json(fakes::claude_line::result())}},
  };
  for (const auto& c : cases) {
    std::vector<CliJson> steps = c.before;
    steps.insert(steps.end(), busy.begin(), busy.end());
    steps.insert(steps.end(), c.after.begin(), c.after.end());
    if (std::string_view(c.program) == "claude") {
      CliJson turn = CliJson::array();
      for (const auto& s : steps) turn.push_back(s);
      agents.set_scenario(fakes::FakeCliAgents::claude({turn}));
    } else {
      script(c.program, steps);
    }
    auto provider = c.make(agents.program(c.program));
    ASSERT_TRUE(provider) << c.program;
    auto reply = ask(*provider, "default", "", {Message::user().with_text("hi")});
    EXPECT_TRUE(reply) << c.program << ": " << (reply ? "" : reply.error().display());
    if (reply) {
      EXPECT_EQ(reply->first.as_concat_text(), "built") << c.program;
    }
  }
}

TEST_F(SilentProgramTest, AProgramTalkingOnStandardErrorGivesItsAnswer) {
  std::vector<CliJson> talk;
  for (int i = 0; i < 12; ++i) {
    talk.push_back(step::stderr_flood(16));
    talk.push_back(step::sleep_ms(100));
  }
  answers_past_the_bound(talk);
}

TEST_F(SilentProgramTest, AProgramWhoseChildComputesQuietlyGivesItsAnswer) {
  answers_past_the_bound({step::compute_ms(1200)});
}

}  // namespace
}  // namespace nuvex::providers
