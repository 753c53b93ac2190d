#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nuvex::base {
namespace {

using V = Base64Variant;

TEST(Base64, Rfc4648TestVectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), plain) << encoded;
  }
}

TEST(Base64, VariantsDifferInAlphabetAndPadding) {
  const std::string bytes = "\xFB\xFF";
  EXPECT_EQ(base64_encode(bytes, V::standard), "+/8=");
  EXPECT_EQ(base64_encode(bytes, V::url_safe), "-_8=");
  EXPECT_EQ(base64_encode(bytes, V::url_safe_no_pad), "-_8");
  EXPECT_EQ(base64_decode("+/8=", V::standard), bytes);
  EXPECT_EQ(base64_decode("-_8=", V::url_safe), bytes);
  EXPECT_EQ(base64_decode("-_8", V::url_safe_no_pad), bytes);
  EXPECT_EQ(base64_encode("f", V::url_safe_no_pad), "Zg");
  EXPECT_EQ(base64_encode("fo", V::url_safe_no_pad), "Zm8");
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  std::uint32_t state = 12345;
  for (const V variant : {V::standard, V::url_safe, V::url_safe_no_pad}) {
    for (std::size_t len = 0; len <= 300; ++len) {
      std::string data(len, '\0');
      for (auto& c : data) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 23);
      }
      const std::string encoded = base64_encode(data, variant);
      EXPECT_EQ(base64_decode(encoded, variant), data) << encoded;
      std::string in_place = encoded;
      ASSERT_TRUE(base64_decode_in_place(in_place, variant)) << encoded;
      EXPECT_EQ(in_place, data);
    }
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, RejectsMalformedText) {
  const std::vector<std::pair<V, std::string>> bad = {
      {V::standard, "Zg="},         // length not a multiple of four
      {V::standard, "Zg"},          // padding missing
      {V::standard, "Z==="},        // three padding characters
      {V::standard, "===="},
      {V::standard, "Zg=a"},        // padding in the middle
      {V::standard, "Zg==Zm9v"},
      {V::standard, "Zm9v\n"},
      {V::standard, "Zm9v Zg=="},
      {V::standard, "-_8="},        // URL-safe alphabet in standard text
      {V::url_safe, "+/8="},
      {V::standard, "Zh=="},        // unused trailing bits set
      {V::standard, "Zm9="},
      {V::url_safe, "Zg"},
      {V::url_safe_no_pad, "Zg=="}, // padding where none belongs
      {V::url_safe_no_pad, "Z"},    // one leftover character carries no byte
      {V::url_safe_no_pad, "Zm9vY"},
      {V::url_safe_no_pad, "Zh"},
  };
  for (const auto& [variant, text] : bad) {
    EXPECT_EQ(base64_decode(text, variant), std::nullopt) << text << " as variant " << static_cast<int>(variant);
    std::string in_place = text;
    EXPECT_FALSE(base64_decode_in_place(in_place, variant)) << text;
  }
}

// Groups are decoded several at a time; one bad character anywhere, in a
// full group or the short last one, refuses the whole text.
TEST(Base64, RefusesOneBadCharacterAnywhereInALongText) {
  std::string data;
  for (int i = 0; i < 200; ++i) data.push_back(static_cast<char>(i * 37));
  for (const V variant : {V::standard, V::url_safe_no_pad}) {
    const std::string encoded = base64_encode(data.substr(0, 199), variant);
    for (std::size_t at = 0; at < encoded.size(); ++at) {
      if (encoded[at] == '=') continue;
      for (const char bad : {'*', '=', '\0', '\x80', '.'}) {
        std::string text = encoded;
        text[at] = bad;
        EXPECT_EQ(base64_decode(text, variant), std::nullopt) << at;
        EXPECT_FALSE(base64_decode_in_place(text, variant)) << at;
      }
    }
  }
}

// Long texts are classed many characters at a time: every byte value, in
// any place of a step, decodes exactly when it is in the alphabet.
TEST(Base64, ClassesEveryByteValueInALongText) {
  std::string data(300, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  const std::string encoded = base64_encode(data);
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool in_alphabet = std::string_view(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c) != std::string_view::npos;
    for (const std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{31}, std::size_t{32}, std::size_t{63},
                                 std::size_t{177}, encoded.size() - 48}) {
      std::string text = encoded;
      text[at] = c;
      const auto decoded = base64_decode(text);
      ASSERT_EQ(decoded.has_value(), in_alphabet) << "byte " << b << " at " << at;
      if (decoded) {
        EXPECT_EQ(base64_encode(*decoded), text) << "byte " << b << " at " << at;
      }
      EXPECT_EQ(base64_decode_in_place(text), in_alphabet) << "byte " << b << " at " << at;
      if (decoded) {
        EXPECT_EQ(text, *decoded);
      }
    }
  }
}

}  // namespace
}  // namespace nuvex::base
