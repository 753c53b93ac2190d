#include "json_schema/schema.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace nuvex::json_schema {

void PrintTo(const ValidationError& e, std::ostream* os) {
  *os << "[" << e.instance_path << "] [" << e.keyword_path << "] " << e.message;
}

namespace {

using base::Json;

struct Case {
  const char* schema;
  const char* instance;
  std::vector<ValidationError> errors;  // empty: valid
};

void check(const std::vector<Case>& cases, const CompileOptions& options = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("schema ") + c.schema + "  instance " + c.instance);
    auto schema = compile(Json::parse(c.schema), options);
    ASSERT_TRUE(schema) << schema.error().message();
    auto instance = Json::parse(c.instance);
    auto errors = validate(*schema, instance);
    EXPECT_EQ(is_valid(*schema, instance), c.errors.empty());
    EXPECT_EQ(errors, c.errors);
  }
}

TEST(Validate, Type) {
  check({
      {R"({"type":"integer"})", "1", {}},
      {R"({"type":"integer"})", "1.0", {}},
      {R"({"type":"integer"})", "-9223372036854775808", {}},
      {R"({"type":"integer"})", "1.5", {{"", "/type", R"(1.5 is not of type "integer")"}}},
      {R"({"type":"integer"})", R"("abc")", {{"", "/type", R"("abc" is not of type "integer")"}}},
      {R"({"type":"integer"})", "true", {{"", "/type", R"(true is not of type "integer")"}}},
      {R"({"type":"number"})", "18446744073709551615", {}},
      {R"({"type":"boolean"})", "0", {{"", "/type", R"(0 is not of type "boolean")"}}},
      {R"({"type":["string","null"]})", "null", {}},
      {R"({"type":["string","null"]})", "{}", {{"", "/type", R"({} is not of type "string", "null")"}}},
      {R"({"type":"array"})", "[]", {}},
      {R"({"type":"object"})", "[]", {{"", "/type", R"([] is not of type "object")"}}},
  });
}

TEST(Validate, EnumAndConstCompareAsJson) {
  check({
      {R"({"enum":[1,"a",{"x":[1,2]}]})", "1.0", {}},
      {R"({"enum":[1,"a",{"x":[1,2]}]})", R"({"x":[1,2]})", {}},
      {R"({"enum":[1,"a",{"x":[1,2]}]})",
       R"({"x":[2,1]})",
       {{"", "/enum", R"({"x":[2,1]} is not one of [1,"a",{"x":[1,2]}])"}}},
      {R"({"enum":[false]})", "0", {{"", "/enum", "0 is not one of [false]"}}},
      {R"({"const":{"a":1,"b":2}})", R"({"b":2.0,"a":1})", {}},
      {R"({"const":{"a":1,"b":2}})", R"({"a":1})", {{"", "/const", R"({"a":1,"b":2} was expected)"}}},
      {R"({"const":null})", "0", {{"", "/const", "null was expected"}}},
  });
}

TEST(Validate, ObjectKeywordsReportInSchemaOrder) {
  const char* person = R"({
    "type": "object",
    "properties": {"name": {"type": "string"}, "age": {"type": "integer", "minimum": 0}},
    "required": ["name", "age", "email"],
    "additionalProperties": false
  })";
  check({
      {person,
       R"({"name":"Ann","age":3,"email":"a@b"})",
       {{"", "/additionalProperties", "Additional properties are not allowed ('email' was unexpected)"}}},
      // Instance order is age, name; errors follow the schema: name, then age.
      {person,
       R"({"age":-1.5,"name":7,"x":1,"y":2})",
       {{"/name", "/properties/name/type", R"(7 is not of type "string")"},
        {"/age", "/properties/age/type", R"(-1.5 is not of type "integer")"},
        {"/age", "/properties/age/minimum", "-1.5 is less than the minimum of 0"},
        {"", "/required", R"("email" is a required property)"},
        {"", "/additionalProperties", "Additional properties are not allowed ('x', 'y' were unexpected)"}}},
      {person, "[]", {{"", "/type", R"([] is not of type "object")"}}},
  });
}

