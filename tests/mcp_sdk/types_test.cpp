#include "mcp_sdk/types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvex::mcp {
namespace {

template <class T>
Result<T> read(std::string_view text) {
  return base::read_json_text<T>(text);
}

TEST(McpContent, EveryKindRoundTripsInItsKeyOrder) {
  // Written forms; reading any of them and writing again must give the same text.
  const std::vector<std::string> forms = {
      R"({"type":"text","text":"hi"})",
      R"({"type":"text","text":"hi","_meta":{"k":[1]},"annotations":{"audience":["user","assistant"],"priority":0.5,"lastModified":"2025-01-01T00:00:00Z"}})",
      R"({"type":"image","data":"AAAA","mimeType":"image/png","annotations":{"priority":1.0}})",
      R"({"type":"audio","data":"UklG","mimeType":"audio/wav","_meta":{}})",
      R"({"type":"resource","resource":{"uri":"file:///a","mimeType":"text/plain","text":"body","_meta":{"x":1}}})",
      R"({"type":"resource","resource":{"uri":"file:///b","blob":"aGk="},"annotations":{"audience":["user"]}})",
      R"({"type":"resource_link","uri":"file:///c","name":"c","title":"C","description":"d","mimeType":"text/x","size":12,"icons":[{"src":"i.png"}],"_meta":{"m":true},"annotations":{}})",
  };
  for (const auto& form : forms) {
    auto c = read<Content>(form);
    ASSERT_TRUE(c) << form << ": " << c.error().message();
    EXPECT_EQ(base::write_compact(*c), form);
  }
}

TEST(McpContent, ReadRules) {
  struct Case {
    const char* in;
    const char* out_or_error;
    bool ok;
  };
  const Case cases[] = {
      // Tag anywhere, unknown keys ignored, null optional members absent.
      {R"({"text":"x","extra":1,"_meta":null,"annotations":null,"type":"text"})", R"({"type":"text","text":"x"})", true},
      // With both "text" and "blob", the text form is taken.
      {R"({"type":"resource","resource":{"uri":"u","blob":"aGk=","text":"t"}})",
       R"({"type":"resource","resource":{"uri":"u","text":"t"}})", true},
      {R"({"type":"video","data":"x"})",
       "unknown variant `video`, expected one of `text`, `image`, `audio`, `resource`, `resource_link`", false},
      {R"({"text":"x"})", "missing field `type`", false},
      {R"({"type":"image","data":"x"})", "missing field `mimeType`", false},
      {R"({"type":"text","text":1})", "invalid type: integer `1`, expected a string", false},
      {R"({"type":"text","text":"x","_meta":[]})", "invalid type: sequence, expected a map", false},
      {R"({"type":"text","text":"x","annotations":{"audience":["system"]}})",
       "unknown variant `system`, expected one of `user`, `assistant`", false},
      {R"({"type":"resource","resource":{"uri":"u"}})",
       "data did not match any variant of untagged enum ResourceContents", false},
      {R"({"type":"resource_link","uri":"u","name":"n","size":-1})", "invalid value: integer `-1`, expected u64",
       false},
      {R"({"type":"text","text":"a","text":"b"})", "duplicate field `text`", false},
  };
  for (const auto& c : cases) {
    auto r = read<Content>(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(base::write_compact(*r), c.out_or_error) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.out_or_error) << c.in;
    }
  }
}

TEST(McpContent, AnnotationsOfEveryKind) {
  Annotations a{std::vector<Role>{Role::User}, std::nullopt, std::nullopt};
  const std::vector<Content> items = {
      TextContent{"t", {}, a},
      ImageContent{"d", "image/png", {}, a},
      AudioContent{"d", "audio/wav", {}, a},
      EmbeddedResource{TextResourceContents{"u", {}, "t", {}}, {}, a},
      ResourceLink{"u", "n", {}, {}, {}, {}, {}, {}, a},
  };
  for (const auto& c : items) EXPECT_EQ(annotations_of(c), a) << c.index();
  EXPECT_FALSE(annotations_of(Content(TextContent{"t", {}, {}})));
}

TEST(CallToolRequestParams, WritesFixedOrderAndRefusesNonObjectArguments) {
  CallToolRequestParams p{Json{{"m", 1}}, "shell", Json{{"cmd", "ls"}}, Json::array({1}), Json("s")};
  EXPECT_EQ(base::write_compact(p),
            R"({"_meta":{"m":1},"name":"shell","arguments":{"cmd":"ls"},"inputResponses":[1],"requestState":"s"})");
  EXPECT_EQ(base::write_compact(CallToolRequestParams{{}, "x", {}, {}, {}}), R"({"name":"x"})");

  auto back = read<CallToolRequestParams>(base::write_compact(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);

  // A refused value is left as it was, so that a caller can read it another way.
  for (const char* text : {R"({"name":"x","arguments":"{}"})", R"({"name":"x","arguments":[1]})",
                           R"({"_meta":5,"name":"x","arguments":{"a":"long text"}})", R"({"arguments":{}})"}) {
    Json v = *base::parse_json(text);
    const Json before = v;
    EXPECT_FALSE(from_json(v, Tag<CallToolRequestParams>{})) << text;
    EXPECT_EQ(v, before) << text;
  }
}

TEST(CallToolResult, WritesFixedOrderAndNeedsContent) {
  CallToolResult r{"complete", {TextContent{"a", {}, {}}}, Json{{"n", 1}}, false, Json{{"m", 2}}};
  EXPECT_EQ(
      base::write_compact(r),
      R"({"resultType":"complete","content":[{"type":"text","text":"a"}],"structuredContent":{"n":1},"isError":false,"_meta":{"m":2}})");
  auto back = read<CallToolResult>(base::write_compact(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);

  auto minimal = read<CallToolResult>(R"({"content":[],"isError":null})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, CallToolResult{});
  EXPECT_EQ(base::write_compact(*minimal), R"({"content":[]})");

  auto missing = read<CallToolResult>(R"({"isError":true})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `content`");
}

TEST(ErrorData, DisplayAndRoundTrip) {
  struct Case {
    ErrorData error;
    const char* display;
    const char* json;
  };
  const Case cases[] = {
      {{-32602, "invalid", {}}, "-32602: invalid", R"({"code":-32602,"message":"invalid"})"},
      {{7, "m", Json{{"a", 1}}}, R"(7: m({"a":1}))", R"({"code":7,"message":"m","data":{"a":1}})"},
      {{0, "", Json("s")}, R"(0: ("s"))", R"({"code":0,"message":"","data":"s"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(base::write_compact(c.error), c.json);
    auto back = read<ErrorData>(c.json);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.error);
  }
  auto big = read<ErrorData>(R"({"code":2147483648,"message":"m"})");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("i32"), std::string::npos);
}

TEST(PromptMessage, RoundTrip) {
  PromptMessage m{Role::Assistant, TextContent{"hello", {}, {}}};
  const std::string text = base::write_compact(m);
  EXPECT_EQ(text, R"({"role":"assistant","content":{"type":"text","text":"hello"}})");
  auto back = read<PromptMessage>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace nuvex::mcp
