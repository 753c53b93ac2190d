#include "core/gateway/handler/approval_prompt.hpp"

#include <gtest/gtest.h>

#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"

namespace nuvex::gateway {
namespace {

using base::Json;
using testing::ScopedEnv;

constexpr const char* kReplyWords =
    "\n\nReply with:\n"
    "\u2022 approve \u2014 allow once\n"
    "\u2022 approve always \u2014 always allow\n"
    "\u2022 deny \u2014 deny once\n"
    "\u2022 deny always \u2014 always deny";

TEST(ApprovalPrompt, NamesTheToolAndItsArgumentsAndEndsWithTheReplyWords) {
  struct Case {
    const char* label;
    Json arguments;
    std::optional<std::string> prompt;
    std::string expected;
  } cases[] = {
      {"one member", Json{{"path", "notes.txt"}}, std::nullopt,
       "\U0001F510 Approval required\n\nTool: developer__text_editor\nArguments:\n{\n  \"path\": \"notes.txt\"\n}" +
           std::string(kReplyWords)},
      {"no arguments", Json::object(), std::nullopt,
       "\U0001F510 Approval required\n\nTool: developer__text_editor\nArguments:\n{}" + std::string(kReplyWords)},
      {"nested, with a prompt", Json{{"a", Json::array({1, 2})}, {"b", "\u00e9"}}, "Edit the file?",
       "\U0001F510 Approval required\n\nTool: developer__text_editor\nArguments:\n"
       "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": \"\u00e9\"\n}\n\nEdit the file?" +
           std::string(kReplyWords)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    conversation::ToolConfirmationAction confirmation{"call_1", "developer__text_editor", c.arguments, c.prompt};
    EXPECT_EQ(approval_prompt(confirmation), c.expected);
  }
  EXPECT_EQ(std::string_view(kReplyWords).size(), 131u);
}

class GatewayMaxTurns : public fakes::SettingsRootTest {
 protected:
  GatewayMaxTurns() : SettingsRootTest({"NUVEX_GATEWAY_MAX_TURNS", "NUVEX_MAX_TURNS"}) {}
};

TEST_F(GatewayMaxTurns, TheGatewaySettingThenTheGeneralOneThenFive) {
  struct Case {
    const char* gateway;
    const char* general;
    std::uint32_t turns;
  } cases[] = {
      {nullptr, nullptr, 5},   {nullptr, "20", 20}, {"3", "20", 3},     {"many", "20", 20},
      {"-1", nullptr, 5},      {nullptr, "x", 5},   {"4294967296", "7", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.gateway ? c.gateway : "unset") + " / " + (c.general ? c.general : "unset"));
    ScopedEnv gateway("NUVEX_GATEWAY_MAX_TURNS", c.gateway);
    ScopedEnv general("NUVEX_MAX_TURNS", c.general);
    EXPECT_EQ(gateway_max_turns(config::Config::global()), c.turns);
  }
}

}  // namespace
}  // namespace nuvex::gateway