TEST(Validate, AdditionalPropertiesSeesPropertiesAndPatternsInAnyKeyOrder) {
  const char* schema = R"({
    "additionalProperties": {"type": "boolean"},
    "patternProperties": {"^x-": {"type": "string"}, "num$": {"type": "number"}},
    "properties": {"id": {}}
  })";
  check({
      {schema, R"({"id":[],"x-a":"s","a-num":1,"flag":true})", {}},
      {schema,
       R"({"x-num":"s","flag":1,"x-b":2})",
       {{"/flag", "/additionalProperties/type", R"(1 is not of type "boolean")"},
        {"/x-b", "/patternProperties/^x-/type", R"(2 is not of type "string")"},
        {"/x-num", "/patternProperties/num$/type", R"("s" is not of type "number")"}}},
  });
}

TEST(Validate, PropertyNamesMinMaxPropertiesAndDependencies) {
  check({
      {R"({"propertyNames":{"pattern":"^[a-z]+$","maxLength":3}})",
       R"({"ab":1,"Abcd":2})",
       {{"", "/propertyNames/pattern", R"("Abcd" does not match "^[a-z]+$")"},
        {"", "/propertyNames/maxLength", R"("Abcd" is longer than 3 characters)"}}},
      {R"({"minProperties":2})", R"({"a":1})", {{"", "/minProperties", R"({"a":1} has fewer than 2 properties)"}}},
      {R"({"maxProperties":1})",
       R"({"a":1,"b":2})",
       {{"", "/maxProperties", R"({"a":1,"b":2} has more than 1 property)"}}},
      {R"({"dependentRequired":{"card":["billing","cvv"]}})",
       R"({"card":1,"cvv":2})",
       {{"", "/dependentRequired", R"("billing" is required when "card" is present)"}}},
      {R"({"dependentRequired":{"card":["billing"]}})", R"({"billing":1})", {}},
      {R"({"dependentSchemas":{"card":{"required":["billing"]}}})",
       R"({"card":1})",
       {{"", "/dependentSchemas/card/required", R"("billing" is a required property)"}}},
      {R"({"dependencies":{"a":["b"],"c":{"properties":{"a":{"type":"string"}}}}})",
       R"({"a":1,"c":0})",
       {{"", "/dependencies", R"("b" is required when "a" is present)"},
        {"/a", "/dependencies/c/properties/a/type", R"(1 is not of type "string")"}}},
  });
}

TEST(Validate, ItemsInBothDrafts) {
  check({
      {R"({"items":{"type":"integer"}})",
       R"([1,"x",2,null])",
       {{"/1", "/items/type", R"("x" is not of type "integer")"},
        {"/3", "/items/type", R"(null is not of type "integer")"}}},
      // draft-07 tuple form
      {R"({"items":[{"type":"string"},{"type":"integer"}],"additionalItems":false})", R"(["a",1])", {}},
      {R"({"items":[{"type":"string"},{"type":"integer"}],"additionalItems":false})",
       R"([1,1,3,4])",
       {{"/0", "/items/0/type", R"(1 is not of type "string")"},
        {"", "/additionalItems", "Expected at most 2 items but found 4"}}},
      {R"({"items":[{}],"additionalItems":{"type":"string"}})",
       R"([0,"a",1])",
       {{"/2", "/additionalItems/type", R"(1 is not of type "string")"}}},
      // additionalItems without an array of items does nothing
      {R"({"items":{},"additionalItems":false})", "[1,2,3]", {}},
      // 2020-12
      {R"({"prefixItems":[{"type":"string"}],"items":false})", R"(["a"])", {}},
      {R"({"prefixItems":[{"type":"string"}],"items":false})",
       R"(["a",2])",
       {{"", "/items", "Expected at most 1 item but found 2"}}},
      {R"({"prefixItems":[{"type":"string"}],"items":{"type":"number"}})",
       R"([1,"b"])",
       {{"/0", "/prefixItems/0/type", R"(1 is not of type "string")"},
        {"/1", "/items/type", R"("b" is not of type "number")"}}},
      {R"({"items":{"type":"object","properties":{"name":{"type":"string"}}}})",
       R"([{"name":"a"},{"name":1}])",
       {{"/1/name", "/items/properties/name/type", R"(1 is not of type "string")"}}},
  });
}

