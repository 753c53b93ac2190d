#include "core/inventory/storage.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/regex.hpp"
#include "core/inventory/inventory_fixture.hpp"
#include "store/inventory_tables/inventory_tables.hpp"

namespace nuvex::inventory {
namespace {

using testing::FakeProvider;
using testing::InventoryTest;

class InventoryStorageTest : public InventoryTest {
 protected:
  InventoryStorageTest() {
    add({.id = "p"});
    identity_ = identity_of("p");
  }

  InventoryStorage store() const { return InventoryStorage(storage_); }

  std::optional<InventorySnapshot> snapshot() const { return store().read_snapshot(identity_.inventory_key).value(); }

  struct Row {
    std::optional<std::string> updated, attempted, error;
  };
  Row entry_row() {
    auto conn = open_db();
    auto stmt = conn.prepare(
                        "SELECT last_updated_at, last_refresh_attempt_at, last_refresh_error "
                        "FROM provider_inventory_entries WHERE inventory_key = ?")
                    .value();
    EXPECT_TRUE(stmt.bind_text(1, identity_.inventory_key));
    EXPECT_TRUE(stmt.step().value());
    auto text = [&](int i) -> std::optional<std::string> {
      if (stmt.column_is_null(i)) return std::nullopt;
      return stmt.column_text(i);
    };
    return {text(0), text(1), text(2)};
  }

  std::vector<std::pair<std::int64_t, std::string>> model_rows() {
    auto conn = open_db();
    auto stmt = conn.prepare(
                        "SELECT ordinal, model_id FROM provider_inventory_models WHERE inventory_key = ? "
                        "ORDER BY ordinal")
                    .value();
    EXPECT_TRUE(stmt.bind_text(1, identity_.inventory_key));
    std::vector<std::pair<std::int64_t, std::string>> rows;
    while (stmt.step().value()) rows.emplace_back(stmt.column_int64(0), stmt.column_text(1));
    return rows;
  }

  InventoryIdentity identity_;
};

TEST_F(InventoryStorageTest, EachEventSetsItsColumns) {
  EXPECT_EQ(snapshot(), std::nullopt);

  // Start: attempt stamped, nothing else.
  ASSERT_TRUE(store().mark_refresh_started(identity_));
  auto started = snapshot();
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->models.empty());
  EXPECT_FALSE(started->last_updated_at);
  EXPECT_TRUE(started->last_refresh_attempt_at);
  EXPECT_FALSE(started->last_refresh_error);
  const auto times = base::Regex::compile(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$)").value();
  EXPECT_TRUE(times.is_match(*entry_row().attempted)) << *entry_row().attempted;

  // Success: both times one instant, the list replaced.
  ASSERT_TRUE(store().store_refreshed_models_for_identity(identity_, {"a", "b", "c", "d", "e"}));
  ASSERT_TRUE(store().store_refreshed_models_for_identity(identity_, {"x", "y", "z"}));
  const auto row = entry_row();
  EXPECT_EQ(row.updated, row.attempted);
  EXPECT_EQ(model_rows(), (std::vector<std::pair<std::int64_t, std::string>>{{0, "x"}, {1, "y"}, {2, "z"}}));
  const auto succeeded = snapshot();
  ASSERT_TRUE(succeeded && succeeded->last_updated_at);

  // Failure: text kept, list and last success unchanged.
  ASSERT_TRUE(store().store_refresh_error_for_identity(identity_, "boom"));
  const auto failed = snapshot();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->last_refresh_error, "boom");
  EXPECT_EQ(failed->last_updated_at, succeeded->last_updated_at);
  EXPECT_EQ(failed->models, succeeded->models);
  EXPECT_GE(*failed->last_refresh_attempt_at, *succeeded->last_refresh_attempt_at);

