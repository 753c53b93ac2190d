// A session read again comes from the conversation the storage keeps; after
// every kind of write, by the store or behind its back, that read must give
// what a storage that kept nothing reads from the same file.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/session/session_fixture.hpp"
#include "core/session/turn_lease.hpp"
#include "store/sqlite/sqlite.hpp"

namespace nuvex::session {
namespace {

using conversation::Conversation;
using conversation::Message;
using conversation::Role;
using testing::SessionFixture;

class ConversationCacheTest : public SessionFixture {
 protected:
  void add(const std::string& id, const Message& m) {
    auto done = manager().add_message(id, m, token_);
    ASSERT_TRUE(done) << done.error().full_message();
  }

  Session read(SessionManager& from, const std::string& id) {
    auto s = from.get_session(id, true, token_);
    EXPECT_TRUE(s) << s.error().full_message();
    return s ? std::move(*s) : Session{};
  }

  // A store over the same folder that has kept nothing, as another process.
  SessionManager other() {
    auto m = SessionManager::create(data_dir_);
    EXPECT_TRUE(m) << m.error().full_message();
    return std::move(*m);
  }

  static Message tool_request(std::string_view message_id, std::string_view request_id, std::int64_t created) {
    mcp::CallToolRequestParams call;
    call.name = "shell";
    Message m = Message::assistant().with_id(std::string(message_id)).with_tool_request(std::string(request_id), call);
    m.created = created;
    return m;
  }
  static Message with_id(Message m, std::string_view id) {
    m.id = std::string(id);
    return m;
  }
};

TEST_F(ConversationCacheTest, ASecondReadMatchesAColdReadAfterEveryKindOfWrite) {
  using Write = std::function<void(const std::string&)>;
  const std::int64_t t0 = 1'700'000'000;
  struct Case {
    const char* name;
    Write write;
  };
  const std::vector<Case> cases = {
      {"an added message",
       [&](const std::string& id) { add(id, with_id(text_message(Role::User, "next", t0 + 9), "m9")); }},
      {"a streamed piece of the newest message, folded into it",
       [&](const std::string& id) { add(id, with_id(text_message(Role::Assistant, " more", t0 + 9), "m3")); }},
      {"a message without id", [&](const std::string& id) { add(id, text_message(Role::User, "no id", t0 + 9)); }},
      {"a message older than the newest, stored at the newest's time",
       [&](const std::string& id) { add(id, with_id(text_message(Role::User, "late", t0 - 50), "m8")); }},
      {"metadata changed in place",
       [&](const std::string& id) {
         ASSERT_TRUE(manager().storage()->update_message_metadata(id, "m1", [](conversation::MessageMetadata m) {
           m.agent_visible = false;
           return m;
         }));
       }},
      {"a message hidden from the user in place",
       [&](const std::string& id) {
         ASSERT_TRUE(manager().storage()->update_message_metadata(id, "m3", [](conversation::MessageMetadata m) {
           m.user_visible = false;
           return m;
         }));
       }},
      {"a tool request's meta changed in place",
       [&](const std::string& id) {
         ASSERT_TRUE(manager().update_tool_request_meta(id, "t1", Json::parse(R"({"k":1})"), token_));
       }},
      {"a tool request's meta merged in the transaction that adds a message",
       [&](const std::string& id) {
         const ToolRequestMetaWrite mark{"t1", Json::parse(R"({"k":1})"), std::nullopt};
         const Message next = with_id(text_message(Role::User, "next", t0 + 9), "m9");
         const std::vector<SessionWrite> writes{{.tool_request_meta = &mark}, {.message = &next}};
         ASSERT_TRUE(manager().write_each(id, writes, token_));
       }},
      {"a message added, then its request's meta by message id, in one transaction",
       [&](const std::string& id) {
         const Message next = tool_request("m9", "t9", t0 + 9);
         const ToolRequestMetaWrite mark{"t9", Json::parse(R"({"k":1})"), "m9"};
         const std::vector<SessionWrite> writes{{.message = &next}, {.tool_request_meta = &mark}};
         ASSERT_TRUE(manager().write_each(id, writes, token_));
       }},
      {"truncated", [&](const std::string& id) { ASSERT_TRUE(manager().truncate_conversation(id, t0 + 1, token_)); }},
      {"replaced",
       [&](const std::string& id) {
         ASSERT_TRUE(manager().replace_conversation(
             id, Conversation({with_id(text_message(Role::User, "only", t0), "r1")}), token_));
       }},
      {"a row another writer stored before the newest",
       [&](const std::string& id) { store(id, with_id(text_message(Role::User, "sneaked in", t0 - 5), "x1")); }},
      {"a row another writer deleted",
       [&](const std::string&) { exec("DELETE FROM messages WHERE message_id = 'm2'"); }},
      {"a message another process added",
       [&](const std::string& id) {
         auto o = other();
         ASSERT_TRUE(o.add_message(id, with_id(text_message(Role::User, "from afar", t0 + 9), "o1"), token_));
       }},
      {"a legacy row in milliseconds, then an added message",
       [&](const std::string& id) {
         store(id, with_id(text_message(Role::User, "legacy", (t0 + 5) * 1000), "l1"));
         read(manager(), id);
         add(id, with_id(text_message(Role::User, "after legacy", t0 + 9), "m9"));
       }},
      {"a damaged row", [&](const std::string& id) { store_raw(id, "user", "not json", t0 + 9); }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = create().id;
    add(id, with_id(text_message(Role::User, "first", t0), "m1"));
    add(id, tool_request("m2", "t1", t0 + 1));
    add(id, with_id(text_message(Role::Assistant, "answer", t0 + 2), "m3"));
    read(manager(), id);
    ASSERT_TRUE(manager().storage()->conversation_cache().contains(id));

    c.write(id);
    const Session warm = read(manager(), id);
    auto o = other();
    const Session cold = read(o, id);
    ASSERT_TRUE(warm.conversation && cold.conversation);
    EXPECT_EQ(warm.conversation->messages(), cold.conversation->messages());
    EXPECT_EQ(warm.message_count, cold.message_count);
    EXPECT_EQ(warm.last_message_at, cold.last_message_at);
    // And again, now from whatever the first of them kept.
    const Session again = read(manager(), id);
    EXPECT_EQ(again.conversation->messages(), cold.conversation->messages());
  }
}

TEST_F(ConversationCacheTest, ADeletedSessionIsNotReadFromMemory) {
  const std::string id = create().id;
  add(id, text_message(Role::User, "hello", 1'700'000'000));
  read(manager(), id);
  ASSERT_TRUE(manager().delete_session(id, token_));
  auto gone = manager().get_session(id, true, token_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Session not found");
  EXPECT_FALSE(manager().storage()->conversation_cache().contains(id));
}

// Counts the statements that count a session's rows.
class RowCounts : public sqlite::StatementObserver {
 public:
  void statement_started(std::string_view sql) override {
    if (sql.find("COUNT(*)") != std::string_view::npos) ++count;
  }
  void write_committing() override {}
  std::atomic<int> count{0};
};

// While nobody has committed since the connection that kept the entry last
// saw it, neither a read nor an added message counts the session's rows
// again; any commit elsewhere, or a change made on that very connection
// behind the store's back, makes the next read count them.
TEST_F(ConversationCacheTest, RowsAreCountedAgainOnlyAfterSomebodyElseCommitted) {
  auto counts = std::make_shared<RowCounts>();
  sqlite::set_statement_observer(counts);
  struct Uninstall {
    ~Uninstall() { sqlite::set_statement_observer(nullptr); }
  } uninstall;
  const std::int64_t t0 = 1'700'000'000;
  const std::string id = create().id;
  add(id, with_id(text_message(Role::User, "first", t0), "m1"));
  read(manager(), id);

  const int before = counts->count.load();
  read(manager(), id);
  add(id, with_id(text_message(Role::Assistant, "second", t0 + 1), "m2"));
  EXPECT_EQ(read(manager(), id).conversation->messages().size(), 2u);
  EXPECT_EQ(counts->count.load(), before);
  // Nor does a write that changes no message: a turn's lease taken and
  // given back.
  {
    auto lease = TurnLease::check(manager(), id, token_);
    ASSERT_TRUE(lease && (*lease)->take());
    (*lease)->release();
  }
  EXPECT_EQ(read(manager(), id).conversation->messages().size(), 2u);
  EXPECT_EQ(counts->count.load(), before);

  auto o = other();
  add(id, with_id(text_message(Role::User, "third", t0 + 2), "m3"));
  ASSERT_TRUE(o.add_message(id, with_id(text_message(Role::User, "from afar", t0 + 3), "o1"), token_));
  EXPECT_EQ(read(manager(), id).conversation->messages().size(), 4u);
  EXPECT_GT(counts->count.load(), before);

  read(manager(), id);
  const int settled = counts->count.load();
  exec("DELETE FROM messages WHERE message_id = 'm2'");
  EXPECT_EQ(read(manager(), id).conversation->messages().size(), 3u);
  EXPECT_GT(counts->count.load(), settled);
}

TEST(ConversationCacheBounds, TheLeastRecentlyUsedGoFirstAndOversizedAreNotKept) {
  ConversationCache cache(2, 100);
  auto entry = [](std::size_t bytes) {
    CachedConversation e;
    e.bytes = bytes;
    return e;
  };
  cache.store("a", entry(10), cache.generation());
  cache.store("b", entry(10), cache.generation());
  ASSERT_TRUE(cache.find("a", {}));  // "b" is now the least recently used
  cache.store("c", entry(10), cache.generation());
  EXPECT_TRUE(cache.contains("a"));
  EXPECT_FALSE(cache.contains("b"));
  EXPECT_TRUE(cache.contains("c"));

  cache.store("big", entry(101), cache.generation());
  EXPECT_FALSE(cache.contains("big"));
  cache.store("d", entry(91), cache.generation());  // one too many, and over the byte bound with "c"
  EXPECT_TRUE(cache.contains("d"));
  EXPECT_FALSE(cache.contains("a"));
  EXPECT_FALSE(cache.contains("c"));

  // A read that overlapped a dropped entry keeps nothing.
  const auto before = cache.generation();
  cache.invalidate("d");
  cache.store("e", entry(10), before);
  EXPECT_FALSE(cache.contains("e"));
}

}  // namespace
}  // namespace nuvex::session
