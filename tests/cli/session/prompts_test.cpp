#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/everything_server.hpp"
#include "fakes/fake_mcp_client.hpp"
#include "slash_fixture.hpp"

namespace nuvex::cli::slash_testing {
namespace {

using conversation::Message;
using conversation::Role;

const std::filesystem::path& kEverything = fakes::kEverythingServer;

// The session with the reference MCP server's prompts.
class Prompts : public SlashTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kEverything)) GTEST_SKIP() << "run scripts/install-deps.sh first";
    const config::ExtensionConfig everything =
        config::ExtensionConfig::Stdio{.name = "everything", .cmd = "node", .args = {kEverything.string(), "stdio"}};
    auto added = agent->add_extension(everything, session.id);
    ASSERT_TRUE(added) << added.error().display();
    ASSERT_TRUE(sessions->add_message(session.id, Message::user().with_text("earlier"), {}));
    cli();
  }

  Printed prompt(std::string name, bool info = false, std::map<std::string, std::string> arguments = {}) {
    return handle(input::PromptCommand{{std::move(name), info, std::move(arguments)}});
  }
};

TEST_F(Prompts, ListingNamesEachExtensionsPromptsAndAFilterMustNameALoadedOne) {
  const auto all = handle(input::ListPrompts{});
  for (const char* name : {"everything", "simple-prompt", "args-prompt"})
    EXPECT_NE(all.out.find(name), std::string::npos) << name << "\n" << all.out;
  EXPECT_EQ(handle(input::ListPrompts{"everything"}).out, all.out);

  const auto missing = handle(input::ListPrompts{"nosuch"});
  EXPECT_NE(missing.out.find("error: Extension 'nosuch' not found"), std::string::npos) << missing.out;
}

TEST_F(Prompts, InfoDescribesAPromptOrSaysItIsNotThere) {
  const auto info = prompt("args-prompt", true);
  for (const char* text :
       {"args-prompt", "A prompt with two arguments, one required and one optional", "city", "everything"})
    EXPECT_NE(info.out.find(text), std::string::npos) << text << "\n" << info.out;
  EXPECT_NE(prompt("nosuch", true).out.find("error: Prompt 'nosuch' not found"), std::string::npos);
  EXPECT_NE(prompt("").out.find("error: Prompt name argument is required"), std::string::npos);
  EXPECT_EQ(cli().messages().size(), 1u);
}

TEST_F(Prompts, RunningShowsTheUserMessagesAndHandsTheLastToTheReply) {
  const auto shown = prompt("args-prompt", false, {{"city", "Paris"}, {"state", "TX"}});
  EXPECT_NE(shown.out.find("What's weather in Paris, TX?"), std::string::npos) << shown.out;
  const auto& messages = cli().messages().messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[1].role, Role::User);
  EXPECT_EQ(messages[1].as_concat_text(), "What's weather in Paris, TX?");
  // Only the messages before the last are stored here.
  const auto stored_now = stored_messages(session.id);
  ASSERT_GE(stored_now.size(), 1u);
  EXPECT_EQ(stored_now[0].as_concat_text(), "earlier");
  ASSERT_EQ(provider->calls().size(), 1u);
  EXPECT_NE(provider->calls()[0].messages.back().as_concat_text().find("What's weather in Paris, TX?"),
            std::string::npos);
}

TEST_F(Prompts, FetchErrorsArePrinted) {
  const auto unknown = prompt("nosuch");
  EXPECT_NE(unknown.out.find("error: Prompt 'nosuch' not found"), std::string::npos) << unknown.out;
  // The required argument is missing: the server refuses.
  const auto refused = prompt("args-prompt");
  EXPECT_NE(refused.out.find("error: Failed to get prompt: "), std::string::npos) << refused.out;
  EXPECT_EQ(cli().messages().size(), 1u);
  EXPECT_EQ(stored_messages(session.id).size(), 1u);
}

TEST_F(Prompts, ARoleOutOfTurnLeavesConversationAndStoreAsTheyWere) {
  // Two user messages in a row.
  const auto shown = prompt("resource-prompt", false, {{"resourceType", "Text"}, {"resourceId", "1"}});
  EXPECT_NE(shown.out.find("error: Expected Assistant message at position 1, but found User"), std::string::npos)
      << shown.out;
  EXPECT_EQ(cli().messages().size(), 1u);
  EXPECT_EQ(stored_messages(session.id).size(), 1u);
}

mcp::PromptMessage prompt_message(mcp::Role role, std::string text) {
  mcp::TextContent content;
  content.text = std::move(text);
  return {role, mcp::Content(std::move(content))};
}

class ScriptedPrompts : public SlashTest {};

TEST_F(ScriptedPrompts, EarlierMessagesAreStoredAndTheLastGoesToTheModel) {
  auto client = std::make_shared<fakes::FakeMcpClient>();
  mcp::Prompt review;
  review.name = "review";
  client->prompts = {review};
  client->prompt_result.messages = {prompt_message(mcp::Role::User, "review this"),
                                    prompt_message(mcp::Role::Assistant, "on it"),
                                    prompt_message(mcp::Role::User, "and this too")};
  agent->extensions()->add_client(config::ExtensionConfig::Builtin{.name = "alpha"}, client);

  const auto shown = handle(input::PromptCommand{{"review", false, {}}});
  EXPECT_NE(shown.out.find("review this"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("and this too"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("on it"), std::string::npos) << shown.out;

  const auto& messages = cli().messages().messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[2].as_concat_text(), "and this too");
  const auto stored_now = stored_messages(session.id);
  ASSERT_GE(stored_now.size(), 2u);
  EXPECT_EQ(stored_now[0].as_concat_text(), "review this");
  EXPECT_EQ(stored_now[1].as_concat_text(), "on it");
  // The model saw all three, the last one sent by the reply.
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& sent = calls[0].messages;
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[2].as_concat_text().starts_with("and this too"));
}

}  // namespace
}  // namespace nuvex::cli::slash_testing
