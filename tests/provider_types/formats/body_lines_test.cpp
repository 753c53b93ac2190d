#include "provider_types/formats/body_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvex::formats {
namespace {

// Every line as text, and "<error>" for a read error, which must be last.
std::vector<std::string> drain(BodyLines& lines) {
  std::vector<std::string> out;
  while (auto line = lines.next({})) {
    if (!*line) {
      out.push_back("<error>");
      EXPECT_FALSE(lines.next({}).has_value()) << "a line followed the error";
      break;
    }
    out.emplace_back(**line);
  }
  return out;
}

BodyLines::Body chunks(std::vector<std::string> parts) {
  std::vector<base::Result<std::string>> items(parts.begin(), parts.end());
  return BodyLines::Body::from_vector(std::move(items));
}

TEST(BodyLines, CappedAtSixteenMebibytesByDefault) {
  const std::string big(BodyLines::kMaxLine, 'x');
  BodyLines lines(chunks({big.substr(0, 1000), big.substr(1000) + "\r\n", "tail"}));
  EXPECT_EQ(drain(lines), (std::vector<std::string>{big, "tail"}));

  BodyLines over(chunks({big.substr(0, 1000), big.substr(1000) + "y\n", "tail"}));
  auto line = over.next({});
  ASSERT_TRUE(line && !*line);
  EXPECT_EQ(line->error().message(), "line longer than 16777216 bytes");

  // Lines a reader already split are held to the same cap.
  BodyLines whole(chunks({"ok", big + "y", "never"}), true);
  EXPECT_EQ(drain(whole), (std::vector<std::string>{"ok", "<error>"}));
}

TEST(BodyLines, LinesOverTheCapEndTheBody) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"at the cap", {"abcde\n", "ab\r\n"}, {"abcde", "ab"}},
      {"carriage return not counted", {"abcde\r", "\nz"}, {"abcde", "z"}},
      {"terminated line over the cap", {"ab\nabcdef\nlater\n"}, {"ab", "<error>"}},
      {"unterminated tail over the cap", {"ok\nabcdef"}, {"ok", "<error>"}},
      // The overflow must show before a line feed arrives, or a sender that
      // never ends its line would grow the buffer without bound.
      {"spread over chunks", {"abc", "defg", "never-read\n"}, {"<error>"}},
  };
  for (const auto& c : cases) {
    BodyLines lines(chunks(c.chunks), std::size_t{5});
    EXPECT_EQ(drain(lines), c.expected) << c.name;
  }
}

TEST(BodyLines, OverlongLineStopsReadingFurtherChunks) {
  int pulled = 0;
  BodyLines lines(BodyLines::Body([&pulled](const base::CancellationToken&) -> std::optional<base::Result<std::string>> {
                    ++pulled;
                    return std::string(4, 'x');
                  }),
                  std::size_t{10});
  auto line = lines.next({});
  ASSERT_TRUE(line.has_value());
  EXPECT_FALSE(line->has_value());
  EXPECT_NE(line->error().message().find("10"), std::string::npos);
  EXPECT_LE(pulled, 3);
}

}  // namespace
}  // namespace nuvex::formats
