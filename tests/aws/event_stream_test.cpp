#include "aws/event_stream.hpp"

#include <gtest/gtest.h>

namespace nuvex::aws::event_stream {
namespace {

Message sample() {
  return Message{{{":message-type", std::string("event")},
                  {":event-type", std::string("contentBlockDelta")},
                  {"t", true},
                  {"f", false},
                  {"b", std::int8_t{-3}},
                  {"s", std::int16_t{-300}},
                  {"i", std::int32_t{70000}},
                  {"l", std::int64_t{-5000000000}},
                  {"bytes", Bytes{std::string("\x00\x01\xff", 3)}},
                  {"ts", Timestamp{1700000000123}},
                  {"u", Uuid{std::string(16, '\x7f')}}},
                 R"({"delta":{"text":"Hi"}})"};
}

TEST(EventStream, EveryHeaderTypeRoundTripsThroughTheDecoderFedByteByByte) {
  const Message m = sample();
  const std::string wire = encode(m) + encode(Message{{}, ""});
  Decoder d;
  std::vector<Message> got;
  for (char c : wire) {
    d.feed(std::string_view(&c, 1));
    while (true) {
      auto next = d.next();
      ASSERT_TRUE(next) << next.error().message();
      if (!*next) break;
      got.push_back(std::move(**next));
    }
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], m);
  EXPECT_EQ(got[0].string_header(":event-type"), "contentBlockDelta");
  EXPECT_EQ(got[0].string_header("t"), std::nullopt);
  EXPECT_TRUE(got[1].headers.empty());
  EXPECT_TRUE(d.finish());
}

TEST(EventStream, ViewsFindStringHeadersPastTheFirstFew) {
  Message m;
  for (int i = 0; i < 6; ++i) m.headers.push_back({fmt::format("h{}", i), fmt::format("v{}", i)});
  m.headers.insert(m.headers.begin(), Header{"h5", std::int32_t{1}});
  Decoder d;
  d.feed(encode(m));
  auto view = d.next_view();
  ASSERT_TRUE(view && *view);
  EXPECT_EQ((*view)->string_header("h0"), "v0");
  EXPECT_EQ((*view)->string_header("h5"), "v5");  // the first string one, past an int of that name
  EXPECT_EQ((*view)->string_header("h9"), std::nullopt);
}

TEST(EventStream, CorruptOrOversizedFramesAreErrorsNotMessages) {
  const std::string good = encode(sample());
  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;
  };
  std::string bad_message_crc = good;
  bad_message_crc.back() ^= 1;
  std::string bad_payload = good;
  bad_payload[bad_payload.size() - 6] ^= 1;
  std::string bad_prelude = good;
  bad_prelude[2] ^= 1;
  // A prelude that claims 17 MiB, with a matching prelude checksum.
  Message big;
  std::string over = encode(big);
  over[0] = 0x01;
  over[1] = 0x10;
  over[2] = 0;
  over[3] = 0;
  const auto crc = crc32(std::string_view(over).substr(0, 8));
  for (int i = 0; i < 4; ++i) over[8 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xff);
  const Case cases[] = {
      {"message crc", bad_message_crc, "message checksum mismatch"},
      {"payload byte", bad_payload, "message checksum mismatch"},
      {"prelude", bad_prelude, "prelude checksum mismatch"},
      {"over 16 MiB", over, "exceeds the 16777216 byte limit"},
  };
  for (const auto& c : cases) {
    Decoder d;
    d.feed(c.bytes);
    auto next = d.next();
    ASSERT_FALSE(next) << c.name;
    EXPECT_NE(next.error().message().find(c.expected), std::string::npos) << c.name << ": " << next.error().message();
    // The decoder stays failed: a later call does not resynchronise on garbage.
    d.feed(good);
    EXPECT_FALSE(d.next()) << c.name;
  }
}

TEST(EventStream, StreamCutInsideAFrameIsReportedAtTheEnd) {
  const std::string good = encode(sample());
  for (std::size_t cut : {std::size_t{5}, std::size_t{12}, good.size() - 1}) {
    Decoder d;
    d.feed(std::string_view(good).substr(0, cut));
    auto next = d.next();
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next) << cut;
    auto end = d.finish();
    ASSERT_FALSE(end) << cut;
    EXPECT_NE(end.error().message().find("ended inside a message"), std::string::npos);
  }
}

TEST(EventStream, HeadersRunningPastTheirSectionAreRefused) {
  // A string header whose length runs past the headers section, framed with valid checksums.
  std::string headers = std::string("\x01n\x07\x00\x09", 5) + "abc";
  std::string frame;
  auto put = [&](std::uint32_t v) {
    for (int i = 3; i >= 0; --i) frame.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(static_cast<std::uint32_t>(12 + headers.size() + 4));
  put(static_cast<std::uint32_t>(headers.size()));
  put(crc32(frame));
  frame += headers;
  put(crc32(frame));
  auto m = decode_one(frame);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("runs past the headers section"), std::string::npos) << m.error().message();
}

}  // namespace
}  // namespace nuvex::aws::event_stream
