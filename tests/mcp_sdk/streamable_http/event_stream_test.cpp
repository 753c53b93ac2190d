#include "mcp_sdk/streamable_http/event_stream.hpp"

#include <gtest/gtest.h>

namespace nuvex::mcp::streamable_http {
namespace {

std::vector<std::string> feed_in_pieces(EventParser& parser, std::string_view bytes, std::size_t piece) {
  std::vector<std::string> data;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    auto fed = parser.feed(bytes.substr(at, piece), [&](Event& e) { data.push_back(e.data); });
    EXPECT_TRUE(fed) << fed.error().message();
  }
  return data;
}

TEST(EventParser, EventsAreCutAtBlankLinesWhereverTheBytesBreak) {
  const std::string_view stream =
      ": a comment\r\n"
      "id: 0\ndata:\n\n"  // priming: an id, no data
      "event: message\ndata: {\"a\":1}\r\n\r\n"
      "data: first\ndata: second\nid: 9\n\n"
      "data: unfinished";
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, stream.size()}) {
    SCOPED_TRACE(piece);
    EventParser parser;
    EXPECT_EQ(feed_in_pieces(parser, stream, piece), (std::vector<std::string>{R"({"a":1})", "first\nsecond"}));
    EXPECT_EQ(parser.last_id(), "9");
  }
}

TEST(EventParser, ALineOverTheCapFailsAlsoBeforeItsEnd) {
  for (std::string_view bytes : {"data: 0123456789\n", "data: 0123456789"}) {
    EventParser parser(8);
    EXPECT_FALSE(parser.feed(bytes, [](Event&) {}));
  }
  EventParser parser(8);
  EXPECT_TRUE(parser.feed("data: 12\r\n", [](Event&) {})) << "the line ending does not count";
}

}  // namespace
}  // namespace nuvex::mcp::streamable_http
