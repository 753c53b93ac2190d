#include "tokenizer/encoder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "tokenizer/o200k_asset.hpp"

namespace nuvex::tokenizer {
namespace {

const Encoder& encoder() {
  auto shared = o200k_base();
  EXPECT_TRUE(shared) << shared.error().full_message();
  return **shared;
}

std::vector<std::uint32_t> concat(std::initializer_list<std::vector<std::uint32_t>> parts) {
  std::vector<std::uint32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// tests/fixtures/tokenizer/counts.json holds what the tiktoken package's own
// encoder gives for prose, code, many scripts, emoji, digits, whitespace runs,
// contractions, special markers and long repeats (make_counts.mjs there).
TEST(Encoder, MatchesTheReferenceEncoderOnTheFixture) {
  std::ifstream in(NUVEX_FIXTURES_DIR "/tokenizer/counts.json");
  ASSERT_TRUE(in);
  auto cases = nlohmann::json::parse(in).at("cases");
  ASSERT_GT(cases.size(), 300u);
  const Encoder& enc = encoder();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto text = c.at("text").get<std::string>();
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << text.substr(0, 80));
    auto ids = enc.encode(text);
    EXPECT_EQ(enc.count(text), c.at("count").get<std::size_t>());
    EXPECT_EQ(ids.size(), c.at("count").get<std::size_t>());
    if (c.contains("ids")) {
      EXPECT_EQ(ids, c.at("ids").get<std::vector<std::uint32_t>>());
    }
    EXPECT_EQ(enc.decode(ids).value(), text);
  }
}

TEST(Encoder, SpecialMarkersAreOneTokenEach) {
  const Encoder& enc = encoder();
  EXPECT_EQ(enc.encode("<|endoftext|>"), std::vector<std::uint32_t>{199999});
  EXPECT_EQ(enc.encode("<|endofprompt|>"), std::vector<std::uint32_t>{200018});
  // The text on either side of a marker is split as if the marker were the
  // text's edge: "x " before it ends a piece of its own.
  EXPECT_EQ(enc.encode("x <|endofprompt|>y"), concat({enc.encode("x "), {200018}, enc.encode("y")}));
  EXPECT_EQ(enc.decode(std::vector<std::uint32_t>{199999, 200018}).value(), "<|endoftext|><|endofprompt|>");
}

TEST(Encoder, IllFormedUtf8IsSplitIntoSingleBytesAndRoundTrips) {
  const Encoder& enc = encoder();
  auto byte = [&](unsigned char b) { return enc.vocabulary().byte_rank(b); };
  struct Case {
    std::string text;
    std::vector<std::uint32_t> ids;
  };
  const Case cases[] = {
      {"\xff", {byte(0xff)}},
      {"ab\xff"
       "cd",
       concat({enc.encode("ab"), {byte(0xff)}, enc.encode("cd")})},
      {"\xe6\x9d", {byte(0xe6), byte(0x9d)}},                                  // truncated 東
      {"\xed\xa0\x80", {byte(0xed), byte(0xa0), byte(0x80)}},                  // a surrogate
      {"\xc0\xaf", {byte(0xc0), byte(0xaf)}},                                  // overlong "/"
      {"\xf4\x90\x80\x80", {byte(0xf4), byte(0x90), byte(0x80), byte(0x80)}},  // above U+10FFFF
      {"x\x80<|endoftext|>", concat({enc.encode("x"), {byte(0x80), 199999}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(enc.encode(c.text), c.ids);
    EXPECT_EQ(enc.count(c.text), c.ids.size());
    EXPECT_EQ(enc.decode(c.ids).value(), c.text);
  }
}

TEST(Encoder, LongInputsOfOneKindRoundTrip) {
  // Long pieces and matches: the regex must not run out of stack and
  // the merge of a long piece must finish.
  const Encoder& enc = encoder();
  for (const std::string& text : {std::string(1 << 18, ' '), std::string(1 << 18, 'q'), std::string(1 << 18, '='),
                                  std::string(1 << 18, '7'), std::string(1 << 18, '\n') + "x"}) {
    SCOPED_TRACE(text.substr(0, 1));
    auto ids = enc.encode(text);
    EXPECT_EQ(enc.count(text), ids.size());
    EXPECT_EQ(enc.decode(ids).value(), text);
  }
}

TEST(Encoder, DecodeRefusesUnknownIds) {
  auto decoded = encoder().decode(std::vector<std::uint32_t>{64, 200000});
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(), "unknown token id 200000");
}

TEST(Vocabulary, EveryTokenLooksUpToItsOwnRank) {
  // The table is laid out at build time by cmake/bpe_asset.py; a hash that
  // drifted from it would lose tokens here.
  const Vocabulary& vocab = encoder().vocabulary();
  ASSERT_EQ(vocab.size(), 199998u);
  for (std::uint32_t r = 0; r < vocab.size(); ++r) ASSERT_EQ(vocab.rank(vocab.token(r)), r) << r;
  EXPECT_EQ(vocab.rank("not-a-token-at-all-xyzzy"), kNoRank);
  EXPECT_EQ(vocab.rank(std::string(200, 'a')), kNoRank);
}

TEST(Vocabulary, MalformedAssetsAreErrors) {
  auto asset = o200k_asset();
  std::vector<std::byte> wrong_magic(asset.begin(), asset.begin() + 64);
  wrong_magic[0] = std::byte{'X'};
  std::vector<std::byte> bad_table(asset.begin(), asset.end());
  std::uint32_t size = 0;
  std::memcpy(&size, asset.data() + 8, 4);
  std::uint32_t bad_slot = size;  // a rank past the vocabulary
  std::memcpy(bad_table.data() + 32 + 4 * (size + 1), &bad_slot, 4);
  struct Case {
    std::span<const std::byte> bytes;
    std::string message;
  };
  const Case cases[] = {
      {{}, "malformed vocabulary asset: unknown format"},
      {wrong_magic, "malformed vocabulary asset: unknown format"},
      {asset.first(20), "malformed vocabulary asset: truncated header"},
      {asset.first(asset.size() / 2), "malformed vocabulary asset: truncated"},
      {bad_table, "malformed vocabulary asset: bad table entry"},
  };
  for (const auto& c : cases) {
    auto created = Encoder::create(c.bytes);
    ASSERT_FALSE(created) << c.message;
    EXPECT_EQ(created.error().message(), c.message);
  }
}

TEST(O200kBase, FirstUseFromManyThreadsBuildsOneEncoder) {
  std::vector<const Encoder*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = o200k_base().value().get(); });
  for (auto& t : threads) t.join();
  for (const Encoder* e : seen) EXPECT_EQ(e, seen[0]);
  EXPECT_EQ(seen[0]->count("hello world"), 2u);
}

}  // namespace
}  // namespace nuvex::tokenizer
