#include <gtest/gtest.h>

#include "core/agents/extension_manager/manager.hpp"
#include "core/tools/pext_fixture.hpp"
#include "core/tools/register.hpp"
#include "core/tools/todo/todo_client.hpp"
#include "fakes/fake_mcp_client.hpp"

namespace nuvex::tools {
namespace {

using extension_manager::ExtensionManager;
using extension_manager::ExtensionMutation;

class ExtensionDataWriters : public testing_support::PlatformExtensionTest {};

// The manager stores the session's extension list after it has started the
// extension; a pad written while it starts must survive that store.
TEST_F(ExtensionDataWriters, StoringTheExtensionListKeepsAPadWrittenMeanwhile) {
  auto manager = ExtensionManager::create({.sessions = sessions});
  todo::TodoClient todo(context);
  agents::extension_manager::register_platform_extension_factory("summon", [&](const PlatformExtensionContext&) {
    auto written = todo.call_tool(call_context(), "todo_write", base::Json{{"content", "plan"}}, {});
    EXPECT_EQ(text_of(*written), "Updated (4 chars)");
    return std::make_shared<fakes::FakeMcpClient>();
  });
  const bool applied = manager->apply(ExtensionMutation::enable("summon"), std::nullopt, session_id).has_value();
  // The factory above refers to this test's locals.
  agents::extension_manager::register_platform_extension_factory("summon",
                                      [](const PlatformExtensionContext&) { return not_available_yet("summon"); });
  ASSERT_TRUE(applied);

  auto session = sessions->get_session(session_id, false, {});
  ASSERT_TRUE(session);
  EXPECT_EQ(session::TodoState::from_extension_data(session->extension_data), session::TodoState("plan"));
  auto stored = session::EnabledExtensionsState::from_extension_data(session->extension_data);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->extensions.size(), 1u);
  EXPECT_EQ(stored->extensions.front().key(), "summon");
}

}  // namespace
}  // namespace nuvex::tools
