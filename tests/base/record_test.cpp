#include "base/record.hpp"

#include <gtest/gtest.h>

namespace nuvex::base {
namespace {

TEST(RecordPrimitives, ReadPlainValuesAndContainers) {
  EXPECT_EQ(*read_json_text<std::vector<std::string>>(R"(["a","b"])"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*read_json_text<std::map<std::string, bool>>(R"({"x":true,"y":false})")).at("x"), true);
  EXPECT_EQ(*read_json_text<std::optional<std::int32_t>>("null"), std::nullopt);
  EXPECT_EQ(*read_yaml_text<std::uint64_t>("42"), 42u);
  EXPECT_EQ(read_json_text<std::vector<std::int32_t>>(R"([1,"2"])").error().message(),
            "invalid type: string \"2\", expected i32");
  EXPECT_EQ(read_json_text<std::string>("5").error().message(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(to_json_value(std::optional<std::string>()), Json(nullptr));
  EXPECT_EQ(to_json_value(std::vector<int>{1, 2}), Json::array({1, 2}));
  EXPECT_EQ(to_json_value(std::string("s")), Json("s"));
  const std::map<std::string, std::vector<std::optional<int>>> nested{{"a", {1, std::nullopt}}};
  EXPECT_EQ(to_compact(to_json_value(nested)), R"({"a":[1,null]})");
}

}  // namespace
}  // namespace nuvex::base
