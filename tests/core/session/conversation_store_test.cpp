#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/regex.hpp"
#include "core/session/session_fixture.hpp"

namespace nuvex::session {
namespace {

using conversation::Conversation;
using conversation::Message;
using conversation::Role;
using testing::SessionFixture;

class ConversationStoreTest : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    id_ = create("conv").id;
  }

  void add(const Message& m) {
    auto done = manager().add_message(id_, m, token_);
    ASSERT_TRUE(done) << done.error().full_message();
  }
  void add_text(std::string_view text, std::int64_t created) { add(text_message(Role::User, text, created)); }
  void replace(std::vector<Message> messages) {
    auto done = manager().replace_conversation(id_, Conversation(std::move(messages)), token_);
    ASSERT_TRUE(done) << done.error().full_message();
  }

  // "text@time" of every stored message, in reading order.
  std::vector<std::string> stored() {
    auto s = manager().get_session(id_, true, token_);
    EXPECT_TRUE(s) << s.error().full_message();
    std::vector<std::string> out;
    if (!s) return out;
    for (const auto& m : s->conversation->messages()) out.push_back(fmt::format("{}@{}", m.as_concat_text(), m.created));
    return out;
  }
  std::string messages_count() {
    return scalar(fmt::format("SELECT COUNT(*) FROM messages WHERE session_id = '{}'", id_));
  }

  static Message tool_request_message(std::string_view id, std::optional<Json> meta,
                                      std::string_view request = "t1") {
    mcp::CallToolRequestParams call;
    call.name = "shell";
    return Message::assistant().with_id(std::string(id)).with_tool_request_with_metadata(
        std::string(request), conversation::ToolCall(call), std::nullopt, std::move(meta));
  }
  // The "_meta" of the n-th tool request block of the stored row `row_id`.
  std::string stored_meta(std::int64_t row_id, int n = 0) {
    return scalar(fmt::format(
        "SELECT json_extract(content_json, '$[{}]._meta') FROM messages WHERE id = {}", n, row_id));
  }

  std::string id_;
};

TEST_F(ConversationStoreTest, AddMessageNeverStoresATimeBeforeTheNewest) {
  add_text("first", 1000);
  add_text("second", 900);
  add_text("third", 1200);
  EXPECT_EQ(stored(), (std::vector<std::string>{"first@1000", "second@1000", "third@1200"}));
}

TEST_F(ConversationStoreTest, AddMessageTouchesTheSession) {
  exec(fmt::format("UPDATE sessions SET updated_at = '2000-01-01 00:00:00' WHERE id = '{}'", id_));
  add_text("hi", 5);
  EXPECT_NE(scalar(fmt::format("SELECT updated_at FROM sessions WHERE id = '{}'", id_)), "2000-01-01 00:00:00");
}

// A message stored without waiting for the disk is stored whole; the log
// is flushed behind it and the writer's commits wait for the disk again.
TEST_F(ConversationStoreTest, AMessageStoredSoonIsWholeAndLaterWritesWaitAgain) {
  const auto writer_level = [&] {
    auto pool = manager().storage()->pool(token_);
    EXPECT_TRUE(pool) << pool.error().full_message();
    auto writer = pool->acquire_writer(token_);
    EXPECT_TRUE(writer) << writer.error().full_message();
    auto level = (*writer)->prepare("PRAGMA synchronous");
    EXPECT_TRUE(level && level->step());
    return level ? level->column_int64(0) : -1;
  };
  const std::int64_t full = writer_level();
  ASSERT_GT(full, 1);
  auto done = manager().add_message(id_, text_message(Role::User, "soon", 7), token_, CommitWait::soon);
  ASSERT_TRUE(done) << done.error().full_message();
  add_text("then", 8);
  manager().storage()->log_flusher().wait_idle();
  EXPECT_EQ(writer_level(), full);
  EXPECT_EQ(stored(), (std::vector<std::string>{"soon@7", "then@8"}));
  EXPECT_EQ(scalar(fmt::format("SELECT content_json FROM messages WHERE session_id = '{}' ORDER BY id LIMIT 1", id_)),
            R"([{"type":"text","text":"soon"}])");
}