TEST(Validate, ArrayCountsContainsAndUniqueness) {
  check({
      {R"({"minItems":2})", "[1]", {{"", "/minItems", "[1] has fewer than 2 items"}}},
      {R"({"maxItems":1})", "[1,2]", {{"", "/maxItems", "[1,2] has more than 1 item"}}},
      {R"({"contains":{"type":"string"}})", R"([1,"a"])", {}},
      {R"({"contains":{"type":"string"}})",
       "[1,2]",
       {{"", "/contains", R"([1,2] does not contain an item matching the "contains" schema)"}}},
      {R"({"contains":{"type":"string"}})",
       "[]",
       {{"", "/contains", R"([] does not contain an item matching the "contains" schema)"}}},
      {R"({"contains":{"type":"string"},"minContains":0})", "[]", {}},
      {R"({"contains":{"type":"string"},"minContains":2,"maxContains":3})",
       R"(["a",1])",
       {{"", "/minContains", R"(["a",1] contains 1 item matching the "contains" schema, fewer than 2)"}}},
      {R"({"contains":{"type":"string"},"maxContains":1})",
       R"(["a","b"])",
       {{"", "/maxContains", R"(["a","b"] contains 2 items matching the "contains" schema, more than 1)"}}},
      {R"({"uniqueItems":true})", R"([1,"1",[1],{"a":1}])", {}},
      {R"({"uniqueItems":true})",
       "[1,2,1.0]",
       {{"", "/uniqueItems", "[1,2,1.0] has non-unique elements (items 0 and 2 are equal)"}}},
      {R"({"uniqueItems":true})",
       R"([{"a":1,"b":2},{"b":2,"a":1}])",
       {{"", "/uniqueItems", R"x([{"a":1,"b":2},{"b":2,"a":1}] has non-unique elements (items 0 and 1 are equal))x"}}},
      {R"({"uniqueItems":false})", "[1,1]", {}},
  });
}

TEST(Validate, StringLengthInCodePointsAndUnanchoredPattern) {
  check({
      {R"({"minLength":2})", R"("é")", {{"", "/minLength", R"("é" is shorter than 2 characters)"}}},
      {R"({"maxLength":2})", R"("😀😀")", {}},
      {R"({"maxLength":1})", R"("😀😀")", {{"", "/maxLength", R"("😀😀" is longer than 1 character)"}}},
      {R"({"minLength":5})", "12", {}},
      {R"({"pattern":"b+"})", R"("abbc")", {}},
      {R"({"pattern":"^b"})", R"("abc")", {{"", "/pattern", R"("abc" does not match "^b")"}}},
      {R"({"pattern":"^\\p{L}+$"})", R"("Ünïcödé")", {}},
      {R"({"pattern":"^a"})", "1", {}},
  });
}

TEST(Validate, PatternsReadAsEcmaScript) {
  check({
      {R"({"pattern":"^\\d+$"})", R"("123")", {}},
      // Arabic-Indic digits are digits to PCRE2's Unicode mode, not to ECMA-262.
      {R"({"pattern":"^\\d+$"})", R"("١٢٣")", {{"", "/pattern", R"("١٢٣" does not match "^\\d+$")"}}},
      {R"({"pattern":"^[\\d.]+$"})", R"("1.5")", {}},
      {R"({"pattern":"^\\w+$"})", R"("é")", {{"", "/pattern", R"("é" does not match "^\\w+$")"}}},
      {R"({"pattern":"^\\W$"})", R"("é")", {}},
      {R"({"pattern":"^\\u00e9\\u{1F600}$"})", R"("é😀")", {}},
      {R"({"pattern":"^\\uD83D\\uDE00$"})", R"("😀")", {}},
      {R"({"pattern":"^\\p{Lu}"})", R"("Él")", {}},
  });
}

