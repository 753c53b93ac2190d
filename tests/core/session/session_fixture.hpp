#pragma once

// A session manager over a fresh temporary data directory, with helpers to
// run raw SQL against its database and to build messages.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/session/session_manager.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::session::testing {

namespace fs = std::filesystem;

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto manager = SessionManager::create(data_dir_);
    ASSERT_TRUE(manager) << manager.error().full_message();
    manager_.emplace(std::move(*manager));
  }
  void TearDown() override { manager_.reset(); }

  SessionManager& manager() { return *manager_; }

  // A connection of the manager's own pool (the database is opened first).
  sqlite::PooledConnection connection() {
    auto pool = manager().storage()->pool(token_);
    EXPECT_TRUE(pool) << pool.error().full_message();
    auto conn = pool->acquire(token_);
    EXPECT_TRUE(conn) << conn.error().full_message();
    return std::move(*conn);
  }

  void exec(std::string_view sql) {
    auto conn = connection();
    auto done = conn->exec(sql);
    ASSERT_TRUE(done) << done.error().full_message();
  }

  // The first column of the first row as text, "<null>" or "<no row>".
  std::string scalar(std::string_view sql) {
    auto conn = connection();
    auto st = conn->prepare(sql);
    EXPECT_TRUE(st) << st.error().full_message();
    if (!st) return "<error>";
    auto row = st->step();
    EXPECT_TRUE(row) << row.error().full_message();
    if (!row || !*row) return "<no row>";
    return st->column_is_null(0) ? "<null>" : st->column_text(0);
  }

  Session create(std::string_view name = "", SessionType type = SessionType::User,
                 const fs::path& dir = "/tmp/project") {
    auto s = manager().create_session(dir, name, type, NuvexMode::Auto, token_);
    EXPECT_TRUE(s) << s.error().full_message();
    return s ? std::move(*s) : Session{};
  }

  // A message row written by SQL, as another writer (or damage) may leave it.
  void store_raw(std::string_view session_id, std::string_view role, std::string_view content_json,
                 std::int64_t created, std::optional<std::string> metadata_json = std::nullopt) {
    auto conn = connection();
    auto insert = conn->prepare(
        "INSERT INTO messages (session_id, role, content_json, created_timestamp, metadata_json) "
        "VALUES (?, ?, ?, ?, ?)");
    ASSERT_TRUE(insert) << insert.error().full_message();
    ASSERT_TRUE(insert->bind_text(1, session_id));
    ASSERT_TRUE(insert->bind_text(2, role));
    ASSERT_TRUE(insert->bind_text(3, content_json));
    ASSERT_TRUE(insert->bind_int64(4, created));
    ASSERT_TRUE(metadata_json ? insert->bind_text(5, *metadata_json) : insert->bind_null(5));
    auto done = insert->run();
    ASSERT_TRUE(done) << done.error().full_message();
  }

  // A message row as the store writes it, bypassing its time adjustment.
  void store(std::string_view session_id, const conversation::Message& m) {
    base::Json content = base::Json::array();
    for (const auto& block : m.content) content.push_back(conversation::to_json(block));
    store_raw(session_id, m.role == conversation::Role::User ? "user" : "assistant", base::to_compact(content),
              m.created, base::to_compact(conversation::to_json(m.metadata)));
  }

  static conversation::Message text_message(conversation::Role role, std::string_view text, std::int64_t created) {
    auto m = role == conversation::Role::User ? conversation::Message::user() : conversation::Message::assistant();
    m = std::move(m).with_text(text);
    m.created = created;
    return m;
  }

  const fakes::TempDir temp_{"nuvex-session"};
  const fs::path data_dir_ = temp_.path();
  std::optional<SessionManager> manager_;
  // For the store's calls, which all take a token; nothing cancels it.
  base::CancellationToken token_;
};

}  // namespace nuvex::session::testing
