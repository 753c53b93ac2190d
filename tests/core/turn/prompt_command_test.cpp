#include <gtest/gtest.h>

#include <filesystem>

#include "commands_fixture.hpp"
#include "fakes/everything_server.hpp"

namespace nuvex::turn {
namespace {

using conversation::Message;

const std::filesystem::path& kServer = fakes::kEverythingServer;

mcp::PromptMessage prompt_message(mcp::Role role, std::string text) {
  mcp::TextContent content;
  content.text = std::move(text);
  return {role, mcp::Content(std::move(content))};
}

class PromptCommand : public testing_support::CommandTest {};

class EverythingPrompts : public PromptCommand {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kServer)) GTEST_SKIP() << "run scripts/install-deps.sh first";
    const config::ExtensionConfig everything =
        config::ExtensionConfig::Stdio{.name = "everything", .cmd = "node", .args = {kServer.string(), "stdio"}};
    auto added = agent->add_extension(everything, session.id);
    ASSERT_TRUE(added) << added.error().display();
  }
};

TEST_F(EverythingPrompts, InfoDescribesThePromptAndItsArguments) {
  EXPECT_EQ(reply("/prompt args-prompt --info more words").as_concat_text(),
            "**Prompt: args-prompt**\n\nDescription: A prompt with two arguments, one required and one optional\n\n"
            "Extension: everything\n\nArguments:\n  - city: Name of the city\n  - state\n");
  EXPECT_EQ(reply("/prompt simple-prompt --info").as_concat_text(),
            "**Prompt: simple-prompt**\n\nDescription: A prompt with no arguments\n\nExtension: everything\n\n");
  EXPECT_EQ(reply("/prompt nosuch --info").as_concat_text(), "Prompt 'nosuch' not found");
  EXPECT_TRUE(stored_messages().empty());
}

TEST_F(EverythingPrompts, RunStoresTheMessagesAndAnswersTheLastOne) {
  const Message m = reply(R"(/prompt args-prompt city="Paris" state=TX ignored)");
  EXPECT_EQ(m.role, conversation::Role::User);
  EXPECT_EQ(m.as_concat_text(), "What's weather in Paris, TX?");
  const auto messages = stored_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].as_concat_text(), "What's weather in Paris, TX?");
  EXPECT_TRUE(ordinary(messages[0]));

  EXPECT_EQ(reply("/prompt simple-prompt").as_concat_text(), "This is a simple prompt without arguments.");
  EXPECT_EQ(stored_messages().size(), 2u);
}

TEST_F(EverythingPrompts, ProblemsFetchingThePromptAreTheReply) {
  EXPECT_EQ(reply("/prompt").as_concat_text(), "Prompt name argument is required");
  EXPECT_EQ(reply("/prompt nosuch").as_concat_text(), "Error getting prompt: Prompt 'nosuch' not found");
  // "--info" after a pair is only a word without "=": run mode, city missing.
  const std::string refused = reply("/prompt args-prompt x=1 --info").as_concat_text();
  EXPECT_TRUE(refused.starts_with("Error getting prompt: Failed to get prompt: ")) << refused;
  EXPECT_TRUE(stored_messages().empty());
}

TEST_F(EverythingPrompts, RolesMustAlternateAndEarlierMessagesStay) {
  // Two user messages in a row.
  const Message m = reply("/prompt resource-prompt resourceType=Text resourceId=1");
  EXPECT_EQ(m.role, conversation::Role::Assistant);
  EXPECT_EQ(m.as_concat_text(), "Expected Assistant message at position 1, but found User");
  const auto messages = stored_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].as_concat_text().starts_with("This prompt includes the Text resource with id: 1."));
}

TEST_F(PromptCommand, ReplyIsTheLastStoredMessageAndTheFirstExtensionWins) {
  auto first = add_fake_extension(config::ExtensionConfig::Builtin{.name = "alpha"});
  first->prompts = {named_prompt("review")};
  first->prompt_result.messages = {prompt_message(mcp::Role::User, "review this"),
                                   prompt_message(mcp::Role::Assistant, "on it")};
  auto second = add_fake_extension(config::ExtensionConfig::Builtin{.name = "beta"});
  second->prompts = {named_prompt("review")};
  second->prompt_result.messages = {prompt_message(mcp::Role::User, "from beta")};

  const Message m = reply("/prompt review");
  EXPECT_EQ(m.role, conversation::Role::Assistant);
  EXPECT_EQ(m.as_concat_text(), "on it");
  const auto messages = stored_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].as_concat_text(), "review this");
  EXPECT_EQ(messages[1].role, conversation::Role::Assistant);
}

TEST_F(PromptCommand, AssistantFirstStoresNothing) {
  auto client = add_fake_extension(config::ExtensionConfig::Builtin{.name = "alpha"});
  client->prompts = {named_prompt("odd")};
  client->prompt_result.messages = {prompt_message(mcp::Role::Assistant, "hello")};
  EXPECT_EQ(reply("/prompt odd").as_concat_text(), "Expected User message at position 0, but found Assistant");
  EXPECT_TRUE(stored_messages().empty());

  // A prompt without messages leaves the conversation empty.
  client->prompt_result.messages.clear();
  EXPECT_EQ(error_of("/prompt odd"), "No messages in conversation");
}

}  // namespace
}  // namespace nuvex::turn
