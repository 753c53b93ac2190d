#include <gtest/gtest.h>

#include "provider_types/conversation/message.hpp"

namespace nuvex::conversation {
namespace {

const std::string kTag = "\xF3\xA0\x80\x81";  // U+E0001, a Unicode tag character

std::optional<mcp::Annotations> assistant_only() {
  mcp::Annotations a;
  a.audience = std::vector<Role>{Role::Assistant};
  return a;
}

mcp::TextContent text_item(std::string text) {
  mcp::TextContent t;
  t.text = std::move(text);
  t.meta = Json{{"k", "v"}};
  t.annotations = assistant_only();
  return t;
}

mcp::BlobResourceContents blob(std::string base64, std::optional<std::string> mime_type) {
  mcp::BlobResourceContents b;
  b.uri = "file:///x";
  b.blob = std::move(base64);
  b.mime_type = std::move(mime_type);
  return b;
}

TEST(McpContent, TextAndImageKeepEverything) {
  const auto text = text_item("tagged" + kTag);
  EXPECT_EQ(MessageContentBlock::from(text), MessageContentBlock(text));

  mcp::ImageContent image;
  image.data = "AAAA";
  image.mime_type = "image/png";
  image.annotations = assistant_only();
  EXPECT_EQ(MessageContentBlock::from(image), MessageContentBlock(image));
}

TEST(McpContent, UnsupportedItemsBecomePlainTexts) {
  mcp::AudioContent audio;
  audio.data = "AAAA";
  audio.mime_type = "audio/wav";
  audio.annotations = assistant_only();
  EXPECT_EQ(MessageContentBlock::from(audio), MessageContentBlock::text("[Audio content: not supported]"));

  mcp::ResourceLink link;
  link.uri = "file:///a";
  link.name = "a";
  link.annotations = assistant_only();
  EXPECT_EQ(MessageContentBlock::from(link), MessageContentBlock::text("[Resource link]"));
}

TEST(McpContent, EmbeddedResourceBecomesItsTextWithoutAnnotations) {
  mcp::TextResourceContents contents;
  contents.uri = "file:///notes.txt";
  contents.text = "notes" + kTag;
  mcp::EmbeddedResource resource;
  resource.resource = contents;
  resource.annotations = assistant_only();
  resource.meta = Json{{"k", "v"}};
  EXPECT_EQ(MessageContentBlock::from(resource), MessageContentBlock::text("notes"));
}

TEST(McpContent, ResourceText) {
  struct Case {
    std::string name;
    mcp::ResourceContents resource;
    std::string expected;
  };
  mcp::TextResourceContents text;
  text.uri = "file:///t";
  text.text = "e\xCC\x81" + kTag;
  const std::vector<Case> cases = {
      {"text resource is sanitised", text, "\xC3\xA9"},
      {"blob holding UTF-8", blob("aGk=", "text/plain"), "hi"},
      {"blob holding UTF-8 with tags", blob("aGnzoICB", std::nullopt), "hi"},
      {"binary blob names its type", blob("/9j/4A==", "image/jpeg"), "[Binary content (image/jpeg) - 4 bytes]"},
      {"binary blob without a type", blob("/9j/4A==", std::nullopt),
       "[Binary content (application/octet-stream) - 4 bytes]"},
      {"invalid Base64 is its own text", blob("not base64!" + kTag, "image/png"), "not base64!"},
      {"empty blob", blob("", std::nullopt), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_text_from_resource(c.resource), c.expected);
  }
}

TEST(McpPrompt, BecomesAOneBlockMessageOfItsRole) {
  const auto before = Message::user().created;
  const auto user = Message::from(mcp::PromptMessage{Role::User, text_item("hi" + kTag)});
  EXPECT_EQ(user.role, Role::User);
  EXPECT_EQ(user.id, std::nullopt);
  EXPECT_GE(user.created, before);
  EXPECT_EQ(user.metadata, MessageMetadata{});
  // Only the text is cleaned; meta and annotations stay.
  EXPECT_EQ(user.content, (std::vector<MessageContentBlock>{text_item("hi")}));

  mcp::ResourceLink link;
  link.uri = "file:///a";
  link.name = "a";
  const auto assistant = Message::from(mcp::PromptMessage{Role::Assistant, link});
  EXPECT_EQ(assistant.role, Role::Assistant);
  EXPECT_EQ(assistant.content, (std::vector<MessageContentBlock>{MessageContentBlock::text("[Resource link]")}));
}

}  // namespace
}  // namespace nuvex::conversation
