#include "json_schema/schema.hpp"

#include <gtest/gtest.h>

namespace nuvex::json_schema {
namespace {

using base::Json;

TEST(Compile, RefusesMalformedSchemasAtTheirPointer) {
  struct Case {
    const char* schema;
    const char* message;
  };
  const Case cases[] = {
      {R"({"properties":{"age":{"type":5}}})",
       R"("type" must be a string or an array of strings at /properties/age/type)"},
      {R"({"type":["string",1]})", R"("type" must be a string or an array of strings at /type/1)"},
      {R"({"type":"text"})", R"("type" names an unknown type "text" at /type)"},
      {R"([])", "a schema must be an object or a boolean at the root"},
      {R"({"properties":{"a":"string"}})", "a schema must be an object or a boolean at /properties/a"},
      {R"({"properties":[]})", R"("properties" must be an object at /properties)"},
      {R"({"items":[{"type":"string"},3]})", "a schema must be an object or a boolean at /items/1"},
      {R"({"allOf":[]})", R"("allOf" must be a non-empty array of schemas at /allOf)"},
      {R"({"anyOf":{}})", R"("anyOf" must be a non-empty array of schemas at /anyOf)"},
      {R"({"not":null})", "a schema must be an object or a boolean at /not"},
      {R"({"required":["a",2]})", R"("required" must be an array of strings at /required/1)"},
      {R"({"enum":"a"})", R"("enum" must be an array at /enum)"},
      {R"({"minLength":-1})", R"("minLength" must be a non-negative integer at /minLength)"},
      {R"({"maxItems":1.5})", R"("maxItems" must be a non-negative integer at /maxItems)"},
      {R"({"contains":{},"minContains":"2"})", R"("minContains" must be a non-negative integer at /minContains)"},
      {R"({"maximum":"3"})", R"("maximum" must be a number at /maximum)"},
      {R"({"exclusiveMinimum":true})", R"("exclusiveMinimum" must be a number at /exclusiveMinimum)"},
      {R"({"multipleOf":0})", R"("multipleOf" must be a number greater than 0 at /multipleOf)"},
      {R"({"pattern":"(a"})",
       "\"(a\" is not a valid regular expression: invalid regular expression at offset 2: "
       "missing closing parenthesis at /pattern"},
      {R"({"patternProperties":{"[":{}}})",
       "\"[\" is not a valid regular expression: invalid regular expression at "
       "offset 1: missing terminating ] for character class at /patternProperties/["},
      {R"({"uniqueItems":1})", R"("uniqueItems" must be a boolean at /uniqueItems)"},
      {R"({"dependentRequired":{"a":"b"}})",
       R"(each member of "dependentRequired" must be an array of strings at /dependentRequired/a)"},
      {R"({"dependencies":{"a":1}})", "a schema must be an object or a boolean at /dependencies/a"},
      {R"({"$defs":{"unused":{"type":{}}}})",
       R"("type" must be a string or an array of strings at /$defs/unused/type)"},
      {R"({"then":3})", "a schema must be an object or a boolean at /then"},
      {R"({"format":1})", R"("format" must be a string at /format)"},
      {R"({"$ref":1})", R"("$ref" must be a string at /$ref)"},
      {R"({"properties":{"a":{"$ref":"#/definitions/missing"}}})",
       R"("$ref" target "#/definitions/missing" does not exist at /properties/a/$ref)"},
      {R"({"$ref":"#/items/5","items":[{}]})", R"("$ref" target "#/items/5" does not exist at /$ref)"},
      {R"({"$ref":"#nowhere"})", R"("$ref" target "#nowhere" does not exist at /$ref)"},
      {R"({"$ref":"#/a~2"})", R"("$ref" "#/a~2" is not a valid JSON pointer: bad "~" escape at /$ref)"},
      {R"({"$ref":"#/a%2"})", R"("$ref" "#/a%2" is not a valid JSON pointer: bad percent-encoding at /$ref)"},
      {R"({"$ref":"other.json#/x"})", R"("$ref" "other.json#/x" does not point into this schema at /$ref)"},
      // A target reached lazily is checked like any other schema.
      {R"({"x":{"type":7},"$ref":"#/x"})", R"("type" must be a string or an array of strings at /x/type)"},
  };
  for (const auto& c : cases) {
    auto r = compile(Json::parse(c.schema));
    ASSERT_FALSE(r) << c.schema;
    EXPECT_EQ(r.error().message(), c.message) << c.schema;
  }
}

TEST(Compile, ErrorCarriesPointerAndReason) {
  auto r = compile(Json::parse(R"({"properties":{"a/b":{"minimum":{}}}})"));
  ASSERT_FALSE(r);
  const auto* e = r.error().find<CompileError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->pointer, "/properties/a~1b/minimum");
  EXPECT_EQ(e->reason, R"("minimum" must be a number)");
}

TEST(Compile, RecursiveRefsCompileAndTerminate) {
  // Recursion through a child value is fine...
  auto list = compile(Json::parse(R"({"properties":{"next":{"$ref":"#"}}})"));
  ASSERT_TRUE(list) << list.error().message();
  Json deep = Json::object();
  for (int i = 0; i < 200; ++i) deep = Json{{"next", deep}};
  EXPECT_TRUE(is_valid(*list, deep));
  // ...a loop that stays on the same value is refused rather than run forever.
  struct Case {
    const char* schema;
    const char* message;
  };
  const Case loops[] = {
      {R"({"$ref":"#"})", R"("$ref" leads back to itself without moving into the instance at /$ref)"},
      {R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"anyOf":[{"$ref":"#/$defs/a"}]}},"properties":{"x":{"$ref":"#/$defs/a"}}})",
       R"("$ref" leads back to itself without moving into the instance at /$defs/a/$ref)"},
      {R"({"$defs":{"a":{"not":{"allOf":[{"$ref":"#/$defs/a"}]}}}})",
       R"("$ref" leads back to itself without moving into the instance at /$defs/a/not/allOf/0/$ref)"},
  };
  for (const auto& c : loops) {
    auto r = compile(Json::parse(c.schema));
    ASSERT_FALSE(r) << c.schema;
    EXPECT_EQ(r.error().message(), c.message) << c.schema;
  }
}

TEST(Compile, AcceptsCommonRealWorldSchemas) {
  // The shape of a recipe response and of a typical generated tool schema.
  const char* schemas[] = {
      R"({"type":"object","properties":{"summary":{"type":"string"},"items":{"type":"array","items":{"type":"string"}}},
          "required":["summary"],"additionalProperties":false})",
      R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object","definitions":{"Kind":{"enum":["a","b"]}},
          "properties":{"kind":{"$ref":"#/definitions/Kind","description":"ignored beside $ref in draft-07"}}})",
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$id":"urn:x","title":"T","type":["object","null"],
          "unevaluatedProperties":false,"$defs":{}})",
  };
  for (const char* s : schemas) {
    auto r = compile(Json::parse(s));
    EXPECT_TRUE(r) << s << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace nuvex::json_schema
