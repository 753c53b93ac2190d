#include "media_tool/number.hpp"

#include <gtest/gtest.h>

namespace vestrel {
namespace {

TEST(Number, AcceptsOneWholeFiniteLiteralWithinTheClosedRange) {
  struct Case {
    const char* text;
    double value;
  };
  for (const Case c : {Case{"1", 1}, {"1.5", 1.5}, {"86400", 86400}, {"1e2", 100}, {"+2", 2}, {"0x10", 16},
                       {"86400.0", 86400}}) {
    auto got = number(c.text, 1, 86400);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.value) << c.text;
  }
}

TEST(Number, RefusesEverythingElseWithOneText) {
  for (const char* text : {" 1", "1 ", "", "abc", "1x", "inf", "infinity", "nan", "-inf", "0", "86400.5", "1e400",
                           "\t2", "1,5", "-1"}) {
    auto got = number(text, 1, 86400);
    ASSERT_FALSE(got) << '"' << text << '"';
    EXPECT_EQ(got.error().description, "Invalid numeric bound");
  }
}

TEST(Number, StopsAtAnEmbeddedNul) {
  EXPECT_FALSE(number(std::string_view("5\0" "0", 3), 1, 100));
}

}  // namespace
}  // namespace vestrel
