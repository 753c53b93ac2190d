#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/turn/persist_fixture.hpp"

namespace nuvex::turn::testing_support {
namespace {

using conversation::Message;
using conversation::MessageMetadata;

class MessageMetadataTest : public PersistTest {
 protected:
  base::Result<void> hide_from_agent(const std::string& session_id, const std::string& message_id) {
    return sessions->storage()->update_message_metadata(session_id, message_id,
                                                        [](MessageMetadata m) {
                                                          m.agent_visible = false;
                                                          return m;
                                                        },
                                                        {});
  }

  std::vector<std::string> metadata_rows() {
    return rows("SELECT session_id, message_id, metadata_json FROM messages ORDER BY id");
  }
};

TEST_F(MessageMetadataTest, ChangesOnlyThatMessageOfThatSessionAndKeepsTheOtherFields) {
  auto s = new_session();
  auto other = new_session();
  auto summary = Message::user().with_text("call").with_id("msg_a");
  summary.metadata.steer = true;
  summary.metadata.usage.emplace().input_tokens = 7;
  ASSERT_TRUE(sessions->add_message(s.id, summary, {}));
  ASSERT_TRUE(sessions->add_message(s.id, Message::user().with_text("next").with_id("msg_b"), {}));
  ASSERT_TRUE(sessions->add_message(other.id, Message::user().with_text("same id").with_id("msg_a"), {}));

  ASSERT_TRUE(hide_from_agent(s.id, "msg_a"));

  auto stored = stored_messages(s.id);
  ASSERT_EQ(stored.size(), 2u);
  auto expected = summary.metadata;
  expected.agent_visible = false;
  EXPECT_EQ(stored[0].metadata, expected);
  EXPECT_TRUE(stored[1].metadata.agent_visible);
  EXPECT_TRUE(stored_messages(other.id)[0].metadata.agent_visible);
}

TEST_F(MessageMetadataTest, MetadataNeverWrittenReadsAsTheDefault) {
  auto s = new_session();
  exec(
      fmt::format("INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, "
                  "metadata_json) VALUES ('msg_old', '{}', 'user', '[]', 1, NULL)",
                  s.id));
  ASSERT_TRUE(hide_from_agent(s.id, "msg_old"));
  EXPECT_EQ(rows("SELECT json_extract(metadata_json, '$.agentVisible'), json_extract(metadata_json, "
                 "'$.userVisible') FROM messages"),
            std::vector<std::string>{"0|1"});
}

TEST_F(MessageMetadataTest, FailuresWriteNothing) {
  auto s = new_session();
  ASSERT_TRUE(sessions->add_message(s.id, Message::user().with_text("hi").with_id("msg_a"), {}));
  exec(
      fmt::format("INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, "
                  "metadata_json) VALUES ('msg_broken', '{}', 'user', '[]', 1, '{{broken')",
                  s.id));
  const auto before = metadata_rows();

  auto missing = hide_from_agent(s.id, "msg_none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Message not found");
  EXPECT_FALSE(hide_from_agent("20990101_1", "msg_a"));
  EXPECT_FALSE(hide_from_agent(s.id, "msg_broken"));
  EXPECT_FALSE(sessions->storage()->update_message_metadata(
      s.id, "msg_a", [](MessageMetadata m) { return m; }, cancelled()));
  EXPECT_EQ(metadata_rows(), before);
}

}  // namespace
}  // namespace nuvex::turn::testing_support