TEST(Validate, NumberBoundsAndMultiples) {
  check({
      {R"({"maximum":3})", "3", {}},
      {R"({"maximum":3})", "5", {{"", "/maximum", "5 is greater than the maximum of 3"}}},
      {R"({"minimum":1.5})", "1", {{"", "/minimum", "1 is less than the minimum of 1.5"}}},
      {R"({"exclusiveMaximum":3})",
       "3.0",
       {{"", "/exclusiveMaximum", "3.0 is greater than or equal to the exclusive maximum of 3"}}},
      {R"({"exclusiveMinimum":0})",
       "0",
       {{"", "/exclusiveMinimum", "0 is less than or equal to the exclusive minimum of 0"}}},
      {R"({"exclusiveMinimum":0})", "1e-300", {}},
      // Exact near the limits of 64-bit integers, where doubles round.
      {R"({"maximum":9007199254740992})",
       "9007199254740993",
       {{"", "/maximum", "9007199254740993 is greater than the maximum of 9007199254740992"}}},
      {R"({"minimum":-1})", "18446744073709551615", {}},
      {R"({"multipleOf":3})", "-9", {}},
      {R"({"multipleOf":3})", "7", {{"", "/multipleOf", "7 is not a multiple of 3"}}},
      {R"({"multipleOf":0.01})", "19.99", {}},
      {R"({"multipleOf":0.0001})", "0.0075", {}},
      {R"({"multipleOf":0.0001})", "0.00751", {{"", "/multipleOf", "0.00751 is not a multiple of 0.0001"}}},
      {R"({"multipleOf":0.5})", "4", {}},
      {R"({"multipleOf":0.123456789})", "1e308", {{"", "/multipleOf", "1e+308 is not a multiple of 0.123456789"}}},
      {R"({"multipleOf":2})", "4.0", {}},
  });
}

TEST(Validate, Combinators) {
  check({
      {R"({"allOf":[{"type":"number"},{"minimum":2}]})",
       R"("a")",
       {{"", "/allOf/0/type", R"("a" is not of type "number")"}}},
      {R"({"allOf":[{"type":"number"},{"minimum":2}]})",
       "1",
       {{"", "/allOf/1/minimum", "1 is less than the minimum of 2"}}},
      {R"({"anyOf":[{"type":"string"},{"minimum":2}]})",
       "1",
       {{"", "/anyOf", "1 is not valid under any of the given schemas"}}},
      {R"({"anyOf":[{"type":"string"},{"minimum":2}]})", "3", {}},
      {R"({"oneOf":[{"type":"integer"},{"minimum":2}]})",
       "1.5",
       {{"", "/oneOf", "1.5 is not valid under any of the given schemas"}}},
      {R"({"oneOf":[{"type":"integer"},{"minimum":2}]})", "1", {}},
      {R"({"oneOf":[{"type":"integer"},{"minimum":2},{}]})",
       "3",
       {{"", "/oneOf", "3 is valid under more than one of the given schemas (indexes 0 and 1)"}}},
      {R"({"not":{"type":"string"}})", R"("a")", {{"", "/not", R"("a" must not be valid under {"type":"string"})"}}},
      {R"({"not":{"type":"string"}})", "1", {}},
  });
}

TEST(Validate, IfThenElse) {
  const char* schema = R"({
    "if": {"properties": {"kind": {"const": "circle"}}},
    "then": {"required": ["radius"]},
    "else": {"required": ["width"]}
  })";
  check({
      {schema, R"({"kind":"circle","radius":1})", {}},
      {schema, R"({"kind":"circle"})", {{"", "/then/required", R"("radius" is a required property)"}}},
      {schema, R"({"kind":"square"})", {{"", "/else/required", R"("width" is a required property)"}}},
      {R"({"then":false})", "1", {}},
      {R"({"if":false,"then":false})", "1", {}},
      {R"({"if":true,"else":false})", "1", {}},
  });
}

