// Leases taken and used on several threads while other threads add,
// restart and remove extensions. Run under the address sanitizer; every
// lease must see whole extensions only.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "manager_fixture.hpp"

namespace nuvex::agents::extension_manager {
namespace {

using namespace testing_support;

std::shared_ptr<fakes::FakeMcpClient> client_with(std::string tool) {
  auto client = std::make_shared<fakes::FakeMcpClient>();
  client->pages = {{fakes::FakeMcpClient::tool(std::move(tool)), fakes::FakeMcpClient::tool("shared")}};
  return client;
}

TEST_F(ExtensionManagerTest, LeasesStayWholeWhileExtensionsChange) {
  ScopedFactory todo("todo");
  ScopedFactory tom("tom");
  for (int i = 0; i < 4; ++i)
    manager->add_client(ExtensionConfig::Stdio{.name = "ext" + std::to_string(i)}, client_with("v0"));
  ASSERT_TRUE(manager->add_extension(ExtensionConfig::Platform{.name = "todo"}));

  constexpr int kRounds = 60;
  std::atomic<int> readers_left = 4;
  std::atomic<int> calls_made = 0;

  auto reader = [&](int seed) {
    for (int round = 0; round < kRounds; ++round) {
      auto lease = (round + seed) % 2 ? manager->current_lease(session_id)
                                      : manager->lease_for_working_dir(session_id, first.path());
      for (const auto& e : lease.extensions) {
        ASSERT_TRUE(e->client);
        ASSERT_EQ(e->key, e->config.key());
      }
      auto catalog = lease.tool_catalog();
      for (const auto& entry : catalog->entries()) {
        ASSERT_TRUE(std::ranges::find(lease.extensions, entry.extension) != lease.extensions.end());
        ASSERT_EQ(get_tool_owner(*entry.tool), entry.extension->key);
      }
      if (catalog->entries().empty()) continue;
      const auto& entry = catalog->entries()[static_cast<std::size_t>(round + seed) % catalog->entries().size()];
      mcp::CallToolRequestParams params;
      params.name = entry.tool->name;
      auto call = lease.call(std::move(params), CallRequest{.tool_call_request_id = "r" + std::to_string(seed)}, {});
      ASSERT_TRUE(call) << call.error().message;
      auto outcome = call->result();
      ASSERT_TRUE(outcome) << outcome.error().message;
      const auto* text = std::get_if<mcp::TextContent>(&outcome->content.at(0));
      ASSERT_TRUE(text);
      EXPECT_EQ(text->text, "called " + entry.tool_name);
      ++calls_made;
    }
    --readers_left;
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(reader, i);
  // Replaces extensions with new clients of other tools.
  threads.emplace_back([&] {
    for (int v = 1; readers_left > 0; ++v)
      manager->add_client(ExtensionConfig::Stdio{.name = "ext" + std::to_string(v % 4)},
                          client_with("v" + std::to_string(v)));
  });
  // Removes one and puts it back.
  threads.emplace_back([&] {
    while (readers_left > 0) {
      manager->remove_extension("ext3");
      manager->add_client(ExtensionConfig::Stdio{.name = "ext3"}, client_with("back"));
    }
  });
  // Restarts a platform extension through the connect step.
  threads.emplace_back([&] {
    for (int v = 0; readers_left > 0; ++v)
      EXPECT_TRUE(manager->add_extension(ExtensionConfig::Platform{.name = "todo", .description = std::to_string(v)}));
  });
  // Mutations switch another one on and off and store the list.
  threads.emplace_back([&] {
    for (int v = 0; readers_left > 0; ++v) {
      auto mutation = v % 2 ? ExtensionMutation::disable("tom") : ExtensionMutation::enable("tom");
      EXPECT_TRUE(manager->apply(mutation, std::nullopt, session_id));
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_EQ(calls_made, 4 * kRounds);
  EXPECT_GT(todo.calls, 1);
  EXPECT_GT(tom.calls, 0);
}

}  // namespace
}  // namespace nuvex::agents::extension_manager
