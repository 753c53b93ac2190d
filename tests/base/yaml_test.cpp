#include "base/yaml.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace nuvex::base {
namespace {

using Json = nlohmann::ordered_json;

// dump() tells floats from integers and shows key order, which == ignores.
void expect_same_tree(const Json& actual, const Json& expected, const std::string& yaml) {
  EXPECT_EQ(actual.dump(), expected.dump()) << "YAML was:\n" << yaml;
  EXPECT_EQ(actual.is_number_float(), expected.is_number_float()) << "YAML was:\n" << yaml;
}

Json read_ok(const std::string& yaml) {
  auto r = yaml_to_json(yaml);
  EXPECT_TRUE(r.has_value()) << "error: " << (r ? "" : r.error().full_message()) << "\nYAML was:\n" << yaml;
  return r ? *r : Json();
}

std::string read_error(const std::string& yaml) {
  auto r = yaml_to_json(yaml);
  EXPECT_FALSE(r.has_value()) << "read as " << (r ? r->dump() : "") << "\nYAML was:\n" << yaml;
  return r ? "" : r.error().message();
}

struct RoundTripCase {
  std::string name;
  Json value;
};

std::vector<RoundTripCase> round_trip_cases() {
  return {
      {"nested order",
       Json::parse(R"({"zeta":1,"alpha":{"y":[1,{"b":2,"a":[[]]}],"x":{}},"mid":[[1,2],[3,[4,{"q":null}]]]})")},
      {"type lookalikes",
       Json::array({"true", "False", "TRUE", "null", "Null", "~", "", "123", "-7", "+7", "1.5", "1e3", ".5", "1.",
                    ".inf", "-.inf", ".NaN", "0x1F", "0o17", "0755", "00", "yes", "No", "on", "OFF", "y", "n",
                    "2024-01-01", "1_000", "12:30", "18446744073709551616"})},
      {"surrounding spaces", Json::array({" lead", "trail ", " ", "  ", "\t", "a\tb", "tab\t"})},
      {"indicators",
       Json::array({"- item", "-", "--", "? q", "?", ":", "a: b", "a:", "a:b", "key #c", "a#b", "#", "&anchor",
                    "*alias", "!tag", "|", ">", "'single'", "it's", "\"double\"", "%YAML", "@at", "`tick`",
                    "[1, 2]", "{a: 1}", "...", "... x", "---", "--- x", "a,b", "a{b}c", "http://example.com/#x",
                    "<<", "="})},
      {"multi-line",
       Json::array({"line1\nline2", "trailing\n", "two trailing\n\n\n", "\nleading newline", " indented\nsecond",
                    "a\n\n  b\n   \nc", "tab\tin\n\tblock\n", "only\n\n", "\n", "\n\n", "ends in spaces\n  ",
                    "key: value\n# not a comment\n---\n..."})},
      {"escapes", Json::array({"back\\slash", "quote\"in", "\r\n", "cr\rlf", "bell\x07", std::string("nul\0x", 5),
                               "\x7f", "\u0085", "line\u2028sep", "\ufeffbom", "\x1b[31m", "multi\nline\x01"})},
      {"unicode", Json::array({"héllo wörld", "日本語", "emoji 😀", "\u00a0nbsp", "multi\nключ\n"})},
      {"numbers", Json::array({0, -1, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
                               0.1, 1e300, -2.5e-300, 1.0, -0.0, 5e-324, 1e16, 123456.789})},
      {"literals", Json::array({nullptr, true, false})},
      {"empty containers", Json::parse(R"([{}, [], {"a": {}, "b": []}, [[]], [{}]])")},
      {"keys needing quotes",
       Json::object({{"", 1}, {"true", 2}, {"1", 3}, {"a: b", 4}, {"#x", 5}, {"multi\nline", 6}, {" sp", 7},
                     {"- d", 8}, {"null", 9}, {"ö", 10}, {"? q", 11}, {"~", 12}, {"[k]", 13}, {"...", 14},
                     {std::string(3000, 'k'), Json::object({{"long", "key"}})}, {std::string(1500, 'v'), 15}})},
      {"long key with list value", Json::object({{std::string(1200, '"'), Json::array({1, Json::array({2})})}})},
      {"top-level string", "top"},
      {"top-level multi-line", "multi\nline top\n"},
      {"top-level number", 42},
      {"top-level null", nullptr},
      {"top-level empty object", Json::object()},
      {"top-level empty array", Json::array()},
      {"blocks inside sequences",
       Json::parse(R"([["a","b\nc"],[[]],["x\n"],{"k":"v\nw\n\n","l":["p\nq"]},[[["deep"]]]])")},
  };
}

TEST(YamlRoundTrip, TrickyValuesSurviveJsonToYamlToJson) {
  for (const auto& c : round_trip_cases()) {
    SCOPED_TRACE(c.name);
    const std::string yaml = json_to_yaml(c.value);
    ASSERT_FALSE(yaml.empty());
    EXPECT_EQ(yaml.back(), '\n');
    expect_same_tree(read_ok(yaml), c.value, yaml);
  }
}

// Every short string over the characters YAML gives meaning to, as a value and
// as a key, so that no quoting rule is missed by the hand-picked cases above.
TEST(YamlRoundTrip, AllShortStringsOverSyntaxCharacters) {
  const std::vector<std::string> alphabet = {" ", "#", ":", "-", "?", "'", "\"", "\\", "\n", "\t", "a", "0",
                                             ".", ",", "[", "{", "&", "*", "!", "|", ">", "%", "~", "é",
                                             "\r", "e", "+", "@", "`", "\x01"};
  // Keys share the values' quoting rules, so one and two characters suffice
  // there (and keep ordered_json's linear key lookup cheap).
  Json values = Json::array();
  Json keys = Json::object();
  for (const auto& a : alphabet) {
    values.push_back(a);
    keys[a] = a;
    for (const auto& b : alphabet) {
      values.push_back(a + b);
      keys[a + b] = a + b;
      for (const auto& c : alphabet) values.push_back(a + b + c);
    }
  }

  for (const Json* tree : {&values, &keys}) {
    const std::string yaml = json_to_yaml(*tree);
    const Json back = read_ok(yaml);
    ASSERT_EQ(back.size(), tree->size());
    auto it = tree->begin();
    auto back_it = back.begin();
    for (; it != tree->end(); ++it, ++back_it) {
      ASSERT_EQ(*back_it, *it) << "lost " << it->dump();
      if (tree->is_object()) {
        ASSERT_EQ(back_it.key(), it.key());
      }
    }
  }
}

TEST(YamlRoundTrip, NonFiniteFloatsUseYamlSpellings) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json_to_yaml(inf), ".inf\n");
  EXPECT_EQ(json_to_yaml(-inf), "-.inf\n");
  EXPECT_EQ(json_to_yaml(std::numeric_limits<double>::quiet_NaN()), ".nan\n");

  const Json back = read_ok(json_to_yaml(Json::array({inf, -inf, std::nan("")})));
  EXPECT_EQ(back[0].get<double>(), inf);
  EXPECT_EQ(back[1].get<double>(), -inf);
  EXPECT_TRUE(back[2].is_number_float() && std::isnan(back[2].get<double>()));

  // Out of range reads as the nearest double, as JSON readers do.
  EXPECT_EQ(read_ok("[1e999, -1e999]"), Json::array({inf, -inf}));
}

