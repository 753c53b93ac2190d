// `/prompts` and `/prompt` answered in a state-machine turn, over the
// reference MCP server's prompts and scripted in-process extensions.

#include "core/turn/machine/prompt_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "command_ops_fixture.hpp"
#include "core/turn/machine/slash_command.hpp"
#include "fakes/everything_server.hpp"
#include "fakes/fake_mcp_client.hpp"

namespace nuvex::turn::machine {
namespace {

using conversation::Message;

// Answers the prompt commands through a lease of the agent's extensions, as
// the tool-execution operation does.
class PromptCommandsOperation final : public NuvexOperation {
 public:
  explicit PromptCommandsOperation(std::shared_ptr<agents::Agent> agent) : agent_(std::move(agent)) {}
  std::string_view name() const override { return "tool_execution"; }
  Result run(const session::Session&, const conversation::Conversation&, agent_engine::Emitter&) override {
    return NuvexOperationResult();
  }
  Result run_command(std::string_view command, std::string_view args, const session::Session& session,
                     const conversation::Conversation& conversation, agent_engine::Emitter& emitter) override {
    return prompt_commands::run_command(
        command, args,
        [&] {
          return std::make_shared<const agents::extension_manager::ExtensionLease>(
              agent_->extensions()->current_lease(session.id, session.working_dir));
        },
        conversation, emitter);
  }

 private:
  std::shared_ptr<agents::Agent> agent_;
};

class PromptCommandsTest : public testing_support::CommandOpsTest {
 protected:
  std::vector<std::shared_ptr<NuvexOperation>> ops() {
    return {std::make_shared<SlashCommandOperation>(
        std::vector<std::shared_ptr<NuvexOperation>>{std::make_shared<PromptCommandsOperation>(agent)})};
  }

  // The turn's text answer: the command and the reply are stored for the
  // user only and the model is not asked.
  std::string text_answer(std::string_view command) {
    const std::size_t before = stored().size();
    const std::size_t calls = provider->calls().size();
    const auto turn = run_turn(command, ops());
    EXPECT_TRUE(turn.outcome) << command << ": " << turn.outcome.error().full_message();
    const auto messages = stored();
    EXPECT_EQ(messages.size(), before + 2) << command;
    EXPECT_EQ(provider->calls().size(), calls) << command;
    if (messages.size() != before + 2) return {};
    EXPECT_TRUE(user_only(messages[before])) << command;
    EXPECT_TRUE(user_only(messages.back())) << command;
    EXPECT_EQ(messages.back().role, conversation::Role::Assistant);
    EXPECT_EQ(emitted_texts(turn.events).size(), 2u) << command;
    return messages.back().as_concat_text();
  }

  std::shared_ptr<fakes::FakeMcpClient> add_fake(std::string name) {
    auto client = std::make_shared<fakes::FakeMcpClient>();
    agent->extensions()->add_client(config::ExtensionConfig::Builtin{.name = std::move(name)}, client);
    return client;
  }
  static mcp::Prompt named(std::string name) {
    mcp::Prompt prompt;
    prompt.name = std::move(name);
    return prompt;
  }
  static mcp::PromptMessage prompt_message(mcp::Role role, std::string text) {
    mcp::TextContent content;
    content.text = std::move(text);
    return {role, mcp::Content(std::move(content))};
  }
};

class EverythingPromptsTest : public PromptCommandsTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(fakes::kEverythingServer)) GTEST_SKIP() << "run scripts/install-deps.sh first";
    const config::ExtensionConfig everything = config::ExtensionConfig::Stdio{
        .name = "everything", .cmd = "node", .args = {fakes::kEverythingServer.string(), "stdio"}};
    auto added = agent->add_extension(everything, session.id);
    ASSERT_TRUE(added) << added.error().display();
  }
};

