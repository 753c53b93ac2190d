// `/doctor` answered in a state-machine turn from the turn's own agent, and
// the session's project in the system prompt.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_ops_fixture.hpp"
#include "core/diagnostics/log_files.hpp"
#include "core/turn/execute_commands.hpp"
#include "core/turn/machine/doctor.hpp"
#include "core/turn/machine/project.hpp"
#include "core/turn/machine/slash_command.hpp"
#include "fakes/fake_mcp_client.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/paths.hpp"

namespace nuvex::turn::machine {
namespace {

using conversation::Message;

constexpr std::string_view kNotice =
    "**Nuvex Doctor**\n\n`/doctor` requires the Developer extension, but it is disabled for this session.\n\nEnable "
    "it for this session and run `/doctor` again:\n- CLI: `/builtin developer`\n- Vodever: select **Developer** in "
    "the session extension selector.";

class DoctorTest : public testing_support::CommandOpsTest {
 protected:
  DoctorTest() {
    previous_ = turn::set_working_provider_check([this](agents::Agent& checked, std::string_view) {
      checked_agent = &checked;
      return check_answer;
    });
  }
  ~DoctorTest() override { turn::set_working_provider_check(std::move(previous_)); }

  std::vector<std::shared_ptr<NuvexOperation>> ops() {
    return {std::make_shared<SlashCommandOperation>(
        std::vector<std::shared_ptr<NuvexOperation>>{std::make_shared<DoctorOperation>(agent)})};
  }
  void add_developer() {
    agent->extensions()->add_client(config::ExtensionConfig::Platform{.name = "developer"},
                                    std::make_shared<fakes::FakeMcpClient>());
  }

  agents::Agent* checked_agent = nullptr;
  base::Result<std::optional<Message>> check_answer = std::optional<Message>();

