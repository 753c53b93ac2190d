#include "json_schema/schema.hpp"

#include <gtest/gtest.h>

namespace nuvex::json_schema {
namespace {

using base::Json;

TEST(Compile, Smoke) {
  auto s = compile(Json::parse(R"({"type":"object","required":["a"]})"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(is_valid(*s, Json::object()));
  auto errors = validate(*s, Json::object());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "\"a\" is a required property");
}

}  // namespace
}  // namespace nuvex::json_schema
