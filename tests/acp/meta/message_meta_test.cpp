#include "acp/meta/message_meta.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nuvex::acp::message_meta {
namespace {

using conversation::Message;

Message assistant_cut_off() {
  Message m = Message::assistant();
  m.created = 1700;
  m.metadata.output_token_limit_reached = true;
  return m;
}

acp_sdk::TextContent text(std::string value) {
  acp_sdk::TextContent t;
  t.text = std::move(value);
  return t;
}

Json nuvex_of(const acp_sdk::ContentChunk& chunk) { return chunk.meta->at("nuvex"); }

TEST(MessageMeta, ChunkObjectHoldsOnlyWhatTheMessageHas) {
  struct Case {
    const char* name;
    Message message;
    const char* expected;
  };
  Message plain = Message::user();
  plain.created = 5;
  Message full = Message::user().with_id("msg_1");
  full.created = 6;
  full.metadata.steer = true;
  Message cut_with_text = assistant_cut_off().with_text("partial");
  Message user_placeholder = Message::user().with_text(std::string(kOutputTokenLimitPlaceholder));
  user_placeholder.created = 7;
  user_placeholder.metadata.output_token_limit_reached = true;
  const Case cases[] = {
      {"no id, no steer", plain, R"({"created":5})"},
      {"id and steer", full, R"({"created":6,"messageId":"msg_1","steer":true})"},
      {"cut with real text", cut_with_text, R"({"created":1700,"outputTokenLimitReached":true})"},
      // Only an assistant answer can be the placeholder.
      {"user placeholder text", user_placeholder, R"({"created":7,"outputTokenLimitReached":true})"},
  };
  for (const auto& c : cases) {
    auto chunk = content_chunk_for_message(c.message, text("t"));
    EXPECT_EQ(base::to_compact(nuvex_of(chunk)), c.expected) << c.name;
    EXPECT_EQ(chunk.message_id, c.message.id) << c.name;
  }
}

TEST(MessageMeta, EmptyCutOffAnswerBecomesOneMarkedPlaceholderChunk) {
  Message filled = populate_output_token_limit_content(assistant_cut_off());
  ASSERT_EQ(filled.content.size(), 1u);
  EXPECT_EQ(filled.content[0].as<mcp::TextContent>()->text, kOutputTokenLimitPlaceholder);
  auto chunk = content_chunk_for_message(filled, text(std::string(kOutputTokenLimitPlaceholder)));
  EXPECT_EQ(base::to_compact(nuvex_of(chunk)),
            R"({"created":1700,"outputTokenLimitReached":true,"fallbackContent":true})");

  // Content already there, a user message, or no cut: unchanged.
  Message with_text = assistant_cut_off().with_text("x");
  EXPECT_EQ(populate_output_token_limit_content(with_text), with_text);
  Message user = Message::user();
  user.metadata.output_token_limit_reached = true;
  EXPECT_EQ(populate_output_token_limit_content(user), user);
  Message not_cut = Message::assistant();
  EXPECT_EQ(populate_output_token_limit_content(not_cut), not_cut);
}

TEST(MessageMeta, ExtendKeepsOtherKeysAndReplacesANonObject) {
  Message m = Message::user().with_id("msg_2");
  m.created = 9;
  Json meta = Json{{"nuvex", Json{{"toolCall", Json{{"toolName", "shell"}}}, {"created", 1}}}, {"other", 1}};
  extend_message_meta(meta, m, false);
  EXPECT_EQ(base::to_compact(meta),
            R"({"nuvex":{"toolCall":{"toolName":"shell"},"created":9,"messageId":"msg_2"},"other":1})");

  Json text = Json{{"nuvex", "text"}};
  extend_message_meta(text, m, true);
  EXPECT_EQ(base::to_compact(text), R"({"nuvex":{"created":9,"messageId":"msg_2","steer":true}})");
}

}  // namespace
}  // namespace nuvex::acp::message_meta
