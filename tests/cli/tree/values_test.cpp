#include "cli/tree/values.hpp"

#include <gtest/gtest.h>

namespace nuvex::cli {
namespace {

TEST(ParseKeyVal, SplitsAtTheFirstEquals) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;
  };
  for (auto c : {Case{"a=b=c", "a", "b=c"}, Case{"=x", "", "x"}, Case{"k=", "k", ""}, Case{"a=b", "a", "b"}}) {
    auto kv = parse_key_val(c.text);
    ASSERT_TRUE(kv) << c.text;
    EXPECT_EQ(kv->first, c.key) << c.text;
    EXPECT_EQ(kv->second, c.value) << c.text;
  }
  auto bad = parse_key_val("k");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid KEY=VALUE: k");
}

TEST(ParseStreamableHttpExtension, ReadsUrlAndTimeout) {
  struct Case {
    const char* text;
    const char* url;
    std::uint64_t timeout;
  };
  for (auto c : {
           Case{"http://h/mcp", "http://h/mcp", 300},
           Case{"http://h/mcp timeout=100", "http://h/mcp", 100},
           Case{"http://h/mcp timeout=+7", "http://h/mcp", 7},
           Case{"http://h/mcp timeout=abc", "http://h/mcp", 300},
           Case{"http://h/mcp timeout=-5", "http://h/mcp", 300},
           Case{"http://h/mcp timeout=", "http://h/mcp", 300},
           Case{"http://h/mcp timeout=+", "http://h/mcp", 300},
           Case{"http://h/mcp timeout=++1", "http://h/mcp", 300},
           Case{"http://h/mcp timeout=18446744073709551616", "http://h/mcp", 300},
           Case{"http://h/mcp timeout=18446744073709551615", "http://h/mcp", 18446744073709551615ull},
           Case{"http://h/mcp Timeout=5 other=9 word", "http://h/mcp", 300},
           Case{"http://h/mcp timeout=1 timeout=2", "http://h/mcp", 2},
           Case{"http://h/mcp timeout=1 timeout=x", "http://h/mcp", 1},
           Case{"  http://h/mcp \t timeout=9  ", "http://h/mcp", 9},
           Case{"", "", 300},
       }) {
    auto parsed = parse_streamable_http_extension(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->url, c.url) << c.text;
    EXPECT_EQ(parsed->timeout, c.timeout) << c.text;
  }
  EXPECT_FALSE(parse_streamable_http_extension("http://h/\xff"));
}

TEST(ParseMcpCommand, IgnoresCaseAndBlanks) {
  EXPECT_EQ(parse_mcp_command("Memory"), McpCommand::Memory);
  EXPECT_EQ(parse_mcp_command("Computer Controller"), McpCommand::ComputerController);
  EXPECT_EQ(parse_mcp_command("AUTOVISUALISER"), McpCommand::AutoVisualiser);
  EXPECT_EQ(parse_mcp_command("tutorial"), McpCommand::Tutorial);
  auto bad = parse_mcp_command("Foo Bar");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid command: Foo Bar");
}

}  // namespace
}  // namespace nuvex::cli
