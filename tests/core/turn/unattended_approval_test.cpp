// A delegated run that nobody watches: its calls needing approval are
// refused at once with the reason, on both turn loops, and the stricter of
// two modes.

#include "core/turn/unattended_approval.hpp"

#include "core/turn/machine/register.hpp"
#include "core/turn/seam/engine.hpp"
#include "core/turn/turn_handle.hpp"
#include "fakes/fake_mcp_client.hpp"
#include "fakes/scoped_env.hpp"
#include "loop_fixture.hpp"

namespace nuvex::turn::testing_support {
namespace {

using conversation::NuvexMode;

TEST(UnattendedApproval, TheStricterModeAndTheDenialText) {
  const std::vector<std::tuple<NuvexMode, NuvexMode, NuvexMode>> cases = {
      {NuvexMode::Auto, NuvexMode::Approve, NuvexMode::Approve},
      {NuvexMode::SmartApprove, NuvexMode::Auto, NuvexMode::SmartApprove},
      {NuvexMode::Approve, NuvexMode::SmartApprove, NuvexMode::Approve},
      {NuvexMode::Chat, NuvexMode::Approve, NuvexMode::Chat},
      {NuvexMode::Auto, NuvexMode::Auto, NuvexMode::Auto},
  };
  for (const auto& [a, b, expected] : cases) {
    EXPECT_EQ(stricter_mode(a, b), expected) << conversation::to_string(a) << " " << conversation::to_string(b);
    EXPECT_EQ(stricter_mode(b, a), expected);
  }
  EXPECT_EQ(unattended_denial_text(NuvexMode::SmartApprove),
            "The tool call was denied: this delegated task runs in smart_approve mode and nobody can answer an "
            "approval request.");
}

// Parameter: whether the turn runs on the state machine.
class Unattended : public LoopTest, public ::testing::WithParamInterface<bool> {
 protected:
  Unattended() {
    client->pages = {{fakes::FakeMcpClient::tool("a")}};
    agent->extensions()->add_client(config::ExtensionConfig::Platform{.name = "x"}, client);
    if (GetParam()) ::nuvex::state_machine::register_state_machine_engine();
  }
  ~Unattended() override {
    if (GetParam()) state_machine::register_engine(nullptr);
  }

  testing::ScopedEnv machine{"NUVEX_STATE_MACHINE", GetParam() ? "1" : nullptr};
  std::shared_ptr<fakes::FakeMcpClient> client = std::make_shared<fakes::FakeMcpClient>();
};

TEST_P(Unattended, ACallNeedingApprovalIsRefusedAtOnceAndTheModelReadsWhy) {
  ASSERT_TRUE(agent->update_nuvex_mode(NuvexMode::Approve, session.id));
  script({{tool_call_chunk("a1", "call_1", "x__a")}, {text_chunk("a2", "done")}});
  const auto guard = unattended_turn(*agent, session.id);
  ASSERT_TRUE(runs_unattended(*agent, session.id));
  auto handle =
      TurnHandle::start(*agent, Message::user().with_text("go"), turn_config(), {}, state_machine::enabled());
  ASSERT_TRUE(handle) << handle.error().message();
  while (auto item = handle->next()) {
    ASSERT_TRUE(*item) << (*item).error().message();
    if (const auto* event = std::get_if<turn_types::MessageEvent>(&**item)) {
      for (const auto& block : event->message.content)
        EXPECT_FALSE(block.as<conversation::ActionRequired>()) << "asked for an approval";
    }
  }
  EXPECT_TRUE(client->calls().empty());
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 2u);
  bool told = false;
  for (const auto& message : calls[1].messages)
    for (const auto& block : message.content)
      if (const auto* response = block.as<conversation::ToolResponse>(); response && response->tool_result) {
        const auto& text = std::get<mcp::TextContent>(response->tool_result->content.at(0)).text;
        EXPECT_EQ(text, unattended_denial_text(NuvexMode::Approve));
        told = true;
      }
  EXPECT_TRUE(told);
  EXPECT_EQ(stored_messages().back().as_concat_text(), "done");
}

INSTANTIATE_TEST_SUITE_P(Loops, Unattended, ::testing::Bool());

}  // namespace
}  // namespace nuvex::turn::testing_support
