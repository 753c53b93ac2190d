#include "json_schema/builder.hpp"

#include <gtest/gtest.h>

#include "json_schema/schema.hpp"

namespace nuvex::json_schema {
namespace {

TEST(SchemaBuilder, RecordSchemaKeepsTheHouseKeyOrder) {
  auto schema = RecordSchema("ManageParams")
                    .describe("What to manage")
                    .field("action", ref("Action"))
                    .field("name", string().describe("The name"))
                    .optional_field("limit", integer().nullable().default_value(50).minimum(1))
                    .optional_field("tags", array(string()))
                    .define("Action", string_enum({"enable", "disable"}))
                    .json();
  EXPECT_EQ(base::to_compact(schema),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"ManageParams",)"
            R"("description":"What to manage","type":"object","properties":{"action":{"$ref":"#/$defs/Action"},)"
            R"("name":{"description":"The name","type":"string"},)"
            R"("limit":{"type":["integer","null"],"default":50,"minimum":1},)"
            R"("tags":{"type":"array","items":{"type":"string"}}},"required":["action","name"],)"
            R"("$defs":{"Action":{"type":"string","enum":["enable","disable"]}}})");
}

TEST(SchemaBuilder, LeavesOutEmptyRequiredAndDefs) {
  auto schema = RecordSchema("Empty").optional_field("x", string().nullable().nullable()).json();
  EXPECT_EQ(base::to_compact(schema),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"Empty","type":"object",)"
            R"("properties":{"x":{"type":["string","null"]}}})");
}

// What the builder writes is a schema the validator accepts and applies.
TEST(SchemaBuilder, BuiltSchemaValidatesWithItsReferences) {
  auto schema = RecordSchema("P").field("action", ref("A")).define("A", string_enum({"on", "off"})).json();
  auto compiled = compile(schema);
  ASSERT_TRUE(compiled) << compiled.error().full_message();
  EXPECT_TRUE(is_valid(*compiled, base::Json{{"action", "on"}}));
  EXPECT_FALSE(is_valid(*compiled, base::Json{{"action", "up"}}));
  EXPECT_FALSE(is_valid(*compiled, base::Json::object()));
}

}  // namespace
}  // namespace nuvex::json_schema
