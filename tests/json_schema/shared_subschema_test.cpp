// Schemas that reach one subschema by several routes (two `$ref`s to the
// same definition, a recursive definition used twice) must validate in time
// proportional to the instance, and report what an ordinary schema reports.
// Each case here would take 2^depth evaluations if every route were walked.

#include <gtest/gtest.h>

#include <string>

#include "json_schema/schema.hpp"

namespace nuvex::json_schema {

void PrintTo(const ValidationError& e, std::ostream* os);

namespace {

using base::Json;

Schema compiled(std::string_view text) {
  auto schema = compile(Json::parse(text));
  EXPECT_TRUE(schema) << schema.error().message();
  return *schema;
}

// `depth` arrays inside each other around `leaf` (none: the innermost is []).
Json nested_arrays(int depth, const Json* leaf = nullptr) {
  Json v = leaf ? Json::array({*leaf}) : Json::array();
  for (int i = 1; i < depth; ++i) v = Json::array({std::move(v)});
  return v;
}

TEST(SharedSubschema, OneOfTwoRefsToTheRootOverDeepArrays) {
  const Schema schema = compiled(R"({"items": {"oneOf": [{"$ref": "#"}, {"$ref": "#"}]}})");
  // Both branches are the root, so an array with an item never matches
  // exactly one: [[]] matches both, anything deeper matches neither.
  EXPECT_TRUE(validate(schema, nested_arrays(1)).empty());
  EXPECT_EQ(validate(schema, nested_arrays(2)),
            (std::vector<ValidationError>{
                {"/0", "/items/oneOf", "[] is valid under more than one of the given schemas (indexes 0 and 1)"}}));
  for (int depth : {3, 22, 300}) {
    SCOPED_TRACE(depth);
    const Json instance = nested_arrays(depth);
    const auto errors = validate(schema, instance);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].instance_path, "/0");
    EXPECT_EQ(errors[0].keyword_path, "/items/oneOf");
    EXPECT_TRUE(errors[0].message.ends_with("is not valid under any of the given schemas")) << errors[0].message;
    EXPECT_FALSE(is_valid(schema, instance));
  }
}

// A directory tree: a node is a file or a directory, and both may hold children.
constexpr const char* kTreeSchema = R"({
  "$ref": "#/$defs/node",
  "$defs": {
    "node": {"oneOf": [{"$ref": "#/$defs/file"}, {"$ref": "#/$defs/dir"}]},
    "file": {"type": "object",
             "properties": {"name": {"type": "string"}, "size": {"type": "integer"},
                            "children": {"$ref": "#/$defs/children"}},
             "required": ["name", "size"]},
    "dir": {"type": "object",
            "properties": {"name": {"type": "string"}, "children": {"$ref": "#/$defs/children"}},
            "required": ["name", "children"], "not": {"required": ["size"]}},
    "children": {"type": "array", "items": {"$ref": "#/$defs/node"}}
  }
})";

// Directories `depth` deep, each holding a file and the next directory.
Json directory_chain(int depth, const Json& size) {
  Json node = {{"name", "leaf"}, {"size", size}};
  for (int i = 0; i < depth; ++i)
    node = {{"name", "d" + std::to_string(i)}, {"children", Json::array({{{"name", "f"}, {"size", 1}}, node})}};
  return node;
}

TEST(SharedSubschema, RecursiveTreeWhoseBranchesShareChildren) {
  const Schema schema = compiled(kTreeSchema);
  for (int depth : {1, 40}) {
    SCOPED_TRACE(depth);
    const Json good = directory_chain(depth, 7);
    EXPECT_TRUE(is_valid(schema, good));
    EXPECT_TRUE(validate(schema, good).empty());

    // A bad size deep down breaks both branches of every node above it.
    const Json bad = directory_chain(depth, "7");
    EXPECT_FALSE(is_valid(schema, bad));
    const auto errors = validate(schema, bad);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].instance_path, "");
    EXPECT_EQ(errors[0].keyword_path, "/$ref/oneOf");
    EXPECT_TRUE(errors[0].message.ends_with("is not valid under any of the given schemas")) << errors[0].message;
  }
}

