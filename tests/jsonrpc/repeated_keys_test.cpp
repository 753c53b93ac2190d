#include "jsonrpc/repeated_keys.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nuvex::jsonrpc {
namespace {

using base::Json;

TEST(RepeatedKeys, NamesTheFirstRepeatAndWhereItSits) {
  struct Case {
    std::string text;
    std::string member;
    std::string key;
    Json message;
  };
  const Case cases[] = {
      {R"({"id":1,"id":2})", "", "id", Json{{"id", 2}}},
      {R"({"id":1,"params":{"a":[{"b":1,"b":2}],"a":3},"x":{"y":1,"y":1}})", "params", "b",
       Json{{"id", 1}, {"params", {{"a", 3}}}, {"x", {{"y", 1}}}}},
      {R"([{"k":1},{"k":1,"k":2}])", "", "k", Json::array({{{"k", 1}}, {{"k", 2}}})},
  };
  for (const auto& c : cases) {
    auto read = read_with_repeated_keys(c.text);
    ASSERT_TRUE(read.has_value()) << c.text;
    EXPECT_EQ(read->member, c.member) << c.text;
    EXPECT_EQ(read->key, c.key) << c.text;
    EXPECT_EQ(read->message, c.message) << c.text;
  }
}

TEST(RepeatedKeys, TextsThatAreNoJsonOrRepeatNothingGiveNone) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  for (const std::string& text : {std::string(R"({"a":1,"a":2)"), std::string(R"({"a":1} x)"),
                                  std::string(R"({"a":{"b":1},"c":2})"), deep, std::string()})
    EXPECT_FALSE(read_with_repeated_keys(text).has_value()) << text.substr(0, 40);
}

// Keys are looked up by hash: an object of many keys reads in linear time.
TEST(RepeatedKeys, ALargeObjectWithARepeatAtItsEndReads) {
  std::string text = "{";
  for (int i = 0; i < 200000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k0":"last"})";
  auto read = read_with_repeated_keys(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->key, "k0");
  EXPECT_EQ(read->message.size(), 200000U);
  EXPECT_EQ(read->message["k0"], "last");
  EXPECT_EQ(read->message.begin().key(), "k0");
}

}  // namespace
}  // namespace nuvex::jsonrpc
