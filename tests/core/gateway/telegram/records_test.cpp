#include "core/gateway/telegram/telegram_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvex::gateway::telegram {
namespace {

using Updates = TelegramResponse<std::vector<TelegramUpdate>>;

TEST(TelegramRecords, ReadsAnUpdateBatchIgnoringUnknownKeysAndNulls) {
  auto batch = read_response<std::vector<TelegramUpdate>>(R"({
    "ok": true, "extra": 1,
    "result": [
      {"update_id": 7, "edited_message": {},
       "message": {"message_id": 5, "date": 1, "text": "hi", "voice": null,
                   "from": {"id": 42, "is_bot": false, "first_name": "Ada", "last_name": "L", "username": null},
                   "chat": {"id": 42, "type": "private", "first_name": "Ada"}}},
      {"update_id": 8}
    ]})");
  ASSERT_TRUE(batch) << batch.error().full_message();
  ASSERT_TRUE(batch->result);
  ASSERT_EQ(batch->result->size(), 2u);
  const auto& message = *(*batch->result)[0].message;
  EXPECT_EQ(message.message_id, 5);
  EXPECT_EQ(message.chat.type, "private");
  EXPECT_EQ(message.from->id, 42);
  EXPECT_EQ(message.from->last_name, "L");
  EXPECT_FALSE(message.from->username);
  EXPECT_FALSE(message.voice);
  EXPECT_FALSE((*batch->result)[1].message);
}

TEST(TelegramRecords, RefusesBodiesThatBreakTheRecords) {
  struct Case {
    const char* body;
    const char* error;  // part of the full message
  } cases[] = {
      {R"({"result": []})", "missing field `ok`"},
      {R"({"ok": true, "result": [{"message": {}}]})", "missing field"},
      {R"({"ok": true, "result": [{"update_id": 1, "message": {"message_id": 1}}]})", "missing field `chat`"},
      {R"({"ok": true, "ok": false})", "duplicate field `ok`"},
      {R"({"ok": true, "result": [{"update_id": 1, "message": "text"}]})", "struct TelegramMessage"},
      {R"({"ok": true, "result": ["x"]})", "struct TelegramUpdate"},
      {R"({"ok": true, "result": [{"update_id": 1, "message": {"message_id": 1, "chat": {"id": 1}}}]})",
       "missing field `type`"},
      {R"({"ok": true, "result": [{"update_id": 1, "message": {"message_id": 1, "chat": {"id": 1, "type": "private"},
          "from": {"id": 1}}}]})",
       "missing field `first_name`"},
      {R"({"ok": true, "result": [{"update_id": 1, "message": {"message_id": 1, "chat": {"id": 1, "type": "private"},
          "voice": {"duration": 3}}}]})",
       "missing field `file_id`"},
      {"<html>Bad Gateway</html>", ""},
  };
  for (const auto& c : cases) {
    auto read = read_response<std::vector<TelegramUpdate>>(c.body);
    ASSERT_FALSE(read) << c.body;
    EXPECT_NE(read.error().full_message().find(c.error), std::string::npos)
        << c.body << " gave " << read.error().full_message();
  }
}

TEST(TelegramRecords, WritesTheRichMessageRequestInKeyOrder) {
  const SendRichMessageRequest request{42, InputRichMessage{"*hi*"}};
  EXPECT_EQ(base::to_compact(to_json(request)), R"({"chat_id":42,"rich_message":{"markdown":"*hi*"}})");
}

TEST(TelegramRecords, ReadsAFileWithOrWithoutItsPath) {
  auto with = read_response<TelegramFile>(R"({"ok":true,"result":{"file_id":"f","file_path":"voice/a.oga"}})");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->result->file_path, "voice/a.oga");
  auto without = read_response<TelegramFile>(R"({"ok":false,"description":"Bad Request"})");
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->result);
  EXPECT_EQ(without->description, "Bad Request");
}

}  // namespace
}  // namespace nuvex::gateway::telegram
