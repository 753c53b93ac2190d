#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/turn/execute_commands.hpp"

namespace nuvex::turn {
namespace {

TEST(SlashCommandTable, NineCommandsInOrder) {
  std::vector<std::string_view> names;
  for (const auto& command : COMMANDS) names.push_back(command.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"prompts", "prompt", "compact", "clear", "skills", "doctor", "goal",
                                                  "grind", "status"}));
  EXPECT_EQ(COMMANDS[8].description, "Show session status: model, provider, mode, and token usage");
}

struct ParseCase {
  std::string text;
  std::optional<std::pair<std::string, std::string>> parsed;
};

TEST(ParseSlashCommand, NamesArgumentsAndAliases) {
  using P = std::pair<std::string, std::string>;
  const std::vector<ParseCase> cases = {
      {"  /compact  ", P{"compact", ""}},
      {"Please compact this conversation", P{"compact", ""}},
      {"/summarize", P{"compact", ""}},
      {" \t/summarize\n", P{"compact", ""}},
      {"/summarize this", P{"summarize", "this"}},
      {"/compact now", P{"compact", "now"}},
      {"please compact this conversation", std::nullopt},
      {"Please compact this conversation.", std::nullopt},
      {"/Compact", P{"Compact", ""}},
      {"/goal\tship it", P{"goal\tship", "it"}},
      {"/goal   ship  it  ", P{"goal", "ship  it"}},
      {"/prompt a\u00a0b", P{"prompt", "a\u00a0b"}},
      {"/", P{"", ""}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"hello /goal x", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_slash_command(c.text);
    if (!c.parsed) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->command, c.parsed->first) << c.text;
    EXPECT_EQ(parsed->args, c.parsed->second) << c.text;
  }
}

TEST(CommandStartsTurn, OnlyWhenAGoalIsSet) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/goal ship it", true},   {"/grind fix tests", true}, {"/goal OFF", true},     {"  /goal  x  ", true},
      {"/goal", false},          {"/goal off", false},       {"/grind none", false},  {"/goal clear", false},
      {"/goal\tship it", false}, {"/status x", false},       {"goal ship it", false}, {"/goals ship", false},
  };
  for (const auto& [text, starts] : cases) EXPECT_EQ(command_starts_turn(text), starts) << text;
}

TEST(CommandTexts, UnsupportedAndUserOnly) {
  EXPECT_EQ(context_management_unsupported_message("clear", "cli-agent"),
            "/clear is not available for provider 'cli-agent' because it manages its own conversation context");
  const auto message = user_only_assistant_text("hi");
  EXPECT_EQ(message.role, conversation::Role::Assistant);
  EXPECT_EQ(message.as_concat_text(), "hi");
  EXPECT_TRUE(message.metadata.user_visible);
  EXPECT_FALSE(message.metadata.agent_visible);
}

}  // namespace
}  // namespace nuvex::turn