TEST(YamlWrite, BlockStyleKeepsKeyOrderAndReadsNaturally) {
  const Json value = Json::parse(R"({
    "name": "demo",
    "tags": ["a", "b"],
    "nested": {"empty": {}, "list": [], "ratio": 1.5, "whole": 2.0, "flag": "true"},
    "items": [{"k": "v", "z": null}, [1, 2]],
    "text": "one\ntwo\n",
    "unicode": "日本語"
  })");
  EXPECT_EQ(json_to_yaml(value),
            "name: demo\n"
            "tags:\n"
            "  - a\n"
            "  - b\n"
            "nested:\n"
            "  empty: {}\n"
            "  list: []\n"
            "  ratio: 1.5\n"
            "  whole: 2.0\n"
            "  flag: \"true\"\n"
            "items:\n"
            "  - k: v\n"
            "    z: null\n"
            "  - - 1\n"
            "    - 2\n"
            "text: |\n"
            "  one\n"
            "  two\n"
            "unicode: 日本語\n");
}

TEST(YamlWrite, InvalidUtf8BecomesReplacementCharacter) {
  const std::string yaml = json_to_yaml(Json::object({{"k", "a\xff" "b"}}));
  EXPECT_EQ(read_ok(yaml)["k"], "a\uFFFD" "b");
}

// Read, they would be two keys; written, both would become "a\uFFFD".
TEST(YamlRead, TextThatIsNotUtf8IsRefused) {
  EXPECT_EQ(read_error("a\xff: 1\na\xfe: 2\n"), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_error("k: \"\xc3\"\n"), "stream did not contain valid UTF-8");
}

