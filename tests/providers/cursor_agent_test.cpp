#include "providers/cursor_agent.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "fakes/memory_request_logger.hpp"
#include "fakes/scoped_env.hpp"
#include "providers/cli_agent_fixture.hpp"
#include "providers/cursor_agent_format.hpp"

namespace nuvex::providers {
namespace {

namespace step = fakes::cli_step;
using conversation::Message;
using provider_types::ProviderError;
using testing::CliJson;

class CursorAgentTest : public testing::CliAgentTest {
 protected:
  std::shared_ptr<provider_types::Provider> make() const {
    auto provider = CursorAgentProvider::from_env({}, std::nullopt);
    EXPECT_TRUE(provider.has_value()) << (provider ? "" : provider.error().message());
    return provider ? *provider : nullptr;
  }

  // The request's run, and what "status" prints when asked.
  void runs(CliJson request, CliJson status) const {
    agents.set_scenario({{"cursor-agent", {{"runs", CliJson::array({std::move(status), std::move(request)})}}}});
  }
  static CliJson status_run(std::vector<CliJson> steps) {
    return {{"when_arg", "status"}, {"stdin", "none"}, {"steps", std::move(steps)}};
  }
};

TEST_F(CursorAgentTest, SendsTheTranscriptAndTakesTheResultLine) {
  script("cursor-agent", {step::write("starting"), step::json({{"type", "result"}, {"result", "pong"}}),
                          step::json({{"type", "result"}, {"result", "later"}})});
  auto reply = ask(*make(), "auto", "Be brief.", {Message::user().with_text("hi")});
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->first.as_concat_text(), "pong");
  EXPECT_EQ(reply->second.usage, conversation::Usage{});
  const auto run = agents.wait_run(0);
  EXPECT_EQ(argv_of(run),
            (std::vector<std::string>{"--model", "auto", "--print", "--output-format", "json", "--force"}));
  EXPECT_EQ(run["stdin"], "Be brief.\n\nHuman: hi\n\nAssistant: ");
}

TEST_F(CursorAgentTest, LogsTheRequestAndWritesItsDebugBlockToTheLogNotToStandardOutput) {
  ::nuvex::testing::ScopedEnv debug("NUVEX_CURSOR_AGENT_DEBUG", "1");
  auto& logger = fakes::process_request_logger();
  script("cursor-agent", {step::json({{"type", "result"}, {"result", "pong"}})});
  auto provider = make();
  const std::size_t before = logger.entries().size();
  base::log::Capture log;
  ::testing::internal::CaptureStdout();
  auto reply = ask(*provider, "auto", "sys", {Message::user().with_text("hi")});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(reply) << reply.error().display();
  const auto block =
      std::ranges::find(log.records(), "=== CURSOR AGENT PROVIDER DEBUG ===", &base::log::Record::message);
  ASSERT_NE(block, log.records().end());
  EXPECT_EQ(block->level, base::log::Level::Debug);
  const auto entries = logger.entries();
  ASSERT_EQ(entries.size() - before, 1u);
  ASSERT_EQ(entries.back().records.size(), 2u);
  EXPECT_NE(entries.back().records[0].find(R"(","model":"auto","system":"sys","messages":1})"), std::string::npos)
      << entries.back().records[0];
  EXPECT_NE(entries.back().records[1].find(R"("lines":1)"), std::string::npos) << entries.back().records[1];
}

TEST_F(CursorAgentTest, AFailedRunAsksWhetherTheUserIsLoggedIn) {
  struct Case {
    const char* name;
    CliJson status;
    ProviderError error;
  };
  const auto not_logged_in = ProviderError::authentication(
      "You are not logged in to cursor-agent. Please run 'cursor-agent login' to authenticate first.");
  const std::vector<Case> cases = {
      {"logged in", status_run({step::write("\u2713 Logged in as dev@example.com")}),
       ProviderError::request_failed("Command failed with exit code: Some(1)")},
      {"not logged in", status_run({step::write("Not logged in")}), not_logged_in},
      // Was a wait without end; now 10 s and the answer "not logged in".
      {"status never answers", status_run({step::hang()}), not_logged_in},
  };
  auto provider = make();
  for (const auto& c : cases) {
    runs({{"steps", CliJson::array()}, {"exit_code", 1}}, c.status);
    auto reply = ask(*provider, "auto", "", {Message::user().with_text("hi")});
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error(), c.error) << c.name << ": " << reply.error().display();
  }
}

TEST_F(CursorAgentTest, ListsTheProgramsModelsOrFallsBackToKnownOnes) {
  auto provider = make();
  agents.set_scenario({{"cursor-agent",
                        {{"runs", CliJson::array({{{"when_arg", "models"}, {"stdin", "none"}, {"exit_code", 1}},
                                                  {{"when_arg", "--list-models"},
                                                   {"stdin", "none"},
                                                   {"steps", CliJson::array({step::write("Available models:"),
                                                                             step::write("gpt-5 (OpenAI)")})}}})}}}});
  EXPECT_EQ(provider->fetch_supported_models({}), (std::vector<std::string>{"auto", "gpt-5"}));

  script("cursor-agent", {step::write("No models available")});
  EXPECT_EQ(provider->fetch_supported_models({}), cursor_agent::static_known_models());
}

}  // namespace
}  // namespace nuvex::providers
