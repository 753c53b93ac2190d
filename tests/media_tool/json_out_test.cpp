#include "media_tool/json_out.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vestrel {
namespace {

TEST(JsonOut, WritesSortedCompactWithEscapedSlashesAndPlainNumbers) {
  Json value = Json::object();
  value["source"] = "/r/a.wav";
  value["duration"] = 25.0;
  value["video"] = false;
  value["audio"] = true;
  value["bytes"] = 320044;
  value["nested"] = {{"z", 0.15}, {"a", Json::array({Json{{"t", "x\"y\\\n\x01"}}})}};
  auto text = serialize(value);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"audio":true,"bytes":320044,"duration":25,"nested":{"a":[{"t":"x\"y\\\n\u0001"}],"z":0.15},)"
            R"("source":"\/r\/a.wav","video":false})");
}

TEST(JsonOut, DoublesTakeTheShortestFormThatReadsBack) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case c : {Case{86400.0, "86400"}, {0.1, "0.1"}, {1e-5, "1e-05"}, {2.0 / 3, "0.6666666666666666"},
                       {-3.0, "-3"}, {1e21, "1e+21"}}) {
    EXPECT_EQ(serialize(Json(c.value)).value(), c.text);
  }
}

TEST(JsonOut, KeepsUnicodeAndReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(serialize(Json("Привет")).value(), "\"Привет\"");
  EXPECT_EQ(serialize(Json(std::string("a\xFF" "b\xC3"))).value(), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
}

TEST(JsonOut, RefusesANonFiniteNumber) {
  EXPECT_FALSE(serialize(Json{{"x", std::numeric_limits<double>::infinity()}}));
}

TEST(SecondsText, WholeNumbersKeepAFractionAndTinyOnesAnExponent) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case c : {Case{12.0, "12.0"}, {0.0, "0.0"}, {2.5, "2.5"}, {5e-05, "5e-05"}, {0.0001, "0.0001"},
                       {1.0 / 3, "0.3333333333333333"}, {1e16, "1e+16"}}) {
    EXPECT_EQ(seconds_text(c.value), c.text);
  }
}

}  // namespace
}  // namespace vestrel