TEST(Validate, UnevaluatedPropertiesSeeWhatPassingSubschemasEvaluated) {
  const char* schema = R"({
    "unevaluatedProperties": false,
    "properties": {"id": {}},
    "allOf": [{"properties": {"name": {}}}],
    "anyOf": [{"properties": {"a": {"type": "string"}}, "required": ["a"]}, {"patternProperties": {"^b": {}}}],
    "if": {"properties": {"kind": {"const": "x"}}}, "then": {"properties": {"x": {}}}, "else": {"properties": {"y": {}}},
    "$ref": "#/$defs/base",
    "$defs": {"base": {"properties": {"base": {}}}}
  })";
  check({
      {schema, R"({"id":1,"name":2,"a":"s","b1":3,"kind":"x","x":4,"base":5})", {}},
      // "a" fails its anyOf branch, so that branch evaluated nothing; "y" belongs to the branch not taken.
      {schema,
       R"({"a":1,"kind":"x","y":2,"b":3})",
       {{"", "/unevaluatedProperties", "Unevaluated properties are not allowed ('a', 'y' were unexpected)"}}},
      {R"({"unevaluatedProperties":{"type":"integer"},"properties":{"s":{"type":"string"}}})",
       R"({"s":"t","n":1,"m":"2"})",
       {{"/m", "/unevaluatedProperties/type", R"("2" is not of type "integer")"}}},
      // A nested unevaluatedProperties or additionalProperties evaluates everything it saw.
      {R"({"unevaluatedProperties":false,"allOf":[{"additionalProperties":true}]})", R"({"q":1})", {}},
  });
}

TEST(Validate, BooleanSchemas) {
  check({
      {"true", R"({"anything":[1]})", {}},
      {"false", "null", {{"", "", "False schema does not allow null"}}},
      {R"({"properties":{"gone":false}})",
       R"({"gone":1})",
       {{"/gone", "/properties/gone", "False schema does not allow 1"}}},
      {R"({"items":true})", "[1]", {}},
  });
}

TEST(Validate, RefsFollowTheEvaluationPath) {
  const char* tree = R"({
    "$defs": {"node": {"type": "object", "properties": {
      "value": {"type": "integer"},
      "children": {"type": "array", "items": {"$ref": "#/$defs/node"}}}}},
    "$ref": "#/$defs/node"
  })";
  check({
      {tree, R"({"value":1,"children":[{"value":2,"children":[]},{"value":3}]})", {}},
      {tree,
       R"({"value":1,"children":[{"value":2,"children":[{"value":"x"}]}]})",
       {{"/children/0/children/0/value",
         "/$ref/properties/children/items/$ref/properties/children/items/$ref/properties/value/type",
         R"("x" is not of type "integer")"}}},
      {R"({"properties":{"a":{"$ref":"#"}},"type":"object"})",
       R"({"a":{"a":1}})",
       {{"/a/a", "/properties/a/$ref/properties/a/$ref/type", R"(1 is not of type "object")"}}},
      {R"({"definitions":{"a/b":{"type":"string"},"c~d":{"type":"integer"},"e f%":{"minimum":3}},
          "properties":{"x":{"$ref":"#/definitions/a~1b"},"y":{"$ref":"#/definitions/c~0d"},
                        "z":{"$ref":"#/definitions/e%20f%25"}}})",
       R"({"x":1,"y":"s","z":2})",
       {{"/x", "/properties/x/$ref/type", R"(1 is not of type "string")"},
        {"/y", "/properties/y/$ref/type", R"("s" is not of type "integer")"},
        {"/z", "/properties/z/$ref/minimum", "2 is less than the minimum of 3"}}},
      // Targets under keywords that are not compiled, and into arrays.
      {R"({"components":{"list":[{"type":"string"}]},"$ref":"#/components/list/0"})",
       "1",
       {{"", "/$ref/type", R"(1 is not of type "string")"}}},
      {R"({"$defs":{"s":{"$anchor":"str","type":"string"}},"$ref":"#str"})",
       "1",
       {{"", "/$ref/type", R"(1 is not of type "string")"}}},
      {R"({"$id":"https://example.com/s.json","$defs":{"n":{"type":"null"}},
          "$ref":"https://example.com/s.json#/$defs/n"})",
       "1",
       {{"", "/$ref/type", R"(1 is not of type "null")"}}},
  });
}

