#include "base/yaml_tree.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/yaml.hpp"

namespace nuvex::base {
namespace {

using Json = nlohmann::ordered_json;
using Kind = YamlNode::Kind;
using Style = YamlScalarStyle;

YamlNode read_ok(const std::string& yaml) {
  auto r = read_yaml_tree(yaml);
  EXPECT_TRUE(r.has_value()) << "error: " << (r ? "" : r.error().full_message()) << "\nYAML was:\n" << yaml;
  return r ? *std::move(r) : YamlNode{};
}

std::string read_error(const std::string& yaml) {
  auto r = read_yaml_tree(yaml);
  EXPECT_FALSE(r.has_value()) << "YAML was:\n" << yaml;
  return r ? "" : r.error().message();
}

struct ScalarCase {
  std::string yaml;  // the value of `v:`
  Kind kind;
  std::string text;
  Style style;
};

TEST(YamlTree, ScalarsKeepTheirTextAndStyle) {
  const std::vector<ScalarCase> cases = {
      {"1.00", Kind::number, "1.00", Style::plain},
      {"2", Kind::number, "2", Style::plain},
      {"0755", Kind::text, "0755", Style::plain},
      {"true", Kind::boolean, "true", Style::plain},
      {"yes", Kind::text, "yes", Style::plain},
      {"null", Kind::null, "null", Style::plain},
      {"~", Kind::null, "~", Style::plain},
      {"", Kind::null, "", Style::plain},
      {"# just a comment", Kind::null, "", Style::plain},
      {"'5'", Kind::text, "5", Style::single_quoted},
      {"'it''s'", Kind::text, "it's", Style::single_quoted},
      {"''", Kind::text, "", Style::single_quoted},
      {"\"a\\tb\"", Kind::text, "a\tb", Style::double_quoted},
      {"\"\"", Kind::text, "", Style::double_quoted},
      {"\"null\"", Kind::text, "null", Style::double_quoted},
      {"|\n  one\n  two\n", Kind::text, "one\ntwo\n", Style::literal},
      {">-\n  one\n  two\n", Kind::text, "one two", Style::folded},
      {"plain words here", Kind::text, "plain words here", Style::plain},
      {"&a 7", Kind::number, "7", Style::plain},
      {"!!str 5", Kind::text, "5", Style::plain},
      {"!!str", Kind::text, "", Style::plain},
      {"!!int 5", Kind::number, "5", Style::plain},
      {"&a !!str \"x\"", Kind::text, "x", Style::double_quoted},
      // The parser's lone bytes for these two escapes become UTF-8.
      {"\"\\N\\_ \u00e9\"", Kind::text, "\u0085\u00a0 \u00e9", Style::double_quoted},
  };
  for (const auto& c : cases) {
    const YamlNode doc = read_ok("v: " + c.yaml + "\nnext: 1\n");
    ASSERT_EQ(doc.kind, Kind::mapping) << c.yaml;
    const YamlNode* v = doc.find("v");
    ASSERT_NE(v, nullptr) << c.yaml;
    EXPECT_EQ(v->kind, c.kind) << c.yaml;
    EXPECT_EQ(v->text, c.text) << c.yaml;
    EXPECT_EQ(v->style, c.style) << c.yaml;
  }
}

TEST(YamlTree, NullSpellingsAreNotTakenFromTheNextKey) {
  const YamlNode doc = read_ok("title:\nnull: x\nlist:\n- \n- null\n");
  ASSERT_EQ(doc.entries.size(), 3u);
  EXPECT_EQ(doc.entries[0].value.text, "");
  EXPECT_EQ(doc.entries[1].key.text, "null");
  EXPECT_EQ(doc.entries[1].key.kind, Kind::null);
  const YamlNode& list = doc.entries[2].value;
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[0].text, "");
  EXPECT_EQ(list.items[1].text, "null");
}

TEST(YamlTree, NumbersAndTheirOwnText) {
  const YamlNode doc = read_ok("[1, -3, 18446744073709551615, 1.50, 2e0, .inf, -.inf, .nan, 0x1F]");
  ASSERT_EQ(doc.items.size(), 9u);
  EXPECT_EQ(std::get<std::int64_t>(doc.items[0].number), 1);
  EXPECT_EQ(std::get<std::int64_t>(doc.items[1].number), -3);
  EXPECT_EQ(std::get<std::uint64_t>(doc.items[2].number), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(std::get<double>(doc.items[3].number), 1.5);
  const std::vector<std::string> texts = {"1",    "-3", "18446744073709551615", "1.5", "2.0", ".inf", "-.inf",
                                          ".nan", "31"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(doc.items[i].kind, Kind::number) << i;
    EXPECT_EQ(yaml_number_text(doc.items[i].number), texts[i]) << i;
  }
  EXPECT_EQ(doc.items[3].text, "1.50");
}

TEST(YamlTree, MarksGiveLineColumnAndOffset) {
  const std::string text = "title: x\nparams:\n  - key: é\n    déjà: \"v\"\n  - !shell {command: ls}\nlast:\n";
  const YamlNode doc = read_ok(text);
  EXPECT_EQ(doc.mark, (YamlMark{1, 1, 0}));
  const YamlNode& params = *doc.find("params");
  EXPECT_EQ(params.kind, Kind::sequence);
  EXPECT_EQ(params.mark.line, 3u);
  EXPECT_EQ(params.mark.column, 3u);
  const YamlNode& first = params.items.at(0);
  EXPECT_EQ(first.entries.at(0).key.mark, (YamlMark{3, 5, text.find("key")}));
  // Columns count characters, offsets bytes.
  const YamlNode& quoted = first.entries.at(1).value;
  EXPECT_EQ(quoted.mark, (YamlMark{4, 11, text.find("\"v\"")}));
  EXPECT_EQ(first.entries.at(1).key.text, "déjà");
  const YamlNode& tagged = params.items.at(1);
  EXPECT_EQ(tagged.mark, (YamlMark{5, 5, text.find("!shell")}));
  EXPECT_EQ(tagged.items.at(0).mark, (YamlMark{5, 12, text.find("{command")}));
  // An empty value sits right after its colon, not at the next token.
  EXPECT_EQ(doc.find("last")->mark, (YamlMark{6, 6, text.size() - 1}));
}

TEST(YamlTree, MappingsKeepOrderAndDuplicates) {
  const YamlNode doc = read_ok("b: 1\na: 2\n? [x]\n: 3\nb: 4\n5: five\n");
  ASSERT_EQ(doc.entries.size(), 5u);
  EXPECT_EQ(doc.entries[0].key.text, "b");
  EXPECT_EQ(doc.entries[1].key.text, "a");
  EXPECT_EQ(doc.entries[2].key.kind, Kind::sequence);
  EXPECT_EQ(doc.entries[4].key.kind, Kind::number);
  EXPECT_EQ(doc.find("5")->text, "five");
  // find answers the first of duplicates; duplicate_key names the second.
  EXPECT_EQ(doc.find("b")->text, "1");
  ASSERT_NE(doc.duplicate_key(), nullptr);
  EXPECT_EQ(doc.duplicate_key(), &doc.entries[3].key);
  EXPECT_EQ(doc.duplicate_key()->mark.line, 5u);
  EXPECT_EQ(read_ok("a: 1\nb: {a: 2}\n").duplicate_key(), nullptr);
  EXPECT_EQ(read_ok("a: 1\nb: {a: 2}\n").find("missing"), nullptr);
}

TEST(YamlTree, OwnTagsWrapTheirNode) {
  const YamlNode doc = read_ok("- !shell {command: ls}\n- !Shell ~\n- !x\n- !!map {a: 1}\n- !local 'q'\n- !n 5\n");
  ASSERT_EQ(doc.items.size(), 6u);
  EXPECT_EQ(doc.items[0].kind, Kind::tagged);
  EXPECT_EQ(doc.items[0].tag, "!shell");
  ASSERT_EQ(doc.items[0].items.size(), 1u);
  EXPECT_EQ(doc.items[0].items[0].kind, Kind::mapping);
  EXPECT_EQ(doc.items[0].items[0].find("command")->text, "ls");
  // A tagged null is a present value holding a null.
  EXPECT_EQ(doc.items[1].kind, Kind::tagged);
  EXPECT_EQ(doc.items[1].tag, "!Shell");
  EXPECT_EQ(doc.items[1].items[0].kind, Kind::null);
  EXPECT_EQ(doc.items[1].items[0].text, "~");
  EXPECT_EQ(doc.items[2].items[0].kind, Kind::null);
  EXPECT_EQ(doc.items[3].kind, Kind::mapping);
  EXPECT_EQ(doc.items[4].items[0].kind, Kind::text);
  EXPECT_EQ(doc.items[4].items[0].style, Style::single_quoted);
  EXPECT_EQ(doc.items[5].items[0].kind, Kind::number);
}

TEST(YamlTree, AliasesAreCopiesAndBombsAndCyclesAreRefused) {
  const YamlNode doc = read_ok("base: &b {x: 1, y: [a]}\ncopy: *b\n");
  const YamlNode& copy = *doc.find("copy");
  EXPECT_EQ(copy.kind, Kind::mapping);
  EXPECT_EQ(copy.find("y")->items.at(0).text, "a");
  EXPECT_EQ(copy.mark.line, 2u);

  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 12; ++i)
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + std::string("*a") + std::to_string(i - 1) +
            ", *a" + std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + "]\n";
  EXPECT_EQ(read_error(bomb), "YAML aliases expand to too many values");
  EXPECT_EQ(read_error("&a [*a]"), "YAML alias refers to the node that holds it at line 1 column 5");
}

TEST(YamlTree, ErrorsMatchTheJsonBridge) {
  const std::vector<std::string> bad = {
      "a: [1, 2\n", "a: b: c\n", "a: 1\n---\nb: 2\n", "{a: 1", std::string("a: \xff\n"), ",",
      std::string(5000, '['), "prompt: \"unclosed\n", "- 'x\n\n",
  };
  for (const auto& text : bad) {
    auto bridge = yaml_to_json(text);
    ASSERT_FALSE(bridge.has_value()) << text;
    EXPECT_EQ(read_error(text), bridge.error().message()) << text;
  }
  EXPECT_EQ(read_ok("").kind, Kind::null);
  EXPECT_EQ(read_ok("# only a comment\n").kind, Kind::null);
}

// Texts a recipe's prompt may hold, each of which must read back exactly.
std::vector<std::string> tricky_texts() {
  return {
      "line one\nline two",
      "ends with newline\n",
      "ends with two\n\n",
      "ends with three\n\n\n",
      "tab\tinside\nand\tagain\n",
      "\tstarts with a tab\nsecond",
      "caf\u00e9\nna\u00efve \u65e5\u672c\n",
      "\"outer quotes\"\nsecond \"line\"",
      "'single outer'\n'x'",
      "intro\nprompt: x\n  instructions: y\n",
      "trailing spaces   \nmore  \n",
      "\n\nleading blank lines\n",
      "  leading spaces\nsecond",
      "   \nspaces-only first line",
      "a\n  \n    indented later\n",
      "last line spaces\n   ",
      "# not a comment\n- not a list\n---\n...",
      "back\\slash\\n not an escape\n",
      "cr\r\nline",
      "\n",
      "\n\n",
      "bell\x07\nx",
  };
}

TEST(YamlWriteLiteral, TrickyTextsReadBackIdentically) {
  const YamlWriteOptions options{.literal_blocks_for_indented_text = true};
  for (const auto& text : tricky_texts()) {
    const Json doc = {{"title", "t"}, {"prompt", text}, {"nested", {{"list", Json::array({text, {{"k", text}}})}}}};
    const std::string yaml = json_to_yaml(doc, options);
    auto back = yaml_to_json(yaml);
    ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << yaml;
    EXPECT_EQ(back->dump(), doc.dump()) << yaml;
    auto tree = read_yaml_tree(yaml);
    ASSERT_TRUE(tree.has_value()) << yaml;
    EXPECT_EQ(tree->find("prompt")->text, text) << yaml;
    // Every text a literal block can hold is written as one; the others,
    // with carriage returns, control characters or no line of their own,
    // are double-quoted.
    const bool quoted =
        text.find_first_of("\r\x07") != std::string::npos || text.find_first_not_of('\n') == std::string::npos;
    EXPECT_EQ(tree->find("prompt")->style, quoted ? Style::double_quoted : Style::literal) << yaml;
  }
}

TEST(YamlWriteLiteral, ChompingAndIndentationIndicators) {
  const YamlWriteOptions options{.literal_blocks_for_indented_text = true};
  EXPECT_EQ(json_to_yaml(Json{{"p", "a\nb"}}, options), "p: |-\n  a\n  b\n");
  EXPECT_EQ(json_to_yaml(Json{{"p", "a\nb\n"}}, options), "p: |\n  a\n  b\n");
  EXPECT_EQ(json_to_yaml(Json{{"p", "a\nb\n\n"}}, options), "p: |+\n  a\n  b\n\n");
  EXPECT_EQ(json_to_yaml(Json{{"p", "  a\nb"}}, options), "p: |2-\n    a\n  b\n");
  EXPECT_EQ(json_to_yaml(Json{{"p", "\na\n"}}, options), "p: |2\n\n  a\n");
  EXPECT_EQ(json_to_yaml(Json{{"p", "cr\r\nx"}}, options), "p: \"cr\\x0D\\nx\"\n");
  // Without the option such texts stay double-quoted, as before.
  EXPECT_EQ(json_to_yaml(Json{{"p", "  a\nb"}}), "p: \"  a\\nb\"\n");
  EXPECT_EQ(json_to_yaml(Json{{"p", "a\nb"}}), "p: |-\n  a\n  b\n");
}

TEST(YamlWriteLiteral, TopLevelAndDeepTextsReadBack) {
  const YamlWriteOptions options{.literal_blocks_for_indented_text = true};
  for (const auto& text : tricky_texts()) {
    const Json docs[] = {Json(text), Json::array({Json::array({text})}), Json{{"a", {{"b", {{"c", text}}}}}}};
    for (const auto& doc : docs) {
      const std::string yaml = json_to_yaml(doc, options);
      auto back = yaml_to_json(yaml);
      ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << yaml;
      EXPECT_EQ(back->dump(), doc.dump()) << yaml;
    }
  }
}

}  // namespace
}  // namespace nuvex::base

namespace nuvex::base {
namespace {

TEST(YamlTree, ByteOrderMarkAndCrlfKeepPositions) {
  for (const std::string prefix : {"", "\xEF\xBB\xBF"}) {
    const std::string text = prefix + "a: 1\r\nv: 'x'\r\nw: |\r\n  two\r\n";
    const YamlNode doc = read_ok(text);
    const YamlNode& v = *doc.find("v");
    EXPECT_EQ(v.style, Style::single_quoted) << prefix.size();
    EXPECT_EQ(v.mark, (YamlMark{2, 4, text.find("'x'")})) << prefix.size();
    EXPECT_EQ(doc.find("w")->style, Style::literal) << prefix.size();
    EXPECT_EQ(doc.find("w")->text, "two\n") << prefix.size();
  }
}

}  // namespace
}  // namespace nuvex::base
