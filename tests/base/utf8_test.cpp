#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuvex::base {
namespace {

using namespace std::string_literals;

struct DecodeCase {
  std::string bytes;
  char32_t value;
  std::size_t size;
  bool valid;
};

TEST(Utf8Decode, WellFormedAndMaximalSubparts) {
  const std::vector<DecodeCase> cases = {
      {"A", U'A', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"\x80", 0xFFFD, 1, false},              // stray continuation byte
      {"\xC0\x80", 0xFFFD, 1, false},          // overlong NUL: C0 is never a lead
      {"\xE0\x80\x80", 0xFFFD, 1, false},      // overlong three-byte form
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // encoded surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xFF", 0xFFFD, 1, false},
      {"\xE2\x82", 0xFFFD, 2, false},          // cut short by the end of text
      {"\xF0\x9F\x98" "A", 0xFFFD, 3, false},  // cut short by an ASCII byte
      {"\xC3" "A", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    const auto d = decode_code_point(c.bytes, 0);
    EXPECT_EQ(d.value, c.value) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.valid, c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8Decode, DecodesAtAnOffset) {
  const std::string text = "a\xC3\xA9z";
  EXPECT_EQ(decode_code_point(text, 1).value, 0xE9u);
  EXPECT_EQ(decode_code_point(text, 3).value, U'z');
}

TEST(Utf8Encode, RoundTripsAtEveryLengthBoundary) {
  for (const char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string out;
    append_code_point(out, cp);
    const auto d = decode_code_point(out, 0);
    EXPECT_TRUE(d.valid) << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(d.value, cp);
    EXPECT_EQ(d.size, out.size());
  }
}

TEST(Utf8Encode, NonScalarValuesBecomeReplacementCharacter) {
  for (const char32_t cp : {0xD800u, 0xDFFFu, 0x110000u}) {
    std::string out;
    append_code_point(out, cp);
    EXPECT_EQ(out, "\uFFFD") << static_cast<std::uint32_t>(cp);
  }
}

TEST(Utf8IsAscii, FindsHighByteAnywhereInWordOrTail) {
  EXPECT_TRUE(is_ascii(""));
  EXPECT_TRUE(is_ascii(std::string(100, 'x')));
  EXPECT_TRUE(is_ascii("\x7F\x01"s + "\0"s));
  for (std::size_t at : {0u, 7u, 8u, 15u, 16u, 18u}) {
    std::string text(19, 'x');
    text[at] = '\x80';
    EXPECT_FALSE(is_ascii(text)) << at;
  }
}

TEST(Utf8IsValid, Cases) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_TRUE(is_valid_utf8("a\0b"s));
  EXPECT_FALSE(is_valid_utf8("caf\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xBF\xBF"));
  EXPECT_FALSE(is_valid_utf8("abc\x80"));
}

// Long ASCII runs are passed over in blocks: a character anywhere in them,
// across a block's edge included, is still judged.
TEST(Utf8IsValid, EveryPositionInALongText) {
  for (std::size_t at = 0; at + 3 <= 100; ++at) {
    std::string text(100, 'a');
    text.replace(at, 3, "\xE2\x82\xAC");
    EXPECT_TRUE(is_valid_utf8(text)) << at;
    text[at + 1] = 'a';
    EXPECT_FALSE(is_valid_utf8(text)) << at;
    text[at] = '\x80';
    text[at + 1] = text[at + 2] = 'a';
    EXPECT_FALSE(is_valid_utf8(text)) << at;
  }
}

TEST(Utf8ToValid, ReplacesEachMaximalSubpart) {
  EXPECT_EQ(to_valid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(to_valid_utf8("a\xE2\x82" "b"), "a\uFFFDb");
  EXPECT_EQ(to_valid_utf8("\xF0\x9F\x98"), "\uFFFD");
  EXPECT_EQ(to_valid_utf8("\x80\x80"), "\uFFFD\uFFFD");
  EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
}

TEST(Utf8Nfc, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"e\u0301", "\u00E9"},
      {"caf\u00E9", "caf\u00E9"},
      {"\u1100\u1161", "\uAC00"},                // Hangul jamo compose
      {"\u212B", "\u00C5"},                      // singleton decomposition
      {"q\u0307\u0323", "q\u0323\u0307"},        // marks reordered by combining class
      {"a\u0307\u0323", "\u1EA1\u0307"},         // reordered, then the first mark composes
      {"\xF3\xA0\x80\x81", "\xF3\xA0\x80\x81"},  // tags are left to the caller
      {"x\0e\u0301"s, "x\0\u00E9"s},             // NUL is an ordinary character
      {"e\xCC", "e\uFFFD"},                      // truncated combining mark
      {"\xFF" "e\u0301", "\uFFFD\u00E9"},
  };
  for (const auto& c : cases) EXPECT_EQ(nfc(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Utf8Counting, CodePointsAndOffsets) {
  const std::string text = "a\u00E9\u20AC\U0001F600b";  // 1 + 2 + 3 + 4 + 1 bytes
  EXPECT_EQ(count_code_points(text), 5u);
  EXPECT_EQ(count_code_points(""), 0u);
  EXPECT_EQ(count_code_points("\x80\x80" "a"), 3u);
  const std::vector<std::size_t> offsets = {0, 1, 3, 6, 10, 11, 11};
  for (std::size_t n = 0; n < offsets.size(); ++n) EXPECT_EQ(code_point_offset(text, n), offsets[n]) << n;
  EXPECT_EQ(code_point_offset("", 3), 0u);
}

TEST(Utf8WhiteSpace, MatchesThePropertyList) {
  const std::vector<char32_t> white = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                                       0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t cp : white) EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  // Look-alikes outside the property: format characters and the old Mongolian separator.
  const std::vector<char32_t> not_white = {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x84, 0x86, 0x180E,
                                           0x1FFF, 0x200B, 0x2027, 0x202A, 0x2060, 0xFEFF, 0xFFFD};
  for (const char32_t cp : not_white) EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
}

TEST(Utf8TrimEnd, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n", ""},
      {"abc  \t\r\n", "abc"},
      {"  abc", "  abc"},
      {"abc\u3000\u00A0\u2028 \u0085", "abc"},
      {"caf\u00E9 ", "caf\u00E9"},
      {"a\u200B", "a\u200B"},                // zero width space is not White_Space
      {"a\U0001F600", "a\U0001F600"},
      {"a\xA0", "a\xA0"},                    // a stray continuation byte, not U+00A0
      {"a\x80\x80\x80\xA0", "a\x80\x80\x80\xA0"},
      {"a\xE3\x80", "a\xE3\x80"},            // truncated U+3000
  };
  for (const auto& c : cases) EXPECT_EQ(trim_end_white_space(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace nuvex::base

namespace nuvex::base {
namespace {

TEST(Utf8Case, UpperCasePerCodePointAndTrimBothEnds) {
  EXPECT_EQ(to_upper("nuvex_model"), "NUVEX_MODEL");
  EXPECT_EQ(to_upper("cl\xc3\xa9"), "CL\xc3\x89");  // é -> É
  EXPECT_EQ(to_upper("a\xffz"), "A\xffZ");         // invalid bytes stay
  EXPECT_EQ(trim_white_space("\t \xe2\x80\x83x y\n\xc2\xa0"), "x y");
  EXPECT_EQ(trim_white_space(" \n "), "");
}

}  // namespace
}  // namespace nuvex::base
