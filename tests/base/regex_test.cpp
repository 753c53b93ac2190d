#include "base/regex.hpp"

#include <gtest/gtest.h>

namespace nuvex::base {
namespace {

TEST(Regex, FlagsGroupsAndNamedGroups) {
  auto re = Regex::compile(R"((?P<base>.+)-(?P<effort>low|high)$)", Regex::CaseInsensitive);
  ASSERT_TRUE(re);
  auto m = re->find("o3-mini-HIGH");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->named(*re, "base"), "o3-mini");
  EXPECT_EQ(*m->named(*re, "effort"), "HIGH");
  EXPECT_FALSE(m->named(*re, "nope"));

  auto dot = Regex::compile("<think>(.*?)</think>", Regex::DotAll);
  ASSERT_TRUE(dot);
  auto d = dot->find("a<think>x\ny</think>b");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d->group(1), "x\ny");
  EXPECT_EQ(d->begin(), 1u);
  auto no_dotall = Regex::compile("<think>(.*?)</think>");
  EXPECT_FALSE(no_dotall->is_match("<think>x\ny</think>"));
}

TEST(Regex, UnsetGroupsStartOffsetsAndErrors) {
  auto re = *Regex::compile("(a)|(b)");
  auto m = re.find("xb");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->group(1));
  EXPECT_EQ(*m->group(2), "b");
  EXPECT_FALSE(re.find("ab", 2));
  EXPECT_TRUE(re.find("ab", 1));
  EXPECT_FALSE(Regex::compile("(unclosed"));
  // "$" is the end of the text, not the place before a final line feed.
  EXPECT_FALSE(Regex::compile("gpt-5$")->is_match("gpt-5\n"));
  EXPECT_TRUE(Regex::compile("^b$", Regex::Multiline)->is_match("a\nb\nc"));
  // Invalid UTF-8 in the subject is no match, never a crash.
  EXPECT_FALSE(re.is_match("\xff\xfe"));
}

TEST(RegexCursor, WalksEveryMatchOfAUnicodeSubject) {
  auto re = *Regex::compile(R"(\p{L}+|\p{N}+)");
  Regex::Cursor cursor(re);
  std::string_view text = "größe 42 東京!";
  std::vector<std::string_view> found;
  std::size_t pos = 0;
  while (auto m = cursor.next(text, pos)) {
    found.push_back(text.substr(m->begin, m->end - m->begin));
    pos = m->end;
  }
  EXPECT_EQ(found, (std::vector<std::string_view>{"größe", "42", "東京"}));
  EXPECT_FALSE(cursor.next(text, text.size() + 1));
}

}  // namespace
}  // namespace nuvex::base
