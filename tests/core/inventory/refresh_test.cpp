#include "core/inventory/refresh.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "base/log.hpp"
#include "core/inventory/inventory_fixture.hpp"
#include "fakes/scripted_provider.hpp"

namespace nuvex::inventory {
namespace {

using testing::FakeProvider;
using testing::InventoryTest;

std::vector<std::string> model_ids(const ProviderInventoryEntry& entry) {
  std::vector<std::string> ids;
  for (const auto& m : entry.models) ids.push_back(m.id);
  return ids;
}

class InventoryRefreshTest : public InventoryTest {
 protected:
  // Releases whatever a plan of the test left marked.
  ~InventoryRefreshTest() override {
    for (const auto& key : planned_) refreshing_keys::erase(key);
  }

  RefreshJobPlan plan(const std::vector<std::string>& ids) {
    auto p = plan_refresh_jobs(service(), ids);
    EXPECT_TRUE(p) << (p ? "" : p.error().full_message());
    if (!p) return {};
    for (const auto& job : p->jobs) planned_.push_back(job.identity.inventory_key);
    return std::move(*p);
  }

  std::shared_ptr<fakes::ScriptedProvider> provider_ = std::make_shared<fakes::ScriptedProvider>();
  std::vector<std::string> planned_;
};

TEST_F(InventoryRefreshTest, EachProviderIsPlannedOrSkippedForItsReason) {
  add({.id = "ready"});
  add({.id = "unset", .configured = false});
  add({.id = "static", .supports_refresh = false, .configured = false});
  add({.id = "agent", .acp = true});
  add({.id = "busy", .host = "https://busy.test"});
  ASSERT_TRUE(refreshing_keys::insert(identity_of("busy").inventory_key));
  planned_.push_back(identity_of("busy").inventory_key);

  auto p = plan({"unset", "static", "ready", "ghost", "busy", "agent"});
  ASSERT_EQ(p.jobs.size(), 1u);
  EXPECT_EQ(p.jobs[0].provider_id, "ready");
  EXPECT_EQ(p.jobs[0].identity, identity_of("ready"));
  EXPECT_EQ(p.skipped, (std::vector<RefreshSkip>{
                           {"agent", RefreshSkipReason::NotConfigured},
                           {"busy", RefreshSkipReason::AlreadyRefreshing},
                           {"ghost", RefreshSkipReason::UnknownProvider},
                           {"static", RefreshSkipReason::DoesNotSupportRefresh},
                           {"unset", RefreshSkipReason::NotConfigured},
                       }));
  // The job's key is marked and its attempt stamped.
  const auto ready = service().entry_for_provider("ready").value().value();
  EXPECT_TRUE(ready.refreshing);
  EXPECT_TRUE(ready.last_refresh_attempt_at);

  const auto plan_view = std::move(p).into_public_plan();
  EXPECT_EQ(plan_view.started, (std::vector<std::string>{"ready"}));
  EXPECT_EQ(to_json(RefreshSkipReason::DoesNotSupportRefresh), "does_not_support_refresh");
  EXPECT_EQ(to_json(RefreshSkipReason::AlreadyRefreshing), "already_refreshing");
}

TEST_F(InventoryRefreshTest, ConcurrentPlansGiveOneJobUntilItsGuardCompletes) {
  add({.id = "p", .host = "https://concurrent.test"});
  const auto key = identity_of("p").inventory_key;
  // Two services over one database share the refreshing set.
  const auto first_service = service();
  const auto second_service = service();
  std::barrier start(2);
  base::Result<RefreshJobPlan> first = base::fail("unset"), second = base::fail("unset");
  std::thread a([&] {
    start.arrive_and_wait();
    first = plan_refresh_jobs(first_service, {"p"});
  });
  std::thread b([&] {
    start.arrive_and_wait();
    second = plan_refresh_jobs(second_service, {"p"});
  });
  a.join();
  b.join();
  planned_.push_back(key);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->jobs.size() + second->jobs.size(), 1u);
  const auto& skipped = first->jobs.empty() ? first->skipped : second->skipped;
  EXPECT_EQ(skipped, (std::vector<RefreshSkip>{{"p", RefreshSkipReason::AlreadyRefreshing}}));