  // The next start clears the text and keeps the rest.
  ASSERT_TRUE(store().mark_refresh_started(identity_));
  const auto restarted = snapshot();
  EXPECT_FALSE(restarted->last_refresh_error);
  EXPECT_EQ(restarted->last_updated_at, succeeded->last_updated_at);
  EXPECT_EQ(restarted->models.size(), 3u);

  // An empty list is a successful refresh too.
  ASSERT_TRUE(store().store_refreshed_models_for_identity(identity_, {}));
  const auto emptied = snapshot();
  EXPECT_TRUE(emptied->models.empty());
  EXPECT_TRUE(emptied->last_updated_at);
}

TEST_F(InventoryStorageTest, StoredRowsReadBackWhole) {
  ASSERT_TRUE(store().mark_refresh_started(identity_));
  auto conn = open_db();
  ASSERT_TRUE(conn.exec("UPDATE provider_inventory_entries SET last_updated_at = '2025-06-01T10:15:30.5+02:00'"));
  ASSERT_TRUE(conn.exec("INSERT INTO provider_inventory_models VALUES ('" + identity_.inventory_key +
                        "', 0, 'm0', 'M0', 'gpt', 1000, 1, 1), ('" + identity_.inventory_key +
                        "', 1, 'm1', 'M1', NULL, NULL, NULL, NULL)"));
  const auto s = snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(format_inventory_time(*s->last_updated_at), "2025-06-01T08:15:30.500+00:00");
  EXPECT_EQ(
      s->models,
      (std::vector<InventoryModel>{
          {.id = "m0", .name = "M0", .family = "gpt", .context_limit = 1000, .reasoning = true, .recommended = true},
          {.id = "m1", .name = "M1"},
      }));
}

TEST_F(InventoryStorageTest, DamagedValuesReadAsAbsentWithAWarning) {
  ASSERT_TRUE(store().store_refreshed_models_for_identity(identity_, {"good", "bad"}));
  auto conn = open_db();
  ASSERT_TRUE(conn.exec("UPDATE provider_inventory_entries SET last_updated_at = 'yesterday-ish'"));
  ASSERT_TRUE(conn.exec("UPDATE provider_inventory_models SET context_limit = -5 WHERE model_id = 'bad'"));

  base::log::Capture capture;
  const auto s = store().read_snapshot(identity_.inventory_key);
  ASSERT_TRUE(s && *s) << (s ? "" : s.error().message());
  EXPECT_FALSE((**s).last_updated_at);
  EXPECT_TRUE((**s).last_refresh_attempt_at);
  ASSERT_EQ((**s).models.size(), 2u);
  EXPECT_EQ((**s).models[1].id, "bad");
  EXPECT_FALSE((**s).models[1].context_limit);

  int naming_key = 0;
  for (const auto& record : capture.records())
    for (const auto& [key, value] : record.fields)
      if (key == "inventory_key" && value == identity_.inventory_key) ++naming_key;
  EXPECT_EQ(naming_key, 2);

  // A later start writes a readable row again.
  ASSERT_TRUE(store().mark_refresh_started(identity_));
  EXPECT_FALSE(entry_row().updated);
}

TEST_F(InventoryStorageTest, CreateTablesTwiceChangesNothing) {
  ASSERT_TRUE(store().store_refreshed_models_for_identity(identity_, {"a"}));
  auto conn = open_db();
  ASSERT_TRUE(inventory_tables::create_tables(conn));
  ASSERT_TRUE(inventory_tables::create_tables(conn));
  EXPECT_EQ(model_rows().size(), 1u);
}

TEST(InventoryTime, OptionalParse) {
  EXPECT_EQ(parse_optional_datetime(std::nullopt).value(), std::nullopt);
  EXPECT_FALSE(parse_optional_datetime(std::string("not a time")));
  const auto t = parse_optional_datetime(std::string("2025-06-01T08:15:30-01:00")).value();
  EXPECT_EQ(format_inventory_time(*t), "2025-06-01T09:15:30+00:00");
}

}  // namespace
}  // namespace nuvex::inventory