// The parser builds the escapes \N and \_ as lone bytes; what is read is
// UTF-8 all the same, so a file written back holds the same characters.
TEST(YamlRead, EveryStringReadIsUtf8WhateverTheEscapes) {
  struct Case {
    std::string yaml;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"a: \"x\\Ny\"\n", {{"a", "x\u0085y"}}},
      {"a: \"x\\_y\"\n", {{"a", "x\u00a0y"}}},
      {"\"\\N\\_\": [\"caf\u00e9\\N\", \"\\L\\P\\x85\\u00A0\"]\n",
       {{"\u0085\u00a0", {"caf\u00e9\u0085", "\u2028\u2029\u0085\u00a0"}}}},
      // An alias sends the text through the loaded node instead of the events.
      {"a: &n \"\\N\"\nb: *n\n", {{"a", "\u0085"}, {"b", "\u0085"}}},
      {"? \"\\_\"\n: &m {k: \"\\N\"}\nc: *m\n", {{"\u00a0", {{"k", "\u0085"}}}, {"c", {{"k", "\u0085"}}}}},
      {"a: \"plain \u00e9 text\"\n", {{"a", "plain \u00e9 text"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const Json value = read_ok(c.yaml);
    expect_same_tree(value, c.expected, c.yaml);
    expect_same_tree(read_ok(json_to_yaml(value)), c.expected, json_to_yaml(value));
  }
  // Bytes that are not UTF-8 in the text itself are still refused.
  EXPECT_EQ(read_error("a: \"x\xa0\\N\"\n"), "stream did not contain valid UTF-8");
}

// The parser takes a quoted scalar that is never closed up to the end of the
// text when a line break ends it; it is refused as it is without one.
TEST(YamlRead, AQuotedScalarNeverClosedIsRefused) {
  for (const std::string yaml :
       {"prompt: \"unclosed", "prompt: \"unclosed\n", "prompt: 'unclosed\n\n", "a: 1\nb: \"two\n  lines\n",
        "- \"x\\\"\n", "- 'it''s\n", "k: !!str &a \"x\n", "\"key\n", "\xEF\xBB\xBF" "a: \"x\n"}) {
    SCOPED_TRACE(yaml);
    EXPECT_TRUE(read_error(yaml).starts_with("illegal EOF in scalar at line ")) << read_error(yaml);
  }
  EXPECT_EQ(read_error("prompt: \"unclosed\n"), "illegal EOF in scalar at line 2 column 1");
  // Closed ones, however they are spread or escaped, still read.
  const std::vector<std::pair<std::string, Json>> closed = {
      {"a: \"x\\\"y\"\n", {{"a", "x\"y"}}},
      {"a: 'it''s'\n", {{"a", "it's"}}},
      {"a: \"one\n  two\"\nb: 'x\n\n  y'\n", {{"a", "one two"}, {"b", "x\ny"}}},
      {"a: \"\\\\\"\n", {{"a", "\\"}}},
      {"a: \"x\\\n  y\"\n", {{"a", "xy"}}},
      {"a: \"\"\nb: ''\nc: it's\n", {{"a", ""}, {"b", ""}, {"c", "it's"}}},
      {"[\"a\", 'b']\n", {"a", "b"}},
      {"a: !!str\nb: \"x\"\n", {{"a", ""}, {"b", "x"}}},
  };
  for (const auto& [yaml, expected] : closed) expect_same_tree(read_ok(yaml), expected, yaml);
}

struct ReadCase {
  std::string yaml;
  std::string expected_json;
};

TEST(YamlRead, PlainScalarsResolveQuotedOnesStayStrings) {
  const std::vector<ReadCase> cases = {
      {"a: 1", R"({"a":1})"},
      {"a: '1'", R"({"a":"1"})"},
      {"a: \"1\"", R"({"a":"1"})"},
      {"a: true", R"({"a":true})"},
      {"a: [True, FALSE, \"true\", 'false']", R"({"a":[true,false,"true","false"]})"},
      {"a: yes", R"({"a":"yes"})"},
      {"a: [~, null, NULL, '', \"null\"]", R"({"a":[null,null,null,"",  "null"]})"},
      {"a:", R"({"a":null})"},
      {"a: [0x1F, 0o17, 0755, -12, +12, -0, 0x]", R"({"a":[31,15,"0755",-12,12,0,"0x"]})"},
      {"a: [1.5, 1e3, -.5, 2., 1E-2]", R"({"a":[1.5,1000.0,-0.5,2.0,0.01]})"},
      {"a: 18446744073709551615", R"({"a":18446744073709551615})"},
      {"a: 18446744073709551616", R"({"a":1.8446744073709552e19})"},
      {"a: -9223372036854775808", R"({"a":-9223372036854775808})"},
      {"a: -9223372036854775809", R"({"a":-9.223372036854776e18})"},
      {"a: [1e-999, -1e-999]", R"({"a":[0.0,-0.0]})"},
      {"a: [!!str 12, !custom 12, !!str true]", R"({"a":["12",12,"true"]})"},
      {"a: |\n  x\n  y\n", R"({"a":"x\ny\n"})"},
      {"a: >\n  x\n  y\n", R"({"a":"x y\n"})"},
      {"a: one\n  two", R"({"a":"one two"})"},
      {"a: 1 2", R"({"a":"1 2"})"},
      {"a: &x [1, {b: 2}]\nc: *x", R"({"a":[1,{"b":2}],"c":[1,{"b":2}]})"},
      {"1: x\ntrue: y\n~: z", R"({"1":"x","true":"y","null":"z"})"},
      {"z: 1\na: 2\nm: {y: 1, b: 2}", R"({"z":1,"a":2,"m":{"y":1,"b":2}})"},
      {"\"quoted key\": 1\n'single': 2", R"({"quoted key":1,"single":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const Json expected = Json::parse(c.expected_json);
    const Json actual = read_ok(c.yaml);
    EXPECT_EQ(actual.dump(), expected.dump());
    if (expected.contains("a") && expected["a"].is_number()) {
      EXPECT_EQ(actual["a"].is_number_float(), expected["a"].is_number_float());
    }
  }
}

// Flat `key: value` texts take a short cut past the full parser; a comment
// line sends the same text through the full parser, which must agree on
// every value, type and key order, and on every error.
TEST(YamlRead, FlatMappingsReadAsTheFullParserReadsThem) {
  const std::vector<std::string> texts = {
      "name: review\ndescription: Reviews a change",
      "name: a\n\ndescription:   spaced out   ",
      "count: 12\nratio: 0.5\nbig: 99999999999999999999\nhex: 0x1F\nzeros: 0755\nexp: 1e3",
      "on: yes\noff: no\nt: true\nf: False\nn: null\ntilde: ~",
      "url: https://example.com/a?b=c#frag\nmail: a@b.c",
      "quote: it's \"fine\"\nbraces: a {b} [c], d",
      "1: one\nkey-with-dash: v\nunder_score: v",
      "name: s\nmetadata:\n  argument-hint: <file>\n  n: 2\nafter: x",
      "metadata:\n    deep: four spaces\n\n    more: after a blank line",
      "metadata:\n  a: 1\n b: 2",
      "metadata:\n  a: 1\n    b: 2",
      "metadata:\n  inner:\n    x: 1",
      "metadata:\n  - item",
      "metadata:\nnext: x",
      "metadata:",
      "metadata:\n  a: 1\n  a: 2",
      "metadata:\n  a: 1\nmetadata:\n  b: 2",
      "\tname: tab",
      "text: a #comment",
      "text: a: b",
      "text: ends with colon:",
      "text: 'quoted'",
      "text: \"double\"",
      "text: -dash first",
      "text: *alias",
      "text: &anchor value",
      "text: !tag value",
      "text: |",
      "text: >",
      "text: %percent",
      "text: @at",
      "text: `tick",
      "text: .inf",
      "text: caf\u00e9",
      "text: tab\there",
      "text: cr\rlf",
      "text:",
      "text: ",
      "text:novalue",
      "key : spaced",
      "name: a\nname: b",
      "name: a\n  continued",
      "- item",
      "---\nname: a",
      "name: a\n...",
      "? complex\n: value",
      "[flow]: x",
  };
  for (const auto& text : texts) {
    const auto flat = yaml_to_json(text);
    const auto full = yaml_to_json(text + "\n# through the full parser");
    ASSERT_EQ(flat.has_value(), full.has_value()) << "YAML was:\n" << text;
    if (flat) {
      expect_same_tree(*flat, *full, text);
      if (flat->is_object()) {
        for (const auto& [key, value] : flat->items()) {
          EXPECT_EQ(value.is_number_float(), (*full)[key].is_number_float()) << key << " in\n" << text;
        }
      }
    } else {
      EXPECT_EQ(flat.error().message(), full.error().message()) << "YAML was:\n" << text;
    }
  }
}

TEST(YamlRead, EmptyDocumentsAreNull) {
  for (const std::string yaml : {"", "\n", "# only a comment\n", "---\n", "--- ~\n"}) {
    SCOPED_TRACE(yaml);
    EXPECT_TRUE(read_ok(yaml).is_null());
  }
}

TEST(YamlRead, SecondDocumentIsRefused) {
  EXPECT_EQ(read_error("a: 1\n---\nb: 2\n"), "expected one YAML document, found another at line 3 column 1");
}

// yaml-cpp reads these as an endless run of empty documents.
TEST(YamlRead, TextThatMakesNoProgressIsAnError) {
  const std::pair<const char*, const char*> cases[] = {
      {",", "unexpected `,` at line 1 column 1"},
      {"- a\n,", "unexpected `,` at line 2 column 1"},
      {"!str ,", "unexpected `,` at line 1 column 6"},
      {"&a ,", "unexpected `,` at line 1 column 4"},
  };
  for (const auto& [yaml, error] : cases) EXPECT_EQ(read_error(yaml), error) << yaml;
}

TEST(YamlRead, DuplicateKeyNamesTheKey) {
  EXPECT_EQ(read_error("name: a\nother: 1\nname: b\n"), "duplicate field `name`");
  EXPECT_EQ(read_error("outer:\n  - inner: {type: x, type: y}\n"), "duplicate field `type`");
  // The key is compared as text, whatever its quoting.
  EXPECT_EQ(read_error("1: a\n'1': b\n"), "duplicate field `1`");
}

TEST(YamlRead, NonScalarKeyIsRefused) {
  EXPECT_EQ(read_error("[1, 2]: x\n"), "a mapping key must be a scalar, found a sequence at line 1 column 1");
  EXPECT_EQ(read_error("ok: 1\n? {a: 1}\n: x\n"), "a mapping key must be a scalar, found a mapping at line 2 column 3");
}

TEST(YamlRead, SyntaxErrorsBecomeErrorsWithPositions) {
  for (const std::string yaml : {"a: [1, 2\n", "a: b: c\n", "- a\nb: c\n", "a:\n\t- b\n",
                                 "{a: 1\n", "a: *missing\n", "? [\n"}) {
    SCOPED_TRACE(yaml);
    const std::string message = read_error(yaml);
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;
  }
}

TEST(YamlRead, AliasBombsAndCyclesAreRefused) {
  EXPECT_FALSE(yaml_to_json("&a [*a]\n").has_value());
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c)
    bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c,
                        static_cast<char>(c - 1));
  EXPECT_EQ(read_error(bomb), "YAML aliases expand to too many values");
}

TEST(YamlRead, AliasesReadAsTheNodesTheyNameInsideAndOutsideCollections) {
  // A document without aliases is read from the parser's events, one with
  // them from the loaded nodes: both give the same trees.
  for (const auto& [yaml, json] : std::vector<std::pair<std::string, std::string>>{
           {"base: &b {x: 1, y: [2, '3']}\ncopy: *b\n", R"({"base":{"x":1,"y":[2,"3"]},"copy":{"x":1,"y":[2,"3"]}})"},
           {"- &v 7\n- *v\n- [*v]\n", "[7,7,[7]]"},
           {"base: {x: 1, y: [2, '3']}\ncopy: {x: 1, y: [2, '3']}\n",
            R"({"base":{"x":1,"y":[2,"3"]},"copy":{"x":1,"y":[2,"3"]}})"},
           {"? a\n: [{}, [], ~, '', !!str 5]\nnull: x\n", R"({"a":[{},[],null,"","5"],"null":"x"})"},
       })
    expect_same_tree(read_ok(yaml), Json::parse(json), yaml);
}

TEST(YamlRead, DeepNestingIsAnErrorNotACrash) {
  const std::string yaml = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_NE(read_error(yaml).find("nests too deeply"), std::string::npos);
}

TEST(YamlRead, ReadableDocument) {
  const std::string yaml = R"(# A recipe as a person would write it.
version: 1.0.0
title: Weekly report
description: >-
  Summarise the week's
  merged changes.
instructions: |
  Read the changelog.
  Write three bullet points.
settings:
  temperature: 0.2
  max_turns: 12
  retry: ~
extensions:
  - type: builtin
    name: developer
    timeout: 300
    bundled: true
  - type: stdio
    name: "search"
    args: [--port, '8080']
    env_keys: []
)";
  const Json expected = Json::parse(R"({
    "version": "1.0.0",
    "title": "Weekly report",
    "description": "Summarise the week's merged changes.",
    "instructions": "Read the changelog.\nWrite three bullet points.\n",
    "settings": {"temperature": 0.2, "max_turns": 12, "retry": null},
    "extensions": [
      {"type": "builtin", "name": "developer", "timeout": 300, "bundled": true},
      {"type": "stdio", "name": "search", "args": ["--port", "8080"], "env_keys": []}
    ]
  })");
  expect_same_tree(read_ok(yaml), expected, yaml);
}

}  // namespace
}  // namespace nuvex::base
