#include "core/gateway/telegram/split_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvex::gateway::telegram {
namespace {

std::vector<std::size_t> sizes(const std::vector<std::string>& pieces) {
  std::vector<std::size_t> out;
  for (const auto& p : pieces) out.push_back(p.size());
  return out;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

bool starts_character(const std::string& piece) {
  return piece.empty() || (static_cast<unsigned char>(piece.front()) & 0xC0) != 0x80;
}

TEST(TelegramSplitMessage, CutsAtNewlineThenSpaceThenCharacterBoundary) {
  const std::string newline_then_spaces = std::string(2999, 'a') + "\n" + std::string(500, 'b') + " " +
                                          std::string(2000, 'c');
  const std::string spaces_only = std::string(3000, 'a') + " " + std::string(3000, 'b');
  // "é" is two bytes: 4095 bytes of ASCII then the character across 4096.
  const std::string across_limit = std::string(4095, 'x') + "\xC3\xA9" + std::string(10, 'y');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"empty", "", {0}},
      {"exactly the limit", std::string(4096, 'a'), {4096}},
      {"one byte over", std::string(4097, 'a'), {4096, 1}},
      {"newline wins over later spaces", newline_then_spaces, {3000, 2501}},
      {"last space", spaces_only, {3001, 3000}},
      {"no separator, 5000 bytes", std::string(5000, 'z'), {4096, 904}},
      {"never inside a character", across_limit, {4095, 12}},
  };
  for (const auto& c : cases) {
    const auto pieces = split_message(c.text, kMaxMessageBytes);
    EXPECT_EQ(sizes(pieces), c.sizes) << c.name;
    EXPECT_EQ(joined(pieces), c.text) << c.name;
  }
  const auto pieces = split_message(newline_then_spaces, kMaxMessageBytes);
  EXPECT_EQ(pieces[0].back(), '\n');
}

TEST(TelegramSplitMessage, MultiByteTextStaysWholeAndWithinTheLimit) {
  // Two-, three- and four-byte characters without any separator.
  std::string text;
  for (int i = 0; i < 3000; ++i) text += i % 3 == 0 ? "\xC3\xA9" : i % 3 == 1 ? "\xE2\x82\xAC" : "\xF0\x9F\x98\x80";
  for (std::size_t limit : {4096u, 5u, 4u, 3u}) {
    const auto pieces = split_message(text, limit);
    EXPECT_EQ(joined(pieces), text);
    for (const auto& p : pieces) {
      EXPECT_TRUE(p.size() <= limit || p.size() <= 4) << p.size();  // a character over the limit stands alone
      EXPECT_TRUE(starts_character(p));
      EXPECT_FALSE(p.empty());
    }
  }
}

TEST(TelegramSplitMessage, CharacterLongerThanTheLimitStandsAlone) {
  const std::string text = "\xF0\x9F\x98\x80\xF0\x9F\x98\x80";  // two four-byte characters
  EXPECT_EQ(split_message(text, 2), (std::vector<std::string>{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}));
}

}  // namespace
}  // namespace nuvex::gateway::telegram
