// Whether an agent's platform extensions are told to run commands with the
// login shell's PATH: as the client asked, else exactly for hosts other than
// the terminal, whose shell already gave this process the user's PATH.

#include <gtest/gtest.h>

#include <optional>

#include "core/agents/agent.hpp"
#include "core/tools/pext_fixture.hpp"
#include "core/tools/register.hpp"
#include "fakes/fake_mcp_client.hpp"

namespace nuvex::tools {
namespace {

class LoginPathProbe : public testing_support::PlatformExtensionTest {};

TEST_F(LoginPathProbe, FollowsTheClientsWishElseTheHost) {
  struct Case {
    bool cli_host;
    std::optional<bool> use_login_shell_path;
    bool probe;
  };
  const Case cases[] = {
      {true, std::nullopt, false}, {false, std::nullopt, true}, {true, true, true}, {false, false, false}};
  for (const auto& c : cases) {
    std::optional<bool> seen;
    agents::extension_manager::register_platform_extension_factory("summon", [&](const PlatformExtensionContext& p) {
      seen = p.login_path_probe;
      return std::make_shared<fakes::FakeMcpClient>();
    });
    agents::AgentConfig config;
    config.session_manager = sessions;
    config.cli_host = c.cli_host;
    config.use_login_shell_path = c.use_login_shell_path;
    auto agent = agents::Agent::with_config(std::move(config));
    auto added = agent->add_extension(config::ExtensionConfig::Platform{.name = "summon"}, session_id);
    agents::extension_manager::register_platform_extension_factory(
        "summon", [](const PlatformExtensionContext&) { return not_available_yet("summon"); });
    ASSERT_TRUE(added.has_value()) << c.cli_host;
    EXPECT_EQ(seen, c.probe) << "cli host " << c.cli_host << ", asked "
                             << (c.use_login_shell_path ? (*c.use_login_shell_path ? "yes" : "no") : "nothing");
  }
}

}  // namespace
}  // namespace nuvex::tools
