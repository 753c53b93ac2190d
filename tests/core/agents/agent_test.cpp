#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "core/hooks/hook_manager.hpp"
#include "core/tool_monitor/repetition_inspector.hpp"
#include "fakes/scoped_env.hpp"

namespace nuvex::agents {
namespace {

using conversation::NuvexMode;
using testing_support::AgentTest;

class AgentConstruction : public AgentTest {};

TEST_F(AgentConstruction, HostDecidesClientNameAndUiSupport) {
  mcp_client::NuvexMcpHostInfo named;
  named.name = "zed-like";
  mcp_client::NuvexMcpHostInfo declares_other;
  declares_other.declared_extensions = true;
  declares_other.extensions["other/ext"] = base::Json::object();
  mcp_client::NuvexMcpHostInfo declares_ui = declares_other;
  declares_ui.extensions["io.modelcontextprotocol/ui"] = base::Json::object();

  struct Case {
    const char* label;
    bool cli_host;
    std::optional<mcp_client::NuvexMcpHostInfo> host;
    std::optional<bool> apps;
    std::string client_name;
    bool mcp_ui;
  } cases[] = {
      {"cli", true, std::nullopt, std::nullopt, "nuvex-cli", false},
      {"desktop", false, std::nullopt, std::nullopt, "nuvex-desktop", true},
      {"desktop declaring other extensions", false, declares_other, std::nullopt, "nuvex-desktop", false},
      {"cli declaring the ui extension", true, declares_ui, false, "nuvex-cli", true},
      {"named host without extension list", true, named, true, "zed-like", false},
  };
  for (const auto& c : cases) {
    auto config = agent_config();
    config.cli_host = c.cli_host;
    config.host_info = c.host;
    config.mcp_apps_enabled = c.apps;
    auto agent = Agent::with_config(std::move(config));
    EXPECT_EQ(agent->extensions()->client_name(), c.client_name) << c.label;
    EXPECT_EQ(agent->extensions()->mcp_client_capabilities().mcp_ui, c.mcp_ui) << c.label;
  }
}

TEST_F(AgentConstruction, StartsEmptyInTheConfiguredMode) {
  auto config = agent_config();
  config.nuvex_mode = NuvexMode::SmartApprove;
  auto agent = Agent::with_config(std::move(config));
  EXPECT_EQ(agent->nuvex_mode(), NuvexMode::SmartApprove);
  EXPECT_FALSE(agent->get_provider());
  EXPECT_EQ(agent->get_provider().error().message(), "Provider not set");
  EXPECT_FALSE(agent->session_start_emitted());
  EXPECT_FALSE(agent->has_active_turn("s"));
}

TEST_F(AgentConstruction, CarriesTheFiveInspectorsInOrderAndItsOwnConfirmationState) {
  auto config = agent_config();
  config.max_tool_repetitions = 2;
  auto agent = Agent::with_config(std::move(config));
  std::vector<std::string_view> names;
  for (const auto& inspector : agent->inspection().inspectors()) names.push_back(inspector->name());
  EXPECT_EQ(names, (std::vector<std::string_view>{"security", "egress", "adversary", "permission", "repetition"}));
  EXPECT_TRUE(agent->inspection().permission_inspector());
  EXPECT_EQ(agent->repetition().snapshot().max_repetitions(), 2u);
  EXPECT_TRUE(agent->confirmation_router());
  EXPECT_TRUE(agent->confirmation_coordinator());
  ASSERT_TRUE(agent->hook_manager());
  for (std::size_t e = 0; e < hooks::kHookEventCount; ++e)
    EXPECT_FALSE(agent->hook_manager()->has_hooks(static_cast<hooks::HookEvent>(e)));
}

// Absent is auto; a value that is no mode may have meant an approval mode,
// so the agent asks rather than runs tools unasked.
TEST_F(AgentConstruction, CreateReadsTheModeAndTakesApproveForOneItCannotRead) {
  for (auto [value, expected] : {std::pair<const char*, NuvexMode>{"chat", NuvexMode::Chat},
                                 std::pair<const char*, NuvexMode>{nullptr, NuvexMode::Auto},
                                 std::pair<const char*, NuvexMode>{"sometimes", NuvexMode::Approve}}) {
    testing::ScopedEnv mode("NUVEX_MODE", value);
    auto agent = Agent::create();
    ASSERT_TRUE(agent) << agent.error().full_message();
    EXPECT_EQ((*agent)->nuvex_mode(), expected) << (value ? value : "unset");
    EXPECT_TRUE((*agent)->cli_host());
  }
}

TEST_F(AgentConstruction, ActiveTurnsNestAndEnd) {
  auto agent = Agent::with_config(agent_config());
  {
    auto outer = agent->active_turns().begin("s");
    {
      auto inner = agent->active_turns().begin("s");
      EXPECT_TRUE(agent->has_active_turn("s"));
    }
    EXPECT_TRUE(agent->has_active_turn("s"));
    EXPECT_FALSE(agent->has_active_turn("other"));
  }
  EXPECT_FALSE(agent->has_active_turn("s"));
}

TEST_F(AgentConstruction, ATurnStartResetsRetriesAndTheGuardButKeepsTheLimitSetLater) {
  auto agent = Agent::with_config(agent_config());
  agent->set_max_tool_repetitions(2);
  EXPECT_EQ(agent->repetition().snapshot().max_repetitions(), 2u);
  mcp::CallToolRequestParams call;
  call.name = "ext__run";
  EXPECT_TRUE(agent->repetition().record_tool_call(call));
  EXPECT_EQ(agent->bump_retry_attempts(), 1u);
  EXPECT_EQ(agent->bump_retry_attempts(), 2u);

  agent->reset_retry_state();
  EXPECT_EQ(agent->retry_attempts(), 0u);
  const auto state = agent->repetition().snapshot();
  EXPECT_EQ(state.repeat_count(), 0u);
  EXPECT_FALSE(state.last_call());
  EXPECT_EQ(state.max_repetitions(), 2u);
  EXPECT_EQ(agent->max_tool_repetitions(), 2u);
}

}  // namespace
}  // namespace nuvex::agents
