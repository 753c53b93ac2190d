#include "base/json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace nuvex::base {
namespace {

TEST(ParseJson, RefusesRepeatedKeyAndNamesIt) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"x":{"b":1,"c":2,"b":3}})", "duplicate field `b`"},
      {R"([{"k":1},{"k":1,"k":1}])", "duplicate field `k`"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ParseJson, KeepsInsertionOrderAndTypes) {
  auto r = parse_json(R"({"z":1,"a":-2,"m":[true,null,1.5,"s"],"u":18446744073709551615})");
  ASSERT_TRUE(r);
  EXPECT_EQ(to_compact(*r), R"({"z":1,"a":-2,"m":[true,null,1.5,"s"],"u":18446744073709551615})");
  EXPECT_TRUE((*r)["a"].is_number_integer());
  EXPECT_TRUE((*r)["u"].is_number_unsigned());
  // The same key in sibling objects is not a repeat.
  EXPECT_TRUE(parse_json(R"([{"a":1},{"a":2}])"));
}

TEST(ParseJson, SyntaxErrorIsReadable) {
  for (const char* bad : {"{", "[1,]", "", "{\"a\" 1}", "nul", "[1] 2"}) {
    auto r = parse_json(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos);
    EXPECT_FALSE(r.error().message().empty());
  }
}

TEST(WriteJson, CompactPrettyAndFloats) {
  Json v = Json::object();
  v["b"] = 0.1;
  v["a"] = Json::array({1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()});
  v["e"] = Json::object();
  EXPECT_EQ(to_compact(v), R"({"b":0.1,"a":[1,null,null],"e":{}})");
  EXPECT_EQ(to_pretty(v), "{\n  \"b\": 0.1,\n  \"a\": [\n    1,\n    null,\n    null\n  ],\n  \"e\": {}\n}");
  // Shortest round-trip form.
  for (double d : {0.1, 1.0 / 3.0, 1e300, 5e-324, 123456789.125}) {
    auto back = parse_json(to_compact(Json(d)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get<double>(), d);
  }
  // Invalid UTF-8 never throws.
  EXPECT_NO_THROW(to_compact(Json(std::string("\xff\xfe"))));
}

TEST(ReadScalars, RangeAndTypeErrors) {
  EXPECT_EQ(*read_i32(Json(2147483647)), 2147483647);
  EXPECT_EQ(read_i32(Json(2147483648LL)).error().message(), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(read_i32(Json(1.5)).error().message(), "invalid type: floating point `1.5`, expected i32");
  EXPECT_EQ(read_i32(Json(1.0)).error().message(), "invalid type: floating point `1.0`, expected i32");
  EXPECT_EQ(read_u64(Json(-1)).error().message(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(*read_u64(Json(std::numeric_limits<std::uint64_t>::max())), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*read_f64(Json(3)), 3.0);
  EXPECT_EQ(read_bool(Json("true")).error().message(), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(read_string(Json(nullptr)).error().message(), "invalid type: null, expected a string");
}

TEST(RecordReader, FindsRequiredOptionalAndFlags) {
  Json v = *parse_json(R"({"s":"x","n":null,"f":true,"g":null})");
  auto r = RecordReader::open(v, "struct T");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->required_string("s"), "x");
  EXPECT_EQ(r->required("missing").error().message(), "missing field `missing`");
  EXPECT_EQ(r->optional("n"), nullptr);
  EXPECT_NE(r->find("n"), nullptr);
  EXPECT_EQ(*r->optional_string("n"), std::nullopt);
  EXPECT_TRUE(*r->flag("f"));
  EXPECT_FALSE(*r->flag("absent"));
  EXPECT_FALSE(r->flag("g"));  // a flag is a boolean, never null

  Json arr = Json::array();
  EXPECT_EQ(RecordReader::open(arr, "struct T").error().message(), "invalid type: sequence, expected struct T");
}

TEST(Errors, UnknownVariantListsAccepted) {
  EXPECT_EQ(unknown_variant("audio", {"text", "image"}).message(),
            "unknown variant `audio`, expected one of `text`, `image`");
}

}  // namespace
}  // namespace nuvex::base
