#include "core/agents/tool_schema_normalize.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json_schema/schema.hpp"

namespace nuvex::agents::tool_schema_normalize {
namespace {

base::Json parse(const std::string& text) {
  auto v = base::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : base::Json();
}

struct Case {
  const char* name;
  const char* input;
  const char* expected;  // compact text; empty when the schema must stay as it was
  bool changed;
};

// Compact text is compared, so the key order of every rewritten object is
// checked along with its content.
void run(const Case& c) {
  base::Json schema = parse(c.input);
  const std::string before = base::to_compact(schema);
  const bool changed = normalize_input_schema(schema);
  EXPECT_EQ(base::to_compact(schema), *c.expected ? std::string(c.expected) : before) << c.name;
  EXPECT_EQ(changed, c.changed) << c.name;
}

TEST(NormalizeInputSchemaTest, CollapsesStringConstantAlternatives) {
  const Case cases[] = {
      {"oneOf with a branch description, folded after the node's own",
       R"({"type":"object","properties":{"color":{"description":"Pick","oneOf":[)"
       R"({"type":"string","const":"red","description":"Warm"},{"type":"string","const":"blue"}]}}})",
       R"({"type":"object","properties":{"color":{"description":"Pick. One of: red: Warm","type":"string",)"
       R"("enum":["red","blue"]}}})",
       true},
      {"anyOf ignores a repeated constant and its description",
       R"({"anyOf":[{"type":"string","const":"red"},{"const":"blue","type":"string"},)"
       R"({"type":"string","const":"red","description":"again"}]})",
       R"({"type":"string","enum":["red","blue"]})", true},
      {"descriptions without an own description, joined by semicolons",
       R"({"oneOf":[{"type":"string","const":"a","description":"A"},{"type":"string","const":"b","description":"B"}]})",
       R"({"type":"string","enum":["a","b"],"description":"One of: a: A; b: B"})", true},
      {"a non-string own description is replaced",
       R"({"description":5,"oneOf":[{"type":"string","const":"a","description":"A"}]})",
       R"({"description":"One of: a: A","type":"string","enum":["a"]})", true},
      // Removing the combinator moves the last key into its place; "type" is set in place.
      {"removal moves the last key into the freed slot",
       R"({"anyOf":[{"type":"string","const":"a"}],"title":"T","x":1})",
       R"({"x":1,"title":"T","type":"string","enum":["a"]})", true},
      {"an existing string type keeps its place",
       R"({"type":"string","oneOf":[{"type":"string","const":"a"}],"title":"T"})",
       R"({"type":"string","title":"T","enum":["a"]})", true},
      {"a failed oneOf leaves anyOf to collapse",
       R"({"oneOf":[{"type":"string","const":"a"},{"type":"string","const":"a"}],)"
       R"("anyOf":[{"type":"string","const":"b"}]})",
       R"({"oneOf":[{"type":"string","const":"a"},{"type":"string","const":"a"}],"type":"string","enum":["b"]})", true},
      {"alternatives nested under items and allOf",
       R"({"items":{"allOf":[{"oneOf":[{"type":"string","const":"a"}]}]}})",
       R"({"items":{"allOf":[{"type":"string","enum":["a"]}]}})", true},
  };
  for (const auto& c : cases) run(c);
}

TEST(NormalizeInputSchemaTest, LeavesAlternativesItCannotCollapse) {
  const Case cases[] = {
      {"oneOf repeating a constant", R"({"oneOf":[{"type":"string","const":"red"},{"type":"string","const":"red"}]})",
       "", false},
      {"a fourth key in a branch", R"({"oneOf":[{"type":"string","const":"a","title":"A"}]})", "", false},
      {"a branch without type", R"({"oneOf":[{"const":"a"}]})", "", false},
      {"a branch of another type", R"({"oneOf":[{"type":"integer","const":"a"}]})", "", false},
      {"a constant that is not a string", R"({"anyOf":[{"type":"string","const":1}]})", "", false},
      {"a branch that is not an object", R"({"anyOf":["a"]})", "", false},
      {"a node typed other than string", R"({"type":"number","oneOf":[{"type":"string","const":"a"}]})", "", false},
      {"a node typed as a list", R"({"type":["string"],"oneOf":[{"type":"string","const":"a"}]})", "", false},
      {"a node that already has enum", R"({"enum":["a"],"oneOf":[{"type":"string","const":"a"}]})", "", false},
      {"an empty combinator", R"({"oneOf":[]})", "", false},
      {"a combinator that is not an array", R"({"oneOf":{"type":"string","const":"a"}})", "", false},
      // Values of keywords that are not subschema positions are data, not schemas.
      {"alternatives inside const and default",
       R"({"const":{"oneOf":[{"type":"string","const":"a"}]},"default":{"anyOf":[{"type":"string","const":"a"}]}})", "",
       false},
      {"a node in a dialect before const, below an ordinary root",
       R"({"properties":{"p":{"$schema":"http://json-schema.org/draft-03/schema#",)"
       R"("properties":{"q":{"oneOf":[{"type":"string","const":"a"}]}}}}})",
       "", false},
      {"a root in draft-04 with alternatives and unused definitions",
       R"({"$schema":"http://json-schema.org/draft-04/schema#","properties":{"c":{"oneOf":[)"
       R"({"type":"string","const":"a"}]},"r":{"$ref":"#/$defs/C"}},"$defs":{"C":{"type":"string","enum":["x"]},)"
       R"("U":{"type":"object"}}})",
       "", false},
  };
  for (const auto& c : cases) run(c);
}

TEST(NormalizeInputSchemaTest, InlinesReferencesToTrivialDefinitions) {
  const Case cases[] = {
      {"a definition collapsed first, then inlined, then dropped with its emptied $defs",
       R"({"type":"object","properties":{"c":{"$ref":"#/$defs/Color"}},"$defs":{"Color":{"oneOf":[)"
       R"({"type":"string","const":"red"},{"type":"string","const":"blue"}]}}})",
       R"({"type":"object","properties":{"c":{"type":"string","enum":["red","blue"]}}})", true},
      {"descriptions of node and definition are joined",
       R"({"properties":{"c":{"description":"Mine","$ref":"#/$defs/C"}},)"
       R"("$defs":{"C":{"type":"string","enum":["a"],"description":"Theirs"}}})",
       R"({"properties":{"c":{"description":"Mine. Theirs","type":"string","enum":["a"]}}})", true},
      {"the definition's description is appended when the node has none",
       R"({"properties":{"c":{"$ref":"#/$defs/C","title":"T"}},)"
       R"("$defs":{"C":{"description":"Theirs","type":"string","enum":["a"]}}})",
       R"({"properties":{"c":{"title":"T","type":"string","enum":["a"],"description":"Theirs"}}})", true},
      {"draft-07 inlines only a bare reference",
       R"({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"c":{"description":"Mine",)"
       R"("$ref":"#/$defs/C"},"d":{"$ref":"#/$defs/C"}},"$defs":{"C":{"type":"string","enum":["a"]}}})",
       R"({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"c":{"description":"Mine",)"
       R"("$ref":"#/$defs/C"},"d":{"type":"string","enum":["a"]}},"$defs":{"C":{"type":"string","enum":["a"]}}})",
       true},
      {"siblings that agree (objects in any member order) are kept",
       R"({"properties":{"c":{"enum":["x"],"default":{"b":2,"a":1},"$ref":"#/$defs/C"}},)"
       R"("$defs":{"C":{"type":"string","enum":["x"],"default":{"a":1,"b":2}}}})",
       R"({"properties":{"c":{"enum":["x"],"default":{"b":2,"a":1},"type":"string"}}})", true},
      {"a sibling that disagrees blocks inlining",
       R"({"properties":{"c":{"type":"integer","$ref":"#/$defs/C"}},"$defs":{"C":{"type":"string","enum":["x"]}}})", "",
       false},
      {"an integer and a float are different values",
       R"({"properties":{"c":{"default":1.0,"$ref":"#/$defs/C"}},)"
       R"("$defs":{"C":{"type":"string","enum":["x"],"default":1}}})",
       "", false},
      {"references at several subschema positions",
       R"({"items":[{"$ref":"#/$defs/C"}],"not":{"$ref":"#/$defs/C"},)"
       R"("patternProperties":{"^x":{"$ref":"#/$defs/C"}},"$defs":{"C":{"type":"string","enum":["x"]}}})",
       R"({"items":[{"type":"string","enum":["x"]}],"not":{"type":"string","enum":["x"]},)"
       R"("patternProperties":{"^x":{"type":"string","enum":["x"]}}})",
       true},
      {"a reference in data is not inlined but keeps its definition",
       R"({"properties":{"x":{"default":{"$ref":"#/$defs/C"}}},"$defs":{"C":{"type":"string","enum":["x"]}}})", "",
       false},
      {"$id and $schema below the root stop inlining beneath them; on the root they do not",
       R"({"$id":"urn:root","properties":{"a":{"$ref":"#/$defs/C"},"b":{"$id":"urn:b","properties":{)"
       R"("x":{"$ref":"#/$defs/C"}}},"s":{"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("items":{"$ref":"#/$defs/C"}},"i":{"$id":"urn:i","$ref":"#/$defs/C"}},)"
       R"("$defs":{"C":{"type":"string","enum":["x"]}}})",
       R"({"$id":"urn:root","properties":{"a":{"type":"string","enum":["x"]},"b":{"$id":"urn:b","properties":{)"
       R"("x":{"$ref":"#/$defs/C"}}},"s":{"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("items":{"$ref":"#/$defs/C"}},"i":{"$id":"urn:i","$ref":"#/$defs/C"}},)"
       R"("$defs":{"C":{"type":"string","enum":["x"]}}})",
       true},
      {"definitions holding identity keywords or $schema are not trivial",
       R"({"properties":{"a":{"$ref":"#/$defs/A"},"b":{"$ref":"#/$defs/S"}},"$defs":{)"
       R"("A":{"type":"string","enum":["x"],"$anchor":"a"},"S":{"type":"string","enum":[{"$schema":"s"}]}}})",
       "", false},
      {"escaped and percent-encoded names are not inlined but keep both spellings",
       R"({"properties":{"a":{"$ref":"#/$defs/a~1b"},"p":{"$ref":"#/$defs/Per%20cent"},)"
       R"("e":{"$ref":"other.json#/$defs/Ext"}},"$defs":{"a~1b":{"type":"string","enum":["x"]},)"
       R"("Gone":{"type":"string","enum":["g"]},"a/b":{"type":"string","enum":["y"]},)"
       R"("Per%20cent":{"type":"object"},"Per cent":{"type":"string","enum":["p"]},)"
       R"("Ext":{"type":"string","enum":["e"]}}})",
       R"({"properties":{"a":{"$ref":"#/$defs/a~1b"},"p":{"$ref":"#/$defs/Per%20cent"},)"
       R"("e":{"$ref":"other.json#/$defs/Ext"}},"$defs":{"a~1b":{"type":"string","enum":["x"]},)"
       R"("a/b":{"type":"string","enum":["y"]},"Per%20cent":{"type":"object"},)"
       R"("Per cent":{"type":"string","enum":["p"]},"Ext":{"type":"string","enum":["e"]}}})",
       true},
  };
  for (const auto& c : cases) run(c);
}

TEST(NormalizeInputSchemaTest, DropsDefinitionsNothingReferences) {
  const Case cases[] = {
      // Survivors keep their order; "Anchored" stays for its anchor and
      // keeps "Tail", which only it references.
      {"unreferenced definitions go, anchored ones and their references stay",
       R"({"properties":{"a":{"$ref":"#/$defs/C"}},"$defs":{"C":{"type":"string","enum":["a"]},)"
       R"("Unused":{"type":"object"},"Anchored":{"type":"object","properties":{"p":{"$anchor":"here"},)"
       R"("q":{"$ref":"#/$defs/Tail"}}},"Tail":{"type":"integer"},"Last":{"type":"string","enum":["z"]}}})",
       R"({"properties":{"a":{"type":"string","enum":["a"]}},"$defs":{"Anchored":{"type":"object","properties":)"
       R"({"p":{"$anchor":"here"},"q":{"$ref":"#/$defs/Tail"}}},"Tail":{"type":"integer"}}})",
       true},
      {"an emptied $defs leaves the root by the removal rule",
       R"({"$defs":{"C":{"type":"string","enum":["a"]}},"properties":{"a":{"$ref":"#/$defs/C"}},"required":["a"]})",
       R"({"required":["a"],"properties":{"a":{"type":"string","enum":["a"]}}})", true},
      {"a chain of references from the root is followed",
       R"({"$ref":"#/$defs/A","$defs":{"A":{"type":"object","properties":{"b":{"$ref":"#/$defs/B"}}},)"
       R"("B":{"type":"array","items":{"$ref":"#/$defs/Cc"}},"Cc":{"type":"object"},)"
       R"("T":{"type":"string","enum":["t"]}}})",
       R"({"$ref":"#/$defs/A","$defs":{"A":{"type":"object","properties":{"b":{"$ref":"#/$defs/B"}}},)"
       R"("B":{"type":"array","items":{"$ref":"#/$defs/Cc"}},"Cc":{"type":"object"}}})",
       true},
      // "$defs" moves into the freed "$ref" slot, then "enum" into the freed "$defs" slot.
      {"a bare reference on the root is inlined there",
       R"({"$ref":"#/$defs/C","$defs":{"C":{"type":"string","enum":["a"]}}})", R"({"enum":["a"],"type":"string"})",
       true},
      {"without a trivial definition nothing is removed",
       R"({"properties":{"a":{"$ref":"#/$defs/O"},"c":{"oneOf":[{"type":"string","const":"k"}]}},)"
       R"("$defs":{"O":{"type":"object"},"Unused":{"type":"object"}}})",
       R"({"properties":{"a":{"$ref":"#/$defs/O"},"c":{"type":"string","enum":["k"]}},)"
       R"("$defs":{"O":{"type":"object"},"Unused":{"type":"object"}}})",
       true},
      {"definitions is never inlined, pruned or counted",
       R"({"properties":{"a":{"$ref":"#/definitions/D"}},"definitions":{"D":{"type":"string","enum":["d"]},)"
       R"("U":{"type":"object"}},"$defs":{"D":{"type":"string","enum":["d"]}}})",
       R"({"properties":{"a":{"$ref":"#/definitions/D"}},"definitions":{"D":{"type":"string","enum":["d"]},)"
       R"("U":{"type":"object"}}})",
       true},
      {"a reference to $defs itself keeps every definition; references to one are still inlined",
       R"({"properties":{"a":{"$ref":"#/$defs/C"},"all":{"$ref":"#/$defs"}},)"
       R"("$defs":{"C":{"type":"string","enum":["a"]},"U":{"type":"object"}}})",
       R"({"properties":{"a":{"type":"string","enum":["a"]},"all":{"$ref":"#/$defs"}},)"
       R"("$defs":{"C":{"type":"string","enum":["a"]},"U":{"type":"object"}}})",
       true},
      {"a $defs that is not an object is left alone", R"({"$defs":[{"type":"string","enum":["a"]}]})", "", false},
  };
  for (const auto& c : cases) run(c);
}

TEST(NormalizeInputSchemaTest, ASchemaThatCompilesStillCompilesOnceNormalised) {
  const char* const schemas[] = {
      R"({"$defs":{"E":{"type":"string","enum":["e"]}},"items":{"$ref":"#/$defs"}})",
      R"({"$defs":{"E":{"type":"string","enum":["e"]}},"items":{"$ref":"#/%24defs"}})",
      // the whole $defs reached through a definition that is itself referenced
      R"({"properties":{"a":{"$ref":"#/$defs/O"},"b":{"$ref":"#/$defs/E"}},)"
      R"("$defs":{"O":{"type":"object","properties":{"all":{"$ref":"#/$defs"}}},"E":{"type":"string","enum":["e"]}}})",
      R"({"properties":{"a":{"$ref":"#/$defs/E"},"b":{"$ref":"#/$defs/O"}},)"
      R"("$defs":{"E":{"type":"string","enum":["e"]},"O":{"type":"object"},"U":{"type":"integer"}}})",
      R"({"$ref":"#/$defs/E","$defs":{"E":{"type":"string","enum":["e"]}}})",
  };
  for (const char* text : schemas) {
    base::Json schema = parse(text);
    auto before = json_schema::compile(schema);
    ASSERT_TRUE(before) << text << ": " << before.error().message();
    normalize_input_schema(schema);
    auto after = json_schema::compile(schema);
    EXPECT_TRUE(after) << text << " -> " << base::to_compact(schema) << ": " << after.error().message();
  }
}

TEST(NormalizeInputSchemaTest, AcceptsAnyValue) {
  for (const char* text : {"null", "[1]", R"("s")", "{}"}) {
    base::Json value = parse(text);
    EXPECT_FALSE(normalize_input_schema(value)) << text;
    EXPECT_EQ(base::to_compact(value), text);
  }
}

}  // namespace
}  // namespace nuvex::agents::tool_schema_normalize
