#include "base/regex.hpp"

#include <gtest/gtest.h>

#include <string>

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

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Each "dd" of the padded line starts a search that backtracks through every
// later "if=": far beyond the budget of one search, before the real match on
// the next line is reached.
const std::string kPadded = repeated("dd if=/dev/zero ", 4000) + "\ndd if=/dev/zero of=/dev/sda";
constexpr std::string_view kDd = R"(dd\s+.*if=/dev/zero.*of=/dev/sd[a-z])";

TEST(Regex, GivingUpIsAnErrorForTheTryFormsAndNoMatchForTheOthers) {
  auto re = *Regex::compile(kDd);
  auto found = re.try_find(kPadded);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().message().starts_with("regular expression gave up: ")) << found.error().message();
  EXPECT_FALSE(re.try_is_match(kPadded));
  EXPECT_FALSE(re.find(kPadded));
  EXPECT_FALSE(re.is_match(kPadded));
  Regex::Cursor cursor(re);
  EXPECT_FALSE(cursor.try_next(kPadded, 0));
  EXPECT_FALSE(cursor.next(kPadded, 0));
  // The same search from the second line is short and finds the command.
  auto tail = cursor.try_next(kPadded, kPadded.rfind('\n') + 1);
  ASSERT_TRUE(tail && *tail);
  EXPECT_EQ((*tail)->group(0), "dd if=/dev/zero of=/dev/sda");
}

TEST(Regex, TryFormsTellNoMatchFromInvalidUtf8) {
  auto re = *Regex::compile("(a)|(b)");
  auto none = re.try_find("xyz");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(re.try_is_match("xyz"), false);
  EXPECT_EQ(re.try_is_match("xbz"), true);
  EXPECT_FALSE(re.try_find("\xff b"));
  EXPECT_FALSE(re.try_is_match("\xff b"));
}

TEST(Regex, AGroupRepeatedThousandsOfTimesStillMatches) {
  // Every repetition of the group takes JIT stack; 3000 of them overflow
  // PCRE2's default stack.
  auto re = *Regex::compile(R"(((?:[a-z](?:[a-z-]*[a-z])?\.)+)([a-z]{2,})\b)");
  const std::string host = repeated("a.", 3000) + "com";
  const std::string text = "nc " + host + " 80";
  auto m = re.try_find(text);
  ASSERT_TRUE(m && *m) << (m ? "no match" : m.error().message());
  EXPECT_EQ((*m)->group(2), "com");
  EXPECT_EQ((*m)->begin(), 3u);
  EXPECT_EQ((*m)->end(), 3 + host.size());
}

TEST(RegexCursor, TryNextGivesTheGroupsOfEachMatch) {
  auto re = *Regex::compile(R"((\w+)=(\d+)?)");
  Regex::Cursor cursor(re);
  std::string_view text = "a=1 größe= c=30";
  std::vector<std::pair<std::string_view, std::optional<std::string_view>>> found;
  std::size_t pos = 0;
  while (true) {
    auto m = cursor.try_next(text, pos);
    ASSERT_TRUE(m);
    if (!*m) break;
    found.emplace_back(*(*m)->group(1), (*m)->group(2));
    pos = (*m)->end();
  }
  EXPECT_EQ(found, (std::vector<std::pair<std::string_view, std::optional<std::string_view>>>{
                       {"a", "1"}, {"größe", std::nullopt}, {"c", "30"}}));
}

}  // namespace
}  // namespace nuvex::base