TEST_F(EverythingPromptsTest, ListingAndInfo) {
  const std::string listing = text_answer("/prompts");
  EXPECT_TRUE(listing.starts_with("Available prompts:\n\n**everything**:\n")) << listing;
  EXPECT_NE(listing.find("  - simple-prompt\n"), std::string::npos) << listing;
  EXPECT_TRUE(listing.ends_with("\n\n")) << listing;
  EXPECT_EQ(text_answer("/prompts everything"), listing);
  EXPECT_EQ(text_answer("/prompts nosuch more"), "Extension 'nosuch' not found");

  EXPECT_EQ(text_answer("/prompt args-prompt --info extra"),
            "\n**Prompt: args-prompt**\n\nDescription: A prompt with two arguments, one required and one optional\n\n"
            "Extension: everything\n\nArguments:\n  - city: Name of the city\n  - state\n");
  EXPECT_EQ(text_answer("/prompt"), "Prompt name argument is required");
  EXPECT_EQ(text_answer("/prompt nosuch"), "Prompt 'nosuch' not found");
}

TEST_F(EverythingPromptsTest, AFetchedPromptIsForTheModelWhichAnswersInTheSameTurn) {
  const auto turn = run_turn(R"(/prompt args-prompt city="New York" state=TX city="Paris" ignored)", ops());
  ASSERT_TRUE(turn.outcome) << turn.outcome.error().full_message();
  const auto messages = stored();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(user_only(messages[0]));
  // A later key wins; the words are split before the quotes are trimmed.
  EXPECT_EQ(messages[1].as_concat_text(), "What's weather in Paris, TX?");
  EXPECT_TRUE(agent_only(messages[1]));
  EXPECT_EQ(messages[2].as_concat_text(), "model answer");
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string sent = calls[0].messages.back().as_concat_text();
  EXPECT_NE(sent.find("What's weather in Paris, TX?"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("/prompt"), std::string::npos) << sent;
  // The prompt's messages were not emitted; only the model's answer was.
  for (const auto& text : emitted_texts(turn.events)) EXPECT_EQ(text.find("weather"), std::string::npos) << text;
}

TEST_F(EverythingPromptsTest, AQuotedValueIsCutAtItsSpace) {
  ASSERT_TRUE(run_turn(R"(/prompt args-prompt city="New York")", ops()).outcome);
  ASSERT_GE(stored().size(), 2u);
  EXPECT_EQ(stored()[1].as_concat_text(), "What's weather in New?");
}

TEST_F(EverythingPromptsTest, MisorderedRolesAndFailedFetchesAreAnsweredInText) {
  EXPECT_EQ(text_answer("/prompt resource-prompt resourceType=Text resourceId=1"),
            "Expected Assistant message at position 1, but found User");
  const std::string refused = text_answer("/prompt args-prompt");
  EXPECT_TRUE(refused.starts_with("Failed to get prompt: ")) << refused;
  EXPECT_TRUE(provider->calls().empty());
}

TEST_F(PromptCommandsTest, ScriptedExtensions) {
  auto alpha = add_fake("alpha");
  alpha->prompts = {named("review")};
  auto broken = add_fake("broken");
  broken->prompts_error = mcp::ServiceError::closed();
  add_fake("empty");

  // A failed listing leaves its extension out; an empty one still shows.
  EXPECT_EQ(text_answer("/prompts"), "Available prompts:\n\n**alpha**:\n  - review\n\n**empty**:\n\n");
  EXPECT_EQ(text_answer("/prompts empty"), "Available prompts:\n\n**empty**:\n\n");
  EXPECT_EQ(text_answer("/prompts broken"), "Extension 'broken' not found");

  EXPECT_EQ(text_answer("/prompt review"), "Prompt 'review' returned no messages");
  alpha->prompt_result.messages = {prompt_message(mcp::Role::Assistant, "me first")};
  EXPECT_EQ(text_answer("/prompt review"), "Expected User message at position 0, but found Assistant");
}

TEST_F(PromptCommandsTest, NoPromptsAtAll) { EXPECT_EQ(text_answer("/prompts"), "No prompts available.\n"); }

TEST_F(PromptCommandsTest, OtherCommandsAreDeclined) {
  auto alpha = add_fake("alpha");
  alpha->prompts = {named("review")};
  for (std::string_view command : {"/Prompts", "/promptz", "/prompt_review"}) {
    const std::size_t calls = provider->calls().size();
    ASSERT_TRUE(run_turn(command, ops()).outcome) << command;
    EXPECT_EQ(provider->calls().size(), calls + 1) << command;
  }
}

}  // namespace
}  // namespace nuvex::turn::machine