TEST(Validate, RefSiblingsApplyFrom2019OnAndAreIgnoredInDraft07) {
  check({
      {R"({"$defs":{"i":{"type":"integer"}},"$ref":"#/$defs/i","minimum":5})",
       "1",
       {{"", "/minimum", "1 is less than the minimum of 5"}}},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"i":{"type":"integer"}},
          "$ref":"#/definitions/i","minimum":5})",
       "1",
       {}},
  });
}

TEST(Validate, FormatIsAnAnnotationUnlessAsserted) {
  check({{R"({"format":"email"})", R"("nope")", {}}, {R"({"format":"made-up"})", R"("x")", {}}});
  check({{R"({"format":"email"})", R"("nope")", {{"", "/format", R"("nope" is not a valid "email")"}}},
         {R"({"format":"made-up"})", R"("x")", {}},
         {R"({"format":"date"})", "20240101", {}}},
        CompileOptions{.assert_formats = true});
}

TEST(Validate, UnknownKeywordsAndAnnotationsAreIgnored) {
  check({{R"({"title":"t","description":"d","default":1,"examples":[2],"$comment":"c","x-vendor":{"type":"string"},
              "unknownKeyword":false,"type":"integer"})",
          "3",
          {}}});
}

TEST(Validate, KeywordsApplyOnlyToTheirTypes) {
  const char* schema = R"({"minLength":2,"minimum":2,"minItems":2,"minProperties":2,"required":["a"],
                           "properties":{"a":false},"items":false,"pattern":"x","uniqueItems":true,"multipleOf":2})";
  check({{schema, "null", {}}, {schema, "true", {}}});
}

TEST(Validate, ErrorsOfManyKeywordsKeepKeyOrder) {
  check({{R"({"maxLength":1,"type":"integer","pattern":"^z","enum":["zz"]})",
          R"("ab")",
          {{"", "/maxLength", R"("ab" is longer than 1 character)"},
           {"", "/type", R"("ab" is not of type "integer")"},
           {"", "/pattern", R"("ab" does not match "^z")"},
           {"", "/enum", R"("ab" is not one of ["zz"])"}}}});
}

TEST(Validate, LongValuesAreShortenedInMessages) {
  auto schema = compile(Json::parse(R"({"type":"string"})"));
  ASSERT_TRUE(schema);
  Json big = Json::array();
  for (int i = 0; i < 100; ++i) big.push_back(i);
  auto errors = validate(*schema, big);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].message.starts_with("[0,1,2,3,")) << errors[0].message;
  EXPECT_TRUE(errors[0].message.ends_with(R"(… is not of type "string")")) << errors[0].message;
  EXPECT_LT(errors[0].message.size(), 120u);
}

TEST(Validate, PointersEscapeTildeAndSlash) {
  check({{R"({"properties":{"a/b~c":{"type":"string"}}})",
          R"({"a/b~c":1})",
          {{"/a~1b~0c", "/properties/a~1b~0c/type", R"(1 is not of type "string")"}}}});
}

TEST(Validate, OneSchemaServesManyThreads) {
  auto schema = compile(Json::parse(R"({"type":"object","properties":{"n":{"type":"integer","pattern":"x"},
                                         "s":{"type":"string","pattern":"^[a-z]+$"}},"required":["s"]})"));
  ASSERT_TRUE(schema);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        bool should_pass = (i + t) % 2 == 0;
        Json v = {{"n", i}, {"s", should_pass ? "abc" : "ABC"}};
        if (is_valid(*schema, v) != should_pass || validate(*schema, v).empty() != should_pass) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace nuvex::json_schema