 private:
  turn::WorkingProviderCheck previous_;
};

TEST_F(DoctorTest, WithoutTheDeveloperExtensionTheUserIsToldAndTheModelIsNotAsked) {
  const auto turn = run_turn("/doctor", ops());
  ASSERT_TRUE(turn.outcome) << turn.outcome.error().full_message();
  EXPECT_TRUE(provider->calls().empty());
  const auto messages = stored();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(user_only(messages[0]));
  EXPECT_EQ(messages[1].as_concat_text(), kNotice);
  EXPECT_EQ(messages[1].role, conversation::Role::Assistant);
  // Later turns show the model the notice, never the command.
  EXPECT_TRUE(messages[1].metadata.agent_visible);
  EXPECT_EQ(emitted_texts(turn.events), (std::vector<std::string>{"/doctor", std::string(kNotice)}));
  EXPECT_EQ(checked_agent, nullptr);
}

TEST_F(DoctorTest, TheReportReplacesTheCommandForTheModelOfThisTurn) {
  add_developer();
  // Secrets in the newest CLI log are redacted before the model sees them.
  fakes::write_file(config::Paths::state_dir() / "logs" / "cli" / "2026-01-01" / "session.log",
                    "DEBUG sending request: authorization: Bearer sk-cli-secret\n");

  const auto turn = run_turn("/doctor", ops());
  ASSERT_TRUE(turn.outcome) << turn.outcome.error().full_message();
  // The turn's own agent was checked: it is the one with the extension.
  EXPECT_EQ(checked_agent, agent.get());

  const auto messages = stored();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(user_only(messages[0]));
  EXPECT_EQ(messages[1].role, conversation::Role::User);
  EXPECT_TRUE(agent_only(messages[1]));
  const std::string report = messages[1].as_concat_text();
  EXPECT_TRUE(report.starts_with("I ran /doctor because something seems off. Here's my system info:\n\n")) << report;
  EXPECT_NE(report.find("\nLoaded extensions: developer\n"), std::string::npos) << report;
  EXPECT_TRUE(report.ends_with("and report what you find.")) << report;
  EXPECT_NE(report.find("\nRecent CLI log:\n```\nDEBUG sending request: authorization: [REDACTED]\n```\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("sk-cli-secret"), std::string::npos) << report;
  EXPECT_EQ(messages[2].as_concat_text(), "model answer");

  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  for (const auto& sent : calls[0].messages) EXPECT_NE(sent.as_concat_text(), "/doctor");
  EXPECT_NE(calls[0].messages.back().as_concat_text().find("I ran /doctor"), std::string::npos);
  // Nothing of the report was emitted; the model's answer was.
  EXPECT_EQ(emitted_texts(turn.events).size(), 1u);
}

TEST_F(DoctorTest, TheProviderChecksAnswerOrFailureIsTheReply) {
  add_developer();
  check_answer = std::optional<Message>(Message::assistant().with_text("Switched to another provider."));
  ASSERT_TRUE(run_turn("/doctor", ops()).outcome);
  EXPECT_EQ(stored().back().as_concat_text(), "Switched to another provider.");

  check_answer = base::fail("no provider answers");
  ASSERT_TRUE(run_turn("/doctor", ops()).outcome);
  EXPECT_EQ(stored().back().as_concat_text(), "no provider answers");
  EXPECT_TRUE(provider->calls().empty());
}

TEST_F(DoctorTest, OnlyTheExactNameIsHandled) {
  for (std::string_view command : {"/Doctor", "/doctors"}) {
    const std::size_t calls = provider->calls().size();
    ASSERT_TRUE(run_turn(command, ops()).outcome) << command;
    EXPECT_EQ(provider->calls().size(), calls + 1) << command;
  }
}

TEST_F(DoctorTest, ContributesNothingToAnInference) {
  DoctorOperation doctor(agent);
  const session::Session s = stored(session.id);
  conversation::Conversation empty;
  EXPECT_TRUE(doctor.inference_tools(s)->empty());
  EXPECT_TRUE(doctor.prompt_parts(s, empty)->empty());
  EXPECT_TRUE(doctor.moim_parts(s, empty)->empty());
}

class ProjectTest : public testing_support::CommandOpsTest {
 protected:
  agents::ProjectReader reader() {
    return [this](std::string_view name) -> base::Result<agents::ProjectSource> {
      asked.emplace_back(name);
      if (name != "apollo") return base::fail(fmt::format("Project \"{}\" not found", name));
      return source;
    };
  }
  std::vector<agent_engine::PromptPart> parts_for(std::optional<std::string> project_id) {
    session::Session s = stored(session.id);
    s.project_id = std::move(project_id);
    auto parts = ProjectOperation(reader()).prompt_parts(s, conversation::Conversation{});
    EXPECT_TRUE(parts);
    return parts ? *parts : std::vector<agent_engine::PromptPart>{};
  }

  agents::ProjectSource source{"Apollo", "", ""};
  std::vector<std::string> asked;
};

TEST_F(ProjectTest, ThePromptPart) {
  using Parts = std::vector<agent_engine::PromptPart>;
  EXPECT_EQ(parts_for(std::nullopt), Parts{});
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(parts_for("deleted"), Parts{});
  EXPECT_EQ(parts_for("apollo"), (Parts{{"project", "# Project: Apollo"}}));
  source = {"Apollo", "To the moon.", "Notes: keep it light."};
  EXPECT_EQ(parts_for("apollo"), (Parts{{"project", "# Project: Apollo\n\nTo the moon.\n\nNotes: keep it light."}}));
  source = {"Apollo", "", "Only notes."};
  EXPECT_EQ(parts_for("apollo"), (Parts{{"project", "# Project: Apollo\n\nOnly notes."}}));
  EXPECT_TRUE(ProjectOperation({}).prompt_parts(stored(session.id), conversation::Conversation{})->empty());
}

TEST_F(ProjectTest, TheProjectJoinsTheSystemPromptAndAnswersNoStep) {
  source = {"Apollo", "To the moon.", ""};
  ASSERT_TRUE(sessions->update(session.id).project_id(std::string("apollo")).apply({}));
  ASSERT_TRUE(run_turn("hello", {std::make_shared<ProjectOperation>(reader())}).outcome);
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].system.find("# Project: Apollo\n\nTo the moon."), std::string::npos) << calls[0].system;
  EXPECT_EQ(stored().back().as_concat_text(), "model answer");
}

}  // namespace
}  // namespace nuvex::turn::machine
