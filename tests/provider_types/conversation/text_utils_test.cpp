#include "provider_types/conversation/text_utils.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/cancellation.hpp"

namespace nuvex::conversation {
namespace {

using Args = std::vector<std::string>;

TEST(StripUnicodeTags, RemovesOnlyTheTagsBlock) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"a\U000E0001b\U000E007Fc", "abc"},
      {"\U000E0000\U000E0041\U000E007F", ""},
      {"keep\U000E0080\U000DFFFF", "keep\U000E0080\U000DFFFF"},  // neighbours of the block
      {"\U000F0000\U000FFFFD\U000E0100", "\U000F0000\U000FFFFD\U000E0100"},  // other F3-led characters
      {"\U0001F3F4\U000E0067\U000E0062\U000E007F", "\U0001F3F4"},  // a flag's tag sequence
      {"x\xF3\xA0\x80", "x\xF3\xA0\x80"},  // truncated tag left as it was
  };
  for (const auto& c : cases) EXPECT_EQ(strip_unicode_tags(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(SanitizeUnicodeTags, NormalisesThenStrips) {
  EXPECT_EQ(sanitize_unicode_tags("e\u0301"), "\u00E9");
  EXPECT_EQ(sanitize_unicode_tags("plain ascii"), "plain ascii");
  EXPECT_EQ(sanitize_unicode_tags("caf\u00E9\U000E0041"), "caf\u00E9");
  EXPECT_EQ(sanitize_unicode_tags("\U000E0001\U000E007F"), "");
  // A tag between a letter and its mark blocks composition; stripping comes after.
  EXPECT_EQ(sanitize_unicode_tags("e\U000E0041\u0301"), "e\u0301");
  EXPECT_EQ(sanitize_unicode_tags("ok\xFF"), "ok\uFFFD");
}

TEST(SafeTruncate, CountsCharactersNotBytes) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"abcdefg", 5, "ab..."},
      {"abcdefg", 7, "abcdefg"},
      {"abcdefg", 8, "abcdefg"},
      {"abcdefg", 3, "..."},
      {"abcdefg", 2, "..."},
      {"abcdefg", 0, "..."},
      {"", 0, ""},
      {"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9", 5, "\u00E9\u00E9..."},
      {"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9", 7, "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"},
      {"\U0001F600\u4E2D\u00E9abc", 5, "\U0001F600\u4E2D..."},
      {"\U0001F600\U0001F600\U0001F600", 3, "\U0001F600\U0001F600\U0001F600"},  // 12 bytes, 3 characters
  };
  for (const auto& c : cases)
    EXPECT_EQ(safe_truncate(c.in, c.max), c.out) << testing::PrintToString(c.in) << " max " << c.max;
}

TEST(SplitCommandArgs, Cases) {
  struct Case {
    std::string line;
    Args args;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"   \t\n ", {}},
      {R"(npx -y "my server" --flag)", {"npx", "-y", "my server", "--flag"}},
      {"echo it's", {"echo", "it's"}},
      {"run 'a b' c", {"run", "a b", "c"}},
      {R"(say "it's here")", {"say", "it's here"}},
      {R"(say 'a "quoted" word')", {"say", R"(a "quoted" word)"}},
      {"a   b\t\tc\n", {"a", "b", "c"}},
      {"a \u3000\u00A0b\u2003c", {"a", "b", "c"}},   // wider Unicode spaces separate too
      {"a\u200Bb", {"a\u200Bb"}},                   // zero width space is not white space
      {R"(a "" b '' c)", {"a", "b", "c"}},          // empty quotes give no argument
      {R"(pre"fix mid"post)", {"prefix midpost"}},  // quotes join with adjacent text
      {R"(C:\path\to "x\" y)", {R"(C:\path\to)", R"(x\)", "y"}},  // no escapes
      {"caf\u00E9 \"\u4E2D \u6587\"", {"caf\u00E9", "\u4E2D \u6587"}},
      {"don't 'stop'", {"don't", "stop"}},
  };
  for (const auto& c : cases) {
    const auto r = split_command_args(c.line);
    ASSERT_TRUE(r.has_value()) << c.line;
    EXPECT_EQ(*r, c.args) << c.line;
  }
}

TEST(SplitCommandArgs, UnmatchedQuotes) {
  for (const std::string line : {R"(npx "my server)", R"(a b")", R"(")", "run 'a b", "'", R"(x "it's)",
                                 R"('say "hi' ")"}) {
    const auto r = split_command_args(line);
    ASSERT_FALSE(r.has_value()) << line;
    EXPECT_EQ(r.error().message(), "Unmatched quote in command");
  }
}

TEST(BytesToHex, LowerCaseHighDigitFirst) {
  const std::array<std::uint8_t, 3> bytes{0x00, 0xAB, 0xFF};
  EXPECT_EQ(bytes_to_hex(bytes), "00abff");
  std::array<std::uint8_t, 32> digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 8 + 1);
  const std::string hex = bytes_to_hex(digest);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 8), "01091119");
  EXPECT_EQ(bytes_to_hex({}), "");
}

TEST(GetModel, StringMemberOrUnknown) {
  using J = nlohmann::ordered_json;
  EXPECT_EQ(get_model(J{{"model", "gpt-x"}, {"id", 1}}), "gpt-x");
  EXPECT_EQ(get_model(J{{"model", ""}}), "");
  for (const J& j : {J{{"model", 42}}, J{{"model", nullptr}}, J{{"model", J::array({"m"})}}, J{{"other", "m"}},
                     J::object(), J("model"), J::array({"model"}), J()}) {
    EXPECT_EQ(get_model(j), "Unknown") << j.dump();
  }
}

TEST(IsTokenCancelled, NullMeansNotCancelled) {
  EXPECT_FALSE(is_token_cancelled(nullptr));
  const base::CancellationToken token;
  EXPECT_FALSE(is_token_cancelled(&token));
  token.cancel();
  EXPECT_TRUE(is_token_cancelled(&token));
}

}  // namespace
}  // namespace nuvex::conversation