TEST_F(ConversationStoreTest, MessagesWithoutIdGetAFreshStorageId) {
  const Message plain = text_message(Role::User, "hi", 1);
  add(plain);
  add(plain);
  add(text_message(Role::User, "own", 2).with_id("mine"));
  auto s = manager().get_session(id_, true, token_);
  ASSERT_TRUE(s);
  const auto& m = s->conversation->messages();
  ASSERT_EQ(m.size(), 3u);
  auto pattern = base::Regex::compile(fmt::format("^msg_{}_[0-9a-f]{{8}}-[0-9a-f]{{4}}-4[0-9a-f]{{3}}-[0-9a-f]{{4}}-[0-9a-f]{{12}}$", id_));
  ASSERT_TRUE(pattern);
  EXPECT_TRUE(pattern->is_match(*m[0].id)) << *m[0].id;
  EXPECT_TRUE(pattern->is_match(*m[1].id)) << *m[1].id;
  EXPECT_NE(m[0].id, m[1].id);
  EXPECT_EQ(m[2].id, "mine");
}

TEST_F(ConversationStoreTest, AddMessageToUnknownSessionStoresNothing) {
  exec("UPDATE sessions SET updated_at = '2000-01-01 00:00:00'");
  EXPECT_FALSE(manager().add_message("20000101_7", text_message(Role::User, "x", 1), token_));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE updated_at != '2000-01-01 00:00:00'"), "0");
}

