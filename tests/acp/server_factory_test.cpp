#include "acp/server_factory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "acp/agent.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/paths.hpp"

namespace nuvex::acp {
namespace {

struct NoJobs : agents::extension_manager::ScheduleTool {
  base::Expected<std::vector<mcp::Content>, mcp::ErrorData> execute(const base::Json&) override { return {}; }
};

AcpServerFactoryConfig scheduling(bool enabled) {
  AcpServerFactoryConfig config;
  config.config_dir = config::Paths::config_dir();
  config.enable_scheduler = enabled;
  return config;
}

class AcpServerTest : public fakes::SettingsRootTest {};

TEST_F(AcpServerTest, WithSchedulingOffNoSchedulerIsBuilt) {
  std::atomic<int> calls = 0;
  AcpServer server(
      scheduling(false),
      [&](const std::filesystem::path&, std::shared_ptr<session::SessionManager>) -> base::Result<SchedulerHandle> {
        ++calls;
        return std::make_shared<NoJobs>();
      });
  auto scheduler = server.scheduler();
  ASSERT_TRUE(scheduler);
  EXPECT_EQ(*scheduler, nullptr);
  EXPECT_TRUE(server.create_agent());
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(std::filesystem::exists(server.data_dir() / "schedule.json"));
}

TEST_F(AcpServerTest, ConnectionsOpenedTogetherShareOneScheduler) {
  std::atomic<int> calls = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  AcpServer server(
      scheduling(true),
      [&](const std::filesystem::path&, std::shared_ptr<session::SessionManager>) -> base::Result<SchedulerHandle> {
        ++calls;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        return std::make_shared<NoJobs>();
      });
  base::Result<std::shared_ptr<NuvexAcpAgent>> a = base::fail("unset"), b = base::fail("unset");
  std::thread first([&] { a = server.create_agent(); });
  std::thread second([&] { b = server.create_agent(); });
  while (calls == 0) std::this_thread::yield();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(calls, 1);
  EXPECT_NE(*a, *b);  // one agent per connection
  auto shared = server.scheduler();
  ASSERT_TRUE(shared);
  EXPECT_NE(*shared, nullptr);
}

TEST_F(AcpServerTest, AFailedSchedulerFailsThatConnectionAndIsTriedAgainNextTime) {
  int calls = 0;
  AcpServer server(
      scheduling(true),
      [&](const std::filesystem::path&, std::shared_ptr<session::SessionManager>) -> base::Result<SchedulerHandle> {
        if (++calls == 1) return base::fail("schedule.json is corrupt");
        return std::make_shared<NoJobs>();
      });
  auto refused = server.create_agent();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "schedule.json is corrupt");
  EXPECT_TRUE(server.create_agent());
  EXPECT_TRUE(server.create_agent());
  EXPECT_EQ(calls, 2);
}

TEST_F(AcpServerTest, TheBuiltInSchedulerServesTheScheduleTool) {
  AcpServer server(scheduling(true));
  ASSERT_TRUE(server.create_agent());
  auto scheduler = server.scheduler();
  ASSERT_TRUE(scheduler && *scheduler);
  auto listed = (*scheduler)->execute({{"action", "list"}});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(std::get<mcp::TextContent>(listed->front()).text, "Scheduled Jobs:\n[]");
}

TEST_F(AcpServerTest, SessionNamingSwitchAndWorkingDirectoryReachTheAgent) {
  AcpServer server(scheduling(false));
  {
    testing::ScopedEnv on("NUVEX_DISABLE_SESSION_NAMING", "true");
    auto agent = server.create_agent();
    ASSERT_TRUE(agent);
    EXPECT_TRUE((*agent)->context().disable_session_naming);
  }
  for (const char* value : {"maybe", static_cast<const char*>(nullptr)}) {
    testing::ScopedEnv off("NUVEX_DISABLE_SESSION_NAMING", value);
    auto agent = server.create_agent();
    ASSERT_TRUE(agent);
    EXPECT_FALSE((*agent)->context().disable_session_naming) << (value ? value : "unset");
    EXPECT_EQ((*agent)->context().session_cwd, std::nullopt);
  }
  auto fixed = server.create_agent_with_session_cwd(std::filesystem::path("/srv/work"));
  ASSERT_TRUE(fixed);
  EXPECT_EQ((*fixed)->context().session_cwd, std::filesystem::path("/srv/work"));
}

TEST_F(AcpServerTest, EveryConnectionWorksOnOneSessionDatabasePool) {
  // A pool per client would put hundreds of writers on one file, each
  // polling for its lock, and a page cache per connection of each.
  AcpServer server(scheduling(false));
  auto a = server.create_agent();
  auto b = server.create_agent();
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->context().session_manager, (*b)->context().session_manager);
  EXPECT_EQ((*a)->context().session_manager->storage(), (*b)->context().session_manager->storage());
  EXPECT_EQ((*a)->context().session_manager->storage(), *server.session_storage());
}

TEST_F(AcpServerTest, AnAgentIsGoneOnlyOnceItsWarmUpOfTheDatabaseHasEnded) {
  // The warm-up reads the environment and writes the settings root; left
  // running past its agent it met a root being taken down, and getenv
  // crashed under it at exit.
  AcpServer server(scheduling(false));
  auto agent = server.create_agent();
  ASSERT_TRUE(agent) << agent.error().message();
  agent->reset();
  EXPECT_TRUE(std::filesystem::exists(server.data_dir() / "sessions" / "sessions.db"));
}

TEST_F(AcpServerTest, ADatabaseThatCannotOpenLeavesTheFailureToTheFirstSessionOperation) {
  AcpServer server(scheduling(false));
  // A folder where the database file belongs: the storage is there, its pool
  // cannot open.
  std::filesystem::create_directories(server.data_dir() / "sessions" / "sessions.db");
  auto agent = server.create_agent();
  ASSERT_TRUE(agent) << agent.error().message();
  EXPECT_FALSE((*agent)->context().session_manager->list_sessions({}));
}

}  // namespace
}  // namespace nuvex::acp
