#include "core/turn/reply_parts/coerce_arguments.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nuvex::turn::reply_parts {
namespace {

base::Json json(const char* text) { return *base::parse_json(text); }

const char* kSchema = R"({"type":"object","properties":{
  "i":{"type":"integer"},"n":{"type":"number"},"b":{"type":"boolean"},"s":{"type":"string"},
  "sn":{"type":["string","number"]},"bn":{"type":["boolean","number"]},"odd":{"type":[1,"null","integer"]},
  "arr":{"type":"array"},"untyped":{},"weird":{"type":5},"flat":"integer"}})";

TEST(CoerceToolArgumentsTest, ConvertsStringsByTheDeclaredType) {
  const struct {
    const char* arguments;
    const char* expected;
  } cases[] = {
      {R"({"i":"3","n":"0.5","b":"TRUE","s":"7"})", R"({"i":3,"n":0.5,"b":true,"s":"7"})"},
      {R"({"b":"False"})", R"({"b":false})"},
      {R"({"b":"yes"})", R"({"b":"yes"})"},
      {R"({"b":"1"})", R"({"b":"1"})"},
      // Integers and numbers share one conversion.
      {R"({"i":"1e3"})", R"({"i":1000})"},
      {R"({"i":"2.5"})", R"({"i":2.5})"},
      {R"({"n":"+5"})", R"({"n":5})"},
      {R"({"n":"-0"})", R"({"n":0})"},
      {R"({"n":".5"})", R"({"n":0.5})"},
      {R"({"n":"5."})", R"({"n":5})"},
      {R"({"n":"-1.25E-1"})", R"({"n":-0.125})"},
      {R"({"i":"9223372036854775808"})", R"({"i":9223372036854775807})"},
      {R"({"i":"-9223372036854775808"})", R"({"i":-9223372036854775808})"},
      {R"({"i":"1e19"})", R"({"i":1e+19})"},
      {R"({"n":"NaN"})", R"({"n":null})"},
      {R"({"n":"-Infinity"})", R"({"n":null})"},
      {R"({"n":"inf"})", R"({"n":null})"},
      {R"({"n":"1e400"})", R"({"n":null})"},
      {R"({"n":"1e-400"})", R"({"n":0})"},
      // Not decimal text: the string stays.
      {R"({"i":" 3"})", R"({"i":" 3"})"},
      {R"({"i":"3 "})", R"({"i":"3 "})"},
      {R"({"n":""})", R"({"n":""})"},
      {R"({"n":"."})", R"({"n":"."})"},
      {R"({"n":"1e"})", R"({"n":"1e"})"},
      {R"({"n":"e3"})", R"({"n":"e3"})"},
      {R"({"n":"0x10"})", R"({"n":"0x10"})"},
      {R"({"n":"+-1"})", R"({"n":"+-1"})"},
      {R"({"n":"1_000"})", R"({"n":"1_000"})"},
      {R"j({"n":"nan(1)"})j", R"j({"n":"nan(1)"})j"},
      {R"({"n":"infinit"})", R"({"n":"infinit"})"},
      // Type lists: the first convertible type wins, "string" protects nothing.
      {R"({"sn":"5"})", R"({"sn":5})"},
      {R"({"sn":"five"})", R"({"sn":"five"})"},
      {R"({"bn":"true"})", R"({"bn":true})"},
      {R"({"bn":"1"})", R"({"bn":1})"},
      {R"({"odd":"4"})", R"({"odd":4})"},
      // Types that do not convert, and values that are not strings.
      {R"({"arr":"3","untyped":"3","weird":"3","flat":"3"})", R"({"arr":"3","untyped":"3","weird":"3","flat":"3"})"},
      {R"({"extra":"3","i":4,"n":{"a":"1"},"b":null})", R"({"extra":"3","i":4,"n":{"a":"1"},"b":null})"},
      {R"({"s":"1","i":"2","extra":"x","b":"true"})", R"({"s":"1","i":2,"extra":"x","b":true})"},
      {"{}", "{}"},
  };
  const auto schema = json(kSchema);
  for (const auto& c : cases) {
    const auto coerced = coerce_tool_arguments(json(c.arguments), schema);
    ASSERT_TRUE(coerced.has_value()) << c.arguments;
    EXPECT_EQ(base::to_compact(*coerced), c.expected) << c.arguments;
  }
}

TEST(CoerceToolArgumentsTest, NoArgumentsOrNoPropertiesGiveNone) {
  EXPECT_EQ(coerce_tool_arguments(std::nullopt, json(kSchema)), std::nullopt);
  for (const char* schema : {R"({"type":"object"})", R"({"properties":[]})", R"({"properties":null})", "[]"})
    EXPECT_EQ(coerce_tool_arguments(json(R"({"i":"3"})"), json(schema)), std::nullopt) << schema;
}

}  // namespace
}  // namespace nuvex::turn::reply_parts