// `allOf` of two references to the next definition, `links` times over, down to `last`.
std::string doubling_chain(int links, std::string_view last, std::string_view entry) {
  std::string defs;
  for (int i = 0; i < links; ++i)
    defs += "\"a" + std::to_string(i) + "\": {\"allOf\": [{\"$ref\": \"#/$defs/a" + std::to_string(i + 1) +
            "\"}, {\"$ref\": \"#/$defs/a" + std::to_string(i + 1) + "\"}]},";
  defs += "\"a" + std::to_string(links) + "\": " + std::string(last);
  return "{" + std::string(entry) + ", \"$defs\": {" + defs + "}}";
}

TEST(SharedSubschema, DefinitionsReachedByManyRoutesAtOnePlace) {
  const Schema at_root = compiled(doubling_chain(48, R"({"type": "integer"})", R"("$ref": "#/$defs/a0")"));
  EXPECT_TRUE(is_valid(at_root, Json(1)));
  EXPECT_TRUE(validate(at_root, Json(1)).empty());

  // unevaluatedProperties asks every in-place route what it evaluated.
  const Schema unevaluated = compiled(doubling_chain(48, R"({"properties": {"known": true}})",
                                                     R"("$ref": "#/$defs/a0", "unevaluatedProperties": false)"));
  EXPECT_TRUE(is_valid(unevaluated, Json::parse(R"({"known": 1})")));
  EXPECT_EQ(validate(unevaluated, Json::parse(R"({"known": 1, "other": 2})")),
            (std::vector<ValidationError>{
                {"", "/unevaluatedProperties", "Unevaluated properties are not allowed ('other' was unexpected)"}}));

  // Property names are all checked at one place in turn: what one name gave
  // must not be taken for the next.
  const Schema names =
      compiled(doubling_chain(48, R"({"maxLength": 2})", R"("propertyNames": {"$ref": "#/$defs/a0"})"));
  EXPECT_TRUE(is_valid(names, Json::parse(R"({"ab": 1, "cd": 2})")));
  for (const char* instance : {R"({"ab": 1, "abc": 2})", R"({"abc": 1, "ab": 2})"}) {
    SCOPED_TRACE(instance);
    EXPECT_FALSE(is_valid(names, Json::parse(instance)));
  }
}

TEST(SharedSubschema, RepeatedErrorsAreReportedOnEveryRoute) {
  // Two routes to one failing definition: each route reports, as it always has.
  const Schema twice = compiled(R"({"allOf": [{"$ref": "#/$defs/i"}, {"$ref": "#/$defs/i"}],
                                    "$defs": {"i": {"type": "integer"}}})");
  EXPECT_EQ(validate(twice, Json("x")), (std::vector<ValidationError>{
                                            {"", "/allOf/0/$ref/type", R"("x" is not of type "integer")"},
                                            {"", "/allOf/1/$ref/type", R"("x" is not of type "integer")"},
                                        }));

  // ... unless the routes multiply past any use: one bad leaf 40 levels down
  // has 2^39 routes to it. The report stops with a last error that says why.
  const Schema doubling = compiled(R"({"type": "array", "items": {"allOf": [{"$ref": "#"}, {"$ref": "#"}]}})");
  const Json leaf = 1;
  const Json instance = nested_arrays(40, &leaf);
  EXPECT_FALSE(is_valid(doubling, instance));
  const auto errors = validate(doubling, instance);
  ASSERT_GE(errors.size(), 2u);
  EXPECT_LT(errors.size(), 100'000u);
  EXPECT_EQ(errors.front().message, R"(1 is not of type "array")");
  EXPECT_EQ(errors.back().instance_path, "");
  EXPECT_EQ(errors.back().keyword_path, "");
  EXPECT_TRUE(errors.back().message.starts_with("schema too complex:")) << errors.back().message;
}

}  // namespace
}  // namespace nuvex::json_schema
