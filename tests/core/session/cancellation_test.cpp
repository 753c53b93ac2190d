// Every store operation ends when its token is cancelled: before it starts,
// while it waits for a pooled connection, for another writer's lock, or
// behind another caller's first open of the database.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session_fixture.hpp"

namespace nuvex::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using conversation::Role;

class CancellationTest : public testing::SessionFixture {
 protected:
  CancellationTest() { cancelled_.cancel(); }

  // Only whether it failed, and how.
  template <class T>
  static base::Result<void> done(base::Result<T> r) {
    if (!r) return std::unexpected(std::move(r).error());
    return {};
  }

  template <class T>
  static void expect_cancelled(const base::Result<T>& r) {
    ASSERT_FALSE(r);
    const base::Error& e = r.error();
    EXPECT_NE(e.find<base::Cancelled>(), nullptr) << e.full_message();
  }

  // What the operations below could change, as one text.
  std::string contents() {
    return scalar(
        "SELECT (SELECT group_concat(id || ':' || name || ':' || updated_at, ',') FROM sessions) || '|' || "
        "(SELECT COUNT(*) FROM messages) || '|' || (SELECT COUNT(*) FROM usage_ledger)");
  }

  // The database file held by a connection of its own, inside a write
  // transaction, as another process would.
  struct Writer {
    sqlite::Connection conn;
    std::optional<sqlite::Transaction> tx;
  };
  Writer lock_database() {
    auto conn = sqlite::Connection::open(manager().storage()->database_path());
    EXPECT_TRUE(conn) << conn.error().full_message();
    Writer w{std::move(*conn), std::nullopt};
    EXPECT_TRUE(w.conn.exec("PRAGMA journal_mode = WAL"));
    auto tx = w.conn.begin(sqlite::BeginKind::Immediate);
    EXPECT_TRUE(tx) << tx.error().full_message();
    if (tx) w.tx.emplace(std::move(*tx));
    return w;
  }

  base::CancellationToken cancelled_;
};

TEST_F(CancellationTest, CancelledTokenFailsEveryOperationBeforeItStarts) {
  // Not even the first open happens.
  expect_cancelled(manager().list_sessions(cancelled_));
  EXPECT_FALSE(fs::exists(manager().storage()->database_path()));

  Session s = create("Kept");
  ASSERT_TRUE(manager().add_message(s.id, text_message(Role::User, "hello", 1), token_));
  const std::string before = contents();

  const SessionManager& m = manager();
  const auto& t = cancelled_;
  const std::vector<std::pair<const char*, std::function<base::Result<void>()>>> operations = {
      {"create_session", [&] { return done(m.create_session("/x", "New", SessionType::User, NuvexMode::Auto, t)); }},
      {"get_session", [&] { return done(m.get_session(s.id, true, t)); }},
      {"copy_session", [&] { return done(m.copy_session(s.id, "Copy", t)); }},
      {"add_message", [&] { return m.add_message(s.id, text_message(Role::User, "more", 2), t); }},
      {"replace_conversation", [&] { return m.replace_conversation(s.id, conversation::Conversation(), t); }},
      {"truncate_conversation", [&] { return m.truncate_conversation(s.id, 0, t); }},
      {"update_tool_request_meta", [&] { return m.update_tool_request_meta(s.id, "t1", Json::object(), t); }},
      {"delete_session", [&] { return m.delete_session(s.id, t); }},
      {"export_session", [&] { return done(m.export_session(s.id, t)); }},
      {"update", [&] { return m.update(s.id).user_provided_name("Renamed").apply(t); }},
      {"system_generated_name_update", [&] { return done(m.system_generated_name_update(s.id, "Named", t)); }},
      {"list_sessions_paged",
       [&] { return done(m.storage()->list_sessions_paged({.page_size = 5, .include_last_message_snippet = true}, t)); }},
      {"search_chat_history", [&] { return done(m.search_chat_history({.query = "hello"}, t)); }},
      {"record_usage_metrics", [&] { return m.record_usage_metrics(s.id, std::nullopt, {}, "model", {}, t); }},
      {"get_session_usage_totals", [&] { return done(m.get_session_usage_totals(s.id, t)); }},
      {"get_session_with_usage_totals", [&] { return done(m.get_session_with_usage_totals(s.id, t)); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    expect_cancelled(operation());
  }
  EXPECT_EQ(contents(), before);
}

TEST_F(CancellationTest, CancelEndsTheWaitForAPooledConnection) {
  Session s = create();
  auto pool = manager().storage()->pool(token_);
  ASSERT_TRUE(pool);
  std::vector<sqlite::PooledConnection> taken;
  for (std::size_t i = 0; i < sqlite::PoolOptions{}.max_connections; ++i) {
    auto c = pool->acquire(token_);
    ASSERT_TRUE(c) << c.error().full_message();
    taken.push_back(std::move(*c));
  }

  base::CancellationToken token;
  auto added = std::async(std::launch::async,
                          [&] { return manager().add_message(s.id, text_message(Role::User, "late", 1), token); });
  while (pool->waiting() != 1) std::this_thread::sleep_for(1ms);
  token.cancel();
  // Not left to the pool's own time-out, which would fail differently.
  expect_cancelled(added.get());
  EXPECT_EQ(pool->waiting(), 0u);

  taken.clear();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
}

TEST_F(CancellationTest, CancelEndsTheWaitForAnotherWritersLock) {
  Session s = create();
  Writer writer = lock_database();

  base::CancellationToken token;
  auto added = std::async(std::launch::async,
                          [&] { return manager().add_message(s.id, text_message(Role::User, "late", 1), token); });
  std::this_thread::sleep_for(50ms);  // most likely waiting for the lock by now; either way it must end
  token.cancel();
  // Left alone it would wait out the store's 30 s busy timeout and fail as busy.
  expect_cancelled(added.get());

  ASSERT_TRUE(writer.tx->commit());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
  EXPECT_TRUE(manager().add_message(s.id, text_message(Role::User, "now", 2), token_));
}

TEST_F(CancellationTest, CancelledFirstOpensLeaveTheOpenToTheNextCall) {
  // A new file is being made by someone else: the first open waits to write
  // the schema, and a second caller waits behind the first.
  Writer writer = lock_database();
  base::CancellationToken first_token;
  base::CancellationToken second_token;
  auto first = std::async(std::launch::async, [&] { return manager().storage()->pool(first_token); });
  std::this_thread::sleep_for(50ms);  // most likely opening by now; the outcomes are the same either way
  auto second = std::async(std::launch::async, [&] { return manager().storage()->pool(second_token); });

  second_token.cancel();
  EXPECT_EQ(second.wait_for(60s), std::future_status::ready) << "still waiting behind the other caller";
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the other caller goes on waiting";
  first_token.cancel();
  expect_cancelled(first.get());
  expect_cancelled(second.get());

  ASSERT_TRUE(writer.tx->rollback());
  EXPECT_EQ(scalar("SELECT MAX(version) FROM schema_version"), "17");
}

}  // namespace
}  // namespace nuvex::session