// Times are kept in the unit their writer gave (the terminal's shell
// commands carry milliseconds) and compared as stored, which is the order a
// conversation reads back in: a message after a millisecond row takes that
// row's time, so it still reads after it, and a cut falls on stored values.
TEST_F(ConversationStoreTest, TimesAreStoredAndComparedAsTheirWritersGaveThem) {
  add_text("ms", 1'700'000'010'500);
  add_text("s", 1'700'000'020);
  EXPECT_EQ(stored(), (std::vector<std::string>{"ms@1700000010500", "s@1700000010500"}));
  ASSERT_TRUE(manager().truncate_conversation(id_, 1'700'000'021, token_));
  EXPECT_EQ(messages_count(), "0");

  replace({text_message(Role::User, "r", 1'700'000'030'999), text_message(Role::User, "t", 5)});
  EXPECT_EQ(stored(), (std::vector<std::string>{"t@5", "r@1700000030999"}));
  ASSERT_TRUE(manager().truncate_conversation(id_, 1'700'000'031'000, token_));
  EXPECT_EQ(messages_count(), "2");
  ASSERT_TRUE(manager().truncate_conversation(id_, 1'700'000'030'999, token_));
  EXPECT_EQ(stored(), (std::vector<std::string>{"t@5"}));
}

TEST_F(ConversationStoreTest, ReplaceStoresEachMessageWithItsOwnTime) {
  add_text("old", 1);
  replace({text_message(Role::User, "five", 5), text_message(Role::Assistant, "three", 3),
           text_message(Role::User, "four", 4)});
  EXPECT_EQ(stored(), (std::vector<std::string>{"three@3", "four@4", "five@5"}));
  replace({});
  EXPECT_EQ(messages_count(), "0");
}

TEST_F(ConversationStoreTest, FailedReplaceKeepsTheOldConversation) {
  add_text("old", 1);
  exec("CREATE TRIGGER no_assistant BEFORE INSERT ON messages WHEN NEW.role = 'assistant' "
       "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  auto done = manager().replace_conversation(
      id_, Conversation({text_message(Role::User, "a", 2), text_message(Role::Assistant, "b", 3)}), token_);
  ASSERT_FALSE(done);
  EXPECT_EQ(stored(), (std::vector<std::string>{"old@1"}));
}

TEST_F(ConversationStoreTest, ReplaceOnUnknownSession) {
  EXPECT_FALSE(manager().replace_conversation("20000101_7", Conversation({text_message(Role::User, "a", 1)}), token_));
  EXPECT_TRUE(manager().replace_conversation("20000101_7", Conversation(), token_));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
}

TEST_F(ConversationStoreTest, TruncateRemovesFromTheGivenTimeOn) {
  replace({text_message(Role::User, "a", 998), text_message(Role::User, "b", 999),
           text_message(Role::User, "c", 1000), text_message(Role::User, "d", 1001)});
  ASSERT_TRUE(manager().truncate_conversation(id_, 1000, token_));
  EXPECT_EQ(stored(), (std::vector<std::string>{"a@998", "b@999"}));
  EXPECT_TRUE(manager().truncate_conversation("20000101_7", 0, token_));
}

TEST_F(ConversationStoreTest, TruncateFromMessageCutsItAndEverythingStoredAfterIt) {
  const auto other = create("other").id;
  ASSERT_TRUE(manager().add_message(other, text_message(Role::User, "elsewhere", 40).with_id("c"), token_));
  add(text_message(Role::User, "a", 10).with_id("a"));
  add(text_message(Role::User, "b", 20).with_id("b"));
  // Same time as b, a later row: goes with b's cut, stays for its own.
  add(text_message(Role::User, "c", 20).with_id("c"));
  add(text_message(Role::Assistant, "d", 30).with_id("d"));

  ASSERT_TRUE(manager().storage()->truncate_conversation_from_message(id_, "unknown", token_));
  EXPECT_EQ(messages_count(), "4");
  ASSERT_TRUE(manager().storage()->truncate_conversation_from_message(id_, "c", token_));
  EXPECT_EQ(stored(), (std::vector<std::string>{"a@10", "b@20"}));
  ASSERT_TRUE(manager().storage()->truncate_conversation_from_message(id_, "b", token_));
  EXPECT_EQ(stored(), (std::vector<std::string>{"a@10"}));
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM messages WHERE session_id = '{}'", other)), "1");
}

TEST_F(ConversationStoreTest, TruncateFromMessageComparesTimesAsStored) {
  add(text_message(Role::User, "before", 1'700'000'040).with_id("before"));
  // A row stamped in milliseconds, then one in seconds written past the
  // store: it reads before the millisecond row and stays with the rows
  // before the cut.
  exec(
      fmt::format("INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, metadata_json) "
                  "VALUES ('ms', '{}', 'user', '[]', 1700000050000, '{{}}')",
                  id_));
  exec(
      fmt::format("INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, metadata_json) "
                  "VALUES ('seconds', '{}', 'user', '[]', 1700000060, '{{}}')",
                  id_));
  ASSERT_TRUE(manager().storage()->truncate_conversation_from_message(id_, "ms", token_));
  EXPECT_EQ(scalar(fmt::format(
                "SELECT group_concat(message_id) FROM (SELECT message_id FROM messages WHERE session_id = '{}' "
                "ORDER BY id)",
                id_)),
            "before,seconds");
}

// --- Tool request metadata ------------------------------------------------------

TEST(MergeToolMeta, Cases) {
  struct Case {
    std::optional<Json> existing;
    Json update;
    std::string merged;
  };
  const std::vector<Case> cases = {
      {Json::parse(R"({"a":1,"b":2})"), Json::parse(R"({"b":3,"c":4})"), R"({"a":1,"b":3,"c":4})"},
      {std::nullopt, Json(5), "{}"},
      {Json("text"), Json::parse(R"({"x":1})"), R"({"x":1})"},
      {Json::parse(R"({"a":1})"), Json::parse(R"({"a":null})"), R"({"a":null})"},
      {Json::array({1}), Json::parse(R"({"z":1,"y":2})"), R"({"z":1,"y":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::to_compact(merge_tool_meta(c.existing, c.update)), c.merged);
}

TEST_F(ConversationStoreTest, ToolRequestMetaIsMergedIntoTheFirstMatchingBlock) {
  Message m = tool_request_message("m1", Json::parse(R"({"a":1,"b":2})"));
  mcp::CallToolRequestParams call;
  call.name = "other";
  m = std::move(m).with_tool_request_with_metadata("t1", conversation::ToolCall(call), std::nullopt, std::nullopt);
  add(m);
  ASSERT_TRUE(manager().update_tool_request_meta(id_, "t1", Json::parse(R"({"b":3,"c":4})"), token_));
  auto row = std::stoll(scalar("SELECT id FROM messages WHERE message_id = 'm1'"));
  EXPECT_EQ(stored_meta(row, 0), R"({"a":1,"b":3,"c":4})");
  EXPECT_EQ(stored_meta(row, 1), "<null>");
}

TEST_F(ConversationStoreTest, ToolRequestMetaRewritesOnlyTheOldestRowOfAMessageId) {
  replace({tool_request_message("m1", std::nullopt), tool_request_message("m1", std::nullopt)});
  ASSERT_TRUE(manager().update_tool_request_meta(id_, "t1", Json::parse(R"({"title":"x"})"), token_));
  EXPECT_EQ(scalar("SELECT group_concat(IFNULL(json_extract(content_json, '$[0]._meta.title'), '-'), ',') "
                   "FROM (SELECT content_json FROM messages ORDER BY id)"),
            "x,-");
}

TEST_F(ConversationStoreTest, ToolRequestMetaSearchSeesOnlyTheHundredNewestRows) {
  std::vector<Message> messages{tool_request_message("m0", std::nullopt)};
  for (int i = 1; i <= 100; ++i) messages.push_back(text_message(Role::User, "x", i));
  replace(messages);
  const std::string before = scalar("SELECT content_json FROM messages WHERE message_id = 'm0'");
  EXPECT_TRUE(manager().update_tool_request_meta(id_, "t1", Json::parse(R"({"a":1})"), token_));
  EXPECT_EQ(scalar("SELECT content_json FROM messages WHERE message_id = 'm0'"), before);

  // One row fewer and it is found.
  exec(fmt::format("DELETE FROM messages WHERE id = (SELECT MAX(id) FROM messages)"));
  EXPECT_TRUE(manager().update_tool_request_meta(id_, "t1", Json::parse(R"({"a":1})"), token_));
  EXPECT_NE(scalar("SELECT content_json FROM messages WHERE message_id = 'm0'"), before);
}

TEST_F(ConversationStoreTest, ToolRequestMetaOddRows) {
  // A request stored without a message id cannot be addressed: nothing changes.
  add(tool_request_message("m1", std::nullopt));
  exec("UPDATE messages SET message_id = NULL");
  const std::string before = scalar("SELECT content_json FROM messages");
  EXPECT_TRUE(manager().update_tool_request_meta(id_, "t1", Json::parse(R"({"a":1})"), token_));
  EXPECT_EQ(scalar("SELECT content_json FROM messages"), before);
  EXPECT_TRUE(manager().update_tool_request_meta("20000101_7", "t1", Json::object(), token_));

  // A newer row whose content does not read ends the search with its error.
  exec(fmt::format("INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp) "
                   "VALUES ('bad', '{}', 'user', 'not json', 5)",
                   id_));
  EXPECT_FALSE(manager().update_tool_request_meta(id_, "t1", Json::parse(R"({"a":1})"), token_));
}

TEST_F(ConversationStoreTest, WriteEachMergesToolRequestMetaUnderASavepointOfItsOwn) {
  add(tool_request_message("m1", std::nullopt));
  add(tool_request_message("m2", std::nullopt, "t2"));
  exec("CREATE TRIGGER refuse_row BEFORE INSERT ON messages WHEN NEW.message_id = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'row refused'); END");
  const ToolRequestMetaWrite located{"t1", Json::parse(R"({"a":1})"), std::nullopt};
  const ToolRequestMetaWrite addressed{"t2", Json::parse(R"({"b":2})"), "m2"};
  const ToolRequestMetaWrite unknown{"t9", Json::parse(R"({"c":3})"), std::nullopt};
  const Message refused = text_message(Role::User, "no", 5).with_id("bad");
  const ToolRequestMetaWrite after{"t1", Json::parse(R"({"z":0})"), "m1"};
  const std::vector<SessionWrite> writes{{.tool_request_meta = &located},
                                         {.tool_request_meta = &addressed},
                                         {.tool_request_meta = &unknown},
                                         {.message = &refused},
                                         {.tool_request_meta = &after}};
  auto written = manager().write_each(id_, writes, token_);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().full_message().find("row refused"), std::string::npos);
  // The marks before the refused row are committed, the one after it never ran.
  EXPECT_EQ(stored_meta(std::stoll(scalar("SELECT id FROM messages WHERE message_id = 'm1'"))), R"({"a":1})");
  EXPECT_EQ(stored_meta(std::stoll(scalar("SELECT id FROM messages WHERE message_id = 'm2'"))), R"({"b":2})");
  EXPECT_EQ(messages_count(), "2");
}

// --- Deleting and exporting -------------------------------------------------------

TEST_F(ConversationStoreTest, DeleteRemovesTheSessionWithItsRowsButNotItsChildren) {
  add_text("hi", 1);
  exec(fmt::format("INSERT INTO usage_ledger (session_id, created_timestamp) VALUES ('{}', 1)", id_));
  auto child = create("child");
  ASSERT_TRUE(manager().update(child.id).parent_session_id(id_).apply(token_));

  auto missing = manager().delete_session("20000101_7", token_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Session not found");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), "2");

  ASSERT_TRUE(manager().delete_session(id_, token_));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM usage_ledger"), "0");
  EXPECT_EQ(scalar(fmt::format("SELECT parent_session_id FROM sessions WHERE id = '{}'", child.id)), id_);
}

TEST_F(ConversationStoreTest, ExportIsThePrettySessionJsonWithItsMessages) {
  add_text("hello", 1);
  auto text = manager().export_session(id_, token_);
  ASSERT_TRUE(text) << text.error().full_message();
  EXPECT_TRUE(text->starts_with("{\n  \"id\": ")) << *text;
  EXPECT_TRUE(text->ends_with("}"));
  EXPECT_NE(text->find("hello"), std::string::npos);

  auto missing = manager().export_session("20000101_7", token_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Session not found");
}

}  // namespace
}  // namespace nuvex::session