  {
    RefreshGuard guard(key);
    guard.complete();
    EXPECT_FALSE(refreshing_keys::contains(key));
    auto again = plan({"p"});
    ASSERT_EQ(again.jobs.size(), 1u);
    // Completing again, and the drop at the end of this block, leave the new
    // plan's mark alone.
    guard.complete();
  }
  EXPECT_TRUE(refreshing_keys::contains(key));
  { RefreshGuard dropped(key); }
  EXPECT_FALSE(refreshing_keys::contains(key));
}

TEST_F(InventoryRefreshTest, AFailedPlanReleasesWhatItMarked) {
  add({.id = "a", .host = "https://a.test"});
  add({.id = "b", .host = "https://b.test"});
  const auto a = identity_of("a").inventory_key;
  // Where the database would go, a folder: every statement fails.
  std::filesystem::create_directories(storage_->database_path());
  const auto p = plan_refresh_jobs(service(), {"a", "b"});
  EXPECT_FALSE(p);
  EXPECT_FALSE(refreshing_keys::contains(a));
}

TEST_F(InventoryRefreshTest, RefreshStoresTheListOrTheFailure) {
  add({.id = "p", .known = {"known"}});
  provider_->recommended = std::vector<std::string>{"m1", "m2"};
  auto entry = refresh_with_provider(service(), "p", provider_, "test").value();
  EXPECT_EQ(model_ids(entry), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_FALSE(entry.refreshing);
  EXPECT_TRUE(entry.last_updated_at);
  EXPECT_EQ(provider_->recommended_flags(), (std::vector<bool>{false}));

  // A provider error is stored as its text and keeps the list.
  provider_->recommended = std::unexpected(provider_types::ProviderError::request_failed("listing is down"));
  base::log::Capture capture;
  entry = refresh_with_provider(service(), "p", provider_, "test").value();
  EXPECT_EQ(model_ids(entry), (std::vector<std::string>{"m1", "m2"}));
  ASSERT_TRUE(entry.last_refresh_error);
  EXPECT_NE(entry.last_refresh_error->find("listing is down"), std::string::npos) << *entry.last_refresh_error;
  EXPECT_FALSE(entry.refreshing);
  bool warned = false;
  for (const auto& record : capture.records())
    if (record.message == "provider inventory refresh failed") {
      warned = true;
      EXPECT_EQ(record.fields, (std::vector<std::pair<std::string, std::string>>{
                                   {"provider", "p"}, {"context", "test"}, {"error", *entry.last_refresh_error}}));
    }
  EXPECT_TRUE(warned);
}

TEST_F(InventoryRefreshTest, AThrowingProviderKeepsItsList) {
  add({.id = "p"});
  provider_->recommended = std::vector<std::string>{"m1"};
  ASSERT_TRUE(refresh_with_provider(service(), "p", provider_, "test"));
  provider_->listing_throws = true;
  const auto entry = refresh_with_provider(service(), "p", provider_, "test").value();
  EXPECT_EQ(entry.last_refresh_error, "provider inventory refresh task panicked");
  EXPECT_EQ(model_ids(entry), (std::vector<std::string>{"m1"}));
  EXPECT_FALSE(entry.refreshing);
  EXPECT_FALSE(refreshing_keys::contains(identity_of("p").inventory_key));
}

TEST_F(InventoryRefreshTest, SkippedProvidersAreNeverAsked) {
  add({.id = "unset", .known = {"k"}, .configured = false});
  EXPECT_EQ(refresh_with_provider(service(), "ghost", provider_, "test"), std::nullopt);
  const auto entry = refresh_with_provider(service(), "unset", provider_, "test");
  ASSERT_TRUE(entry);
  EXPECT_EQ(model_ids(*entry), (std::vector<std::string>{"k"}));
  EXPECT_FALSE(entry->last_refresh_attempt_at);
  EXPECT_TRUE(provider_->recommended_flags().empty());
}

TEST_F(InventoryRefreshTest, AChangedIdentityStoresNothingUnderTheOldKey) {
  // Every resolution gives another host, so the key moves between planning
  // and the check.
  add({.id = "moving"}, std::make_shared<std::atomic<int>>(0));
  provider_->recommended = std::vector<std::string>{"m1"};
  (void)refresh_with_provider(service(), "moving", provider_, "test");
  EXPECT_TRUE(provider_->recommended_flags().empty());
  // The key the refresh planned under holds the failure, not a list.
  auto conn = open_db();
  auto stmt = conn.prepare(
                      "SELECT last_refresh_error, last_updated_at FROM provider_inventory_entries "
                      "WHERE last_refresh_error IS NOT NULL")
                  .value();
  ASSERT_TRUE(stmt.step().value());
  EXPECT_EQ(stmt.column_text(0), "provider inventory identity changed before refresh completed");
  EXPECT_TRUE(stmt.column_is_null(1));
}

}  // namespace
}  // namespace nuvex::inventory
