#include "net/form_query.hpp"

#include <gtest/gtest.h>

namespace nuvex::net {
namespace {

TEST(FormQuery, EncodesWhatDecodingReadsBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain-._*09AZaz", "plain-._*09AZaz"},
      {"a b", "a+b"},
      {"a+b&c=d", "a%2Bb%26c%3Dd"},
      {"http://127.0.0.1:80/cb?x=1", "http%3A%2F%2F127.0.0.1%3A80%2Fcb%3Fx%3D1"},
      {"\xC3\xA9~", "%C3%A9%7E"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(form_encode(text), encoded);
    EXPECT_EQ(form_decode(encoded), text);
  }
  const std::vector<std::pair<std::string, std::string>> pairs{{"scope", "read write"}, {"a&b", ""}, {"x", "=1"}};
  EXPECT_EQ(form_query(pairs), "scope=read+write&a%26b=&x=%3D1");
  EXPECT_EQ(parse_form_query(form_query(pairs)), pairs);
}

TEST(FormQuery, PercentEncodingKeepsOnlyUnreservedCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"gemini-2.5_pro.~x", "gemini-2.5_pro.~x"},
      {"models/a?b#c", "models%2Fa%3Fb%23c"},
      {"a b+c*%", "a%20b%2Bc%2A%25"},
      {"x:y@z", "x%3Ay%40z"},
      {"\xC3\xA9\x7F", "%C3%A9%7F"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(percent_encode(text), encoded);
    EXPECT_EQ(form_decode(encoded), text);
    EXPECT_EQ(percent_decode(encoded), text);
  }
}

// Unlike form decoding, "+" stays; a "%" without two hex digits stays too.
TEST(PercentDecode, OnlyValidEscapesAreDecoded) {
  EXPECT_EQ(percent_decode("a+b%2B%2"), "a+b+%2");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(form_decode("a+b%2B%2"), "a b+%2");
}

}  // namespace
}  // namespace nuvex::net
