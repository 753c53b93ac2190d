#include "provider_types/conversation/reply_ids.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/regex.hpp"
#include "provider_types/conversation/conversation.hpp"

namespace nuvex::conversation {
namespace {

bool generated(const std::optional<std::string>& id) {
  static const auto pattern =
      *base::Regex::compile("^msg_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return id && pattern.is_match(*id);
}

Message part(std::string id, std::string text) { return Message::assistant().with_text(text).with_id(std::move(id)); }

TEST(ReplyIds, AnIdTheSessionHoldsIsReplacedForEveryPartOfTheAnswer) {
  const std::vector<Message> earlier = {Message::user().with_text("hi").with_id("u1"), part("c1", "first answer"),
                                        Message::user().with_text("more").with_id("u2")};
  ReplyIds ids;
  Message head = part("c1", "sec");
  Message tail = part("c1", "ond");
  ids.assign(head, earlier);
  ids.assign(tail, earlier);
  EXPECT_TRUE(generated(head.id)) << *head.id;
  EXPECT_EQ(tail.id, head.id);
  // Folded into one message, apart from the earlier answer.
  Conversation conversation(earlier);
  conversation.push(head);
  conversation.push(tail);
  ASSERT_EQ(conversation.size(), 4u);
  EXPECT_EQ(conversation.messages().back().as_concat_text(), "second");

  // The next call's answer under the same id is yet another message.
  ReplyIds next;
  Message again = part("c1", "third");
  next.assign(again, conversation.messages());
  EXPECT_TRUE(generated(again.id));
  EXPECT_NE(again.id, head.id);
}

TEST(ReplyIds, AnIdNoEarlierMessageHoldsIsKept) {
  const std::vector<Message> earlier = {Message::user().with_text("hi").with_id("u1"), Message::user().with_text("x")};
  ReplyIds ids;
  Message fresh = part("chatcmpl-7", "answer");
  ids.assign(fresh, earlier);
  EXPECT_EQ(fresh.id, "chatcmpl-7");
  Message without = Message::assistant().with_text("no id");
  ids.assign(without, earlier);
  EXPECT_FALSE(without.id) << "messages without an id are the stream's to name";
  // A second answer of the same call with an id of its own keeps it too.
  Message other = part("item-2", "tool call");
  ids.assign(other, earlier);
  EXPECT_EQ(other.id, "item-2");
}

}  // namespace
}  // namespace nuvex::conversation
