#include "provider_types/formats/openai_tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvex::formats {
namespace {

using base::Json;

Json parse(std::string_view text) { return base::parse_json(text).value(); }

mcp::Tool tool(std::string name, std::optional<std::string> description, std::string_view schema) {
  mcp::Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = parse(schema);
  t.title = "ignored";
  t.annotations = parse(R"({"readOnlyHint":true})");
  return t;
}

std::string sanitized(std::string_view schema) {
  Json node = parse(schema);
  sanitize_schema_node(node);
  return base::to_compact(node);
}

TEST(OpenAiTools, DeclarationsKeepOrderAndNameAndDescribeMissingDescriptionAsNull) {
  const std::vector<mcp::Tool> tools = {
      tool("dev.shell", "Runs a command", R"({"type":"object","properties":{"cmd":{"type":"string"}}})"),
      tool("Dev.Shell", std::nullopt, R"({})"),
  };
  auto declarations = format_tools(tools);
  ASSERT_TRUE(declarations) << declarations.error().message();
  ASSERT_EQ(declarations->size(), 2u);
  EXPECT_EQ(base::to_compact((*declarations)[0]),
            R"({"type":"function","function":{"name":"dev.shell","description":"Runs a command",)"
            R"("parameters":{"type":"object","properties":{"cmd":{"type":"string"}}},"strict":false}})");
  EXPECT_EQ(base::to_compact((*declarations)[1]),
            R"({"type":"function","function":{"name":"Dev.Shell","description":null,"parameters":{},"strict":false}})");
  EXPECT_TRUE(format_tools({})->empty());
}

TEST(OpenAiTools, RepeatedNameFails) {
  const std::vector<mcp::Tool> tools = {tool("a", std::nullopt, "{}"), tool("b", std::nullopt, "{}"),
                                        tool("a", "again", "{}")};
  auto declarations = format_tools(tools);
  ASSERT_FALSE(declarations);
  EXPECT_EQ(declarations.error().message(), "Duplicate tool name: a");
}

TEST(OpenAiTools, ValidateGivesParametersAnObjectTypeAndSanitizesThem) {
  std::vector<Json> declarations = {
      parse(R"({"type":"function","function":{"name":"a","parameters":{"description":"x","required":["q"]}}})"),
      parse(R"({"type":"function","function":{"name":"b","parameters":{"type":["string","null"]}}})"),
      parse(R"({"type":"function","function":{"name":"c","parameters":"not a schema"}})"),
      parse(R"({"type":"function"})"),
      parse(R"([1])"),
      parse(R"({"type":"function","function":{"name":"e","parameters":{}}})"),
  };
  validate_tool_schemas(declarations);
  EXPECT_EQ(base::to_compact(declarations[0]),
            R"({"type":"function","function":{"name":"a","parameters":)"
            R"({"description":"x","required":["q"],"type":"object","properties":{}}}})");
  EXPECT_EQ(base::to_compact(declarations[1]),
            R"({"type":"function","function":{"name":"b","parameters":{"type":"string"}}})");
  EXPECT_EQ(base::to_compact(declarations[2]),
            R"({"type":"function","function":{"name":"c","parameters":"not a schema"}})");
  EXPECT_EQ(base::to_compact(declarations[3]), R"({"type":"function"})");
  EXPECT_EQ(base::to_compact(declarations[4]), R"([1])");
  EXPECT_EQ(base::to_compact(declarations[5]),
            R"({"type":"function","function":{"name":"e","parameters":{"type":"object","properties":{},"required":[]}}})");
}

TEST(OpenAiTools, SchemaRewrites) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // nullable type arrays
      {R"({"type":["string","null"],"d":1})", R"({"type":"string","d":1})"},
      {R"({"type":["null","integer"]})", R"({"type":"integer"})"},
      {R"({"type":["string","integer","null"]})", R"({"type":["string","integer","null"]})"},
      {R"({"type":["null"]})", R"({"type":["null"]})"},
      // nullable unions merge into the node; the node's own keys win
      {R"({"anyOf":[{"type":"string","description":"a"},{"type":"null"}],"description":"b"})",
       R"({"description":"b","type":"string"})"},
      {R"({"title":"t","anyOf":[{"type":"null"},{"type":"object","properties":{"x":{"type":["integer","null"]}}}]})",
       R"({"title":"t","type":"object","properties":{"x":{"type":"integer"}},"required":[]})"},
      // oneOf becomes anyOf, then collapses
      {R"({"oneOf":[{"type":"integer"},{"type":"null"}]})", R"({"type":"integer"})"},
      // oneOf moves by putting the last key in its place; anyOf goes last
      {R"({"oneOf":[{"type":"integer"},{"type":"string"}],"a":1,"b":2})",
       R"({"b":2,"a":1,"anyOf":[{"type":"integer"},{"type":"string"}]})"},
      // both present: oneOf stays where it is
      {R"({"oneOf":[{"type":["integer","null"]}],"anyOf":[{"type":"string"},{"type":"integer"}],"z":0})",
       R"({"oneOf":[{"type":["integer","null"]}],"z":0,"anyOf":[{"type":"string"},{"type":"integer"}]})"},
      // unions that are not nullable stay, at the end, and their branches are visited
      {R"({"anyOf":[{"type":"string"},{"type":"integer"},{"type":"null"}],"d":"x"})",
       R"({"d":"x","anyOf":[{"type":"string"},{"type":"integer"},{"type":"null"}]})"},
      {R"({"anyOf":[{"type":"object"},{"type":"string"}],"d":"x"})",
       R"({"d":"x","anyOf":[{"type":"object","properties":{},"required":[]},{"type":"string"}]})"},
      // a nullable union whose other branch is not an object stays
      {R"({"anyOf":[true,{"type":"null"}],"d":"x"})", R"({"d":"x","anyOf":[true,{"type":"null"}]})"},
      // object schemas; an existing "required" stays as it is
      {R"({"type":"object","required":["a"]})", R"({"type":"object","required":["a"],"properties":{}})"},
      // where the walk goes, and where it does not
      {R"({"type":"array","items":{"type":["string","null"]}})", R"({"type":"array","items":{"type":"string"}})"},
      {R"({"type":"array","items":[{"type":["string","null"]}]})",
       R"({"type":"array","items":[{"type":["string","null"]}]})"},
      {R"({"not":{"type":["string","null"]}})", R"({"not":{"type":["string","null"]}})"},
      {R"({"$defs":{"A":{"type":"object"}},"definitions":{"B":{"oneOf":[{"type":"null"},{"type":"number"}]}}})",
       R"({"$defs":{"A":{"type":"object","properties":{},"required":[]}},"definitions":{"B":{"type":"number"}}})"},
      {R"({"allOf":[{"type":["boolean","null"]}],"prefixItems":[{"type":["null","string"]}]})",
       R"({"allOf":[{"type":"boolean"}],"prefixItems":[{"type":"string"}]})"},
      {R"({"additionalProperties":{"type":"object"}})",
       R"({"additionalProperties":{"type":"object","properties":{},"required":[]}})"},
      {R"({"patternProperties":{"x":{"type":["string","null"]}}})",
       R"({"patternProperties":{"x":{"type":["string","null"]}}})"},
      // not objects
      {R"("string")", R"("string")"},
      {R"([{"type":["string","null"]}])", R"([{"type":["string","null"]}])"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitized(in), out) << in;
}

TEST(OpenAiTools, FunctionNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"server.read/file", "server_read_file"},
      {"shell_run-2", "shell_run-2"},
      {"a b", "a_b"},
      {"caf\xC3\xA9", "caf_"},      // one accented letter, one "_"
      {"\xF0\x9F\x98\x80x", "_x"},  // one four-byte character
      {"", ""},
      {std::string(200, 'a'), std::string(128, 'a')},
      {std::string(127, 'a') + "\xC3\xA9\xC3\xA9", std::string(127, 'a') + "_"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_function_name(in), out) << in;

  EXPECT_TRUE(is_valid_function_name("read_file-2"));
  for (std::string_view bad : {"", "a.b", "a b", "caf\xC3\xA9", "a/b"})
    EXPECT_FALSE(is_valid_function_name(bad)) << bad;
}

}  // namespace
}  // namespace nuvex::formats
