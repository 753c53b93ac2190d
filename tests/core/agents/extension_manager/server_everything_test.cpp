// The manager and its leases over the protocol's public reference server
// (installed by scripts/install-deps.sh; nothing is downloaded here).

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/everything_server.hpp"
#include "fakes/process_probe.hpp"
#include "manager_fixture.hpp"

namespace nuvex::agents::extension_manager {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::filesystem::path& kServer = fakes::kEverythingServer;

class ManagerWithServerEverything : public ExtensionManagerTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kServer)) GTEST_SKIP() << "run scripts/install-deps.sh first";
  }
  static ExtensionConfig everything() {
    return ExtensionConfig::Stdio{.name = "Everything", .cmd = "node", .args = {kServer.string(), "stdio"}};
  }
  static std::vector<std::string> names(const ExtensionLease& lease) {
    std::vector<std::string> out;
    for (const auto& entry : lease.tool_catalog()->entries()) out.push_back(entry.tool->name);
    return out;
  }
};

TEST_F(ManagerWithServerEverything, CatalogShowsTheServersToolsAndALaterLeaseListsAfresh) {
  ASSERT_TRUE(manager->add_extension(everything(), std::nullopt, std::nullopt, session_id));
  auto extension = manager->lease_for_working_dir(session_id, std::nullopt).extensions.at(0);
  auto first = names(manager->current_lease(session_id));
  ASSERT_FALSE(first.empty());
  for (const auto& name : first) EXPECT_TRUE(name.starts_with("everything__")) << name;
  auto lease = manager->current_lease(session_id);
  const auto* echo = lease.tool_catalog()->get("everything__echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->tool_name, "echo");
  EXPECT_EQ((*echo->tool->meta)["nuvex_extension"], "everything");

  // The server registers more tools once the handshake is done and
  // announces them; a lease taken after that lists them afresh under the
  // new tools generation, while an earlier lease keeps its catalog.
  auto earlier = manager->current_lease(session_id);
  const auto before = names(earlier);
  ASSERT_TRUE(fakes::eventually([&] { return extension->tools_generation->load() > 0; }, 10s))
      << "the server announced no tool list change";
  const auto generation = extension->tools_generation->load();
  auto later = names(manager->current_lease(session_id));
  {
    std::lock_guard lk(extension->tools_cache_mu);
    ASSERT_TRUE(extension->tools_cache);
    EXPECT_EQ(extension->tools_cache->generation, generation);
  }
  EXPECT_TRUE(std::ranges::find(later, "everything__get-roots-list") != later.end());
  EXPECT_EQ(names(earlier), before);
}

TEST_F(ManagerWithServerEverything, ReaddingStartsNothingAndALeaseOutlivesRemoval) {
  ASSERT_TRUE(manager->add_extension(everything(), std::nullopt, std::nullopt, session_id));
  auto extension = manager->lease_for_working_dir(session_id, std::nullopt).extensions.at(0);
  ASSERT_TRUE(manager->add_extension(everything(), std::nullopt, std::nullopt, session_id));
  EXPECT_EQ(manager->lease_for_working_dir(session_id, std::nullopt).extensions.at(0), extension);

  // A lease keeps a removed extension usable until it is dropped.
  {
    auto lease = manager->current_lease(session_id);
    manager->remove_extension("Everything");
    EXPECT_FALSE(manager->is_extension_enabled("everything"));
    auto listed = lease.extensions.at(0)->client->list_tools(session_id, std::nullopt, {});
    EXPECT_TRUE(listed) << listed.error().display();
  }
}

}  // namespace
}  // namespace nuvex::agents::extension_manager
