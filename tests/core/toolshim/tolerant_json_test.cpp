#include "core/toolshim/tolerant_json.hpp"

#include <gtest/gtest.h>

namespace nuvex::toolshim {
namespace {

using base::Json;

TEST(DecodeQuotedString, CopiesEscapedCharactersLiterally) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {R"("ls -la")", "ls -la"},      {R"('ls')", "ls"},      {R"("")", ""},
      {R"("a\"b\\c\n")", "a\"b\\cn"}, {R"('it\'s')", "it's"}, {R"('mixed")", std::nullopt},
      {R"("open\")", std::nullopt},   {R"(")", std::nullopt}, {"plain", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(decode_quoted_string(text), expected) << text;
}

TEST(ParseJsonValueTolerant, RepairsOnlyInvalidEscapes) {
  EXPECT_EQ(parse_json_value_tolerant(R"( {"a": [1, true]} )"), Json::parse(R"({"a":[1,true]})"));
  EXPECT_EQ(parse_json_value_tolerant(R"({"path": "C:\Users\me\notes.txt"})"),
            (Json{{"path", "C:\\Users\\me\notes.txt"}}));  // \n stays a valid escape
  EXPECT_EQ(parse_json_value_tolerant(R"({"path": "C:\Temp\x"})"), (Json{{"path", "C:\\Temp\\x"}}));
  EXPECT_EQ(parse_json_value_tolerant(R"("ends with \)"), std::nullopt);  // unclosed string stays broken
  EXPECT_EQ(parse_json_value_tolerant("{\"a\": \"line\nbreak\"}"), std::nullopt);
  EXPECT_EQ(parse_json_value_tolerant(R"({"a": 1)"), std::nullopt);
  EXPECT_EQ(parse_json_value_tolerant(R"({"a": 1} trailing)"), std::nullopt);
}

TEST(ReadLeadingJson, ReadsOneValueAndLeavesTheRest) {
  const auto object = read_leading_json(R"(  {"a": "}"} rest)");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->value, (Json{{"a", "}"}}));
  EXPECT_EQ(object->end, 12u);
  const auto number = read_leading_json("42, 7");
  ASSERT_TRUE(number);
  EXPECT_EQ(number->value, 42);
  EXPECT_EQ(number->end, 2u);
  EXPECT_FALSE(read_leading_json("{\"a\": "));
  EXPECT_FALSE(read_leading_json("nope {}"));
  EXPECT_FALSE(read_leading_json(""));
}

}  // namespace
}  // namespace nuvex::toolshim
