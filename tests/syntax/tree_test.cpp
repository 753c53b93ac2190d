#include "syntax/tree.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "syntax/language.hpp"

namespace nuvex::syntax {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kGenerous{60'000};

Language language(std::string_view name) {
  auto found = Language::named(name);
  EXPECT_TRUE(found) << found.error().message();
  return *found;
}

std::string sample() {
  auto text = base::read_file(std::string(NUVEX_FIXTURES_DIR) + "/syntax/sample.ts");
  EXPECT_TRUE(text) << text.error().message();
  return text.value_or("");
}

// Every node in document order, found without recursion.
std::vector<Node> all_nodes(const Node& root) {
  std::vector<Node> out;
  std::vector<Node> pending{root};
  while (!pending.empty()) {
    Node node = pending.back();
    pending.pop_back();
    out.push_back(node);
    auto children = node.children();
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return out;
}

TEST(Language, KnownNamesAndTheErrorForOthers) {
  EXPECT_EQ(language("typescript").name(), "typescript");
  EXPECT_EQ(language("tsx").name(), "tsx");
  EXPECT_FALSE(language("typescript") == language("tsx"));
  EXPECT_EQ(std::vector<std::string_view>(language_names().begin(), language_names().end()),
            (std::vector<std::string_view>{"typescript", "tsx", "rust", "python", "javascript", "go", "java", "kotlin",
                                           "swift", "ruby"}));
  for (std::string_view name : {"JavaScript", "c", ""}) {
    auto found = Language::named(name);
    ASSERT_FALSE(found) << name;
    EXPECT_EQ(found.error().message(), "unknown language `" + std::string(name) +
                                           "`, expected one of typescript, tsx, rust, python, javascript, go, java, "
                                           "kotlin, swift, ruby");
  }
}

// Each compiled-in grammar is one this runtime accepts (its ABI version is in
// range) and parses a line of its language without error.
TEST(Language, EveryGrammarLoadsAndParses) {
  struct Case {
    std::string_view language;
    std::string source;
    std::string_view root;
  };
  const Case cases[] = {
      {"typescript", "let x: number = 1;\n", "program"},
      {"tsx", "const a = <div>{x}</div>;\n", "program"},
      {"rust", "fn main() { println!(\"hi\"); }\n", "source_file"},
      {"python", "def f(x):\n    return x\n", "module"},
      {"javascript", "function f() { return 1; }\n", "program"},
      {"go", "package main\nfunc main() {}\n", "source_file"},
      {"java", "class A { void f() {} }\n", "program"},
      {"kotlin", "fun main() { println(1) }\n", "source_file"},
      {"swift", "func f() -> Int { return 1 }\n", "source_file"},
      {"ruby", "def f\n  1\nend\n", "program"},
  };
  ASSERT_EQ(std::size(cases), language_names().size());
  for (const auto& c : cases) {
    auto tree = parse(language(c.language), c.source, kGenerous);
    ASSERT_TRUE(tree) << c.language << ": " << tree.error().message();
    EXPECT_EQ(tree->root().kind(), c.root) << c.language;
    EXPECT_FALSE(tree->root().has_error()) << c.language << ": " << tree->root().to_sexp();
  }
}

TEST(Parse, SampleFileHasTheExpectedTopLevelAndNoErrors) {
  auto tree = parse(language("typescript"), sample(), kGenerous);
  ASSERT_TRUE(tree) << tree.error().message();
  Node root = tree->root();
  EXPECT_EQ(root.kind(), "program");
  EXPECT_FALSE(root.has_error()) << root.to_sexp();
  for (const Node& node : all_nodes(root)) EXPECT_FALSE(node.is_error() || node.is_missing()) << node.kind();

  std::vector<std::string_view> kinds;
  for (const Node& node : root.named_children()) kinds.push_back(node.kind());
  EXPECT_EQ(kinds, (std::vector<std::string_view>{"import_statement", "import_statement", "export_statement",
                                                  "export_statement", "export_statement", "function_declaration",
                                                  "function_declaration", "export_statement", "export_statement",
                                                  "export_statement", "lexical_declaration", "export_statement"}));
  EXPECT_EQ(root.start_point(), (Point{0, 0}));
  EXPECT_EQ(root.end_byte(), tree->source().size());
}

TEST(Parse, NodePositionsTextChildrenAndFields) {
  auto tree = parse(language("typescript"), sample(), kGenerous);
  ASSERT_TRUE(tree);
  Node root = tree->root();

  // The decorated class: `@injectable export class MemoryRepository<T ...>`.
  auto exported = root.named_child(7);
  ASSERT_TRUE(exported);
  auto decl = exported->child_by_field("declaration");
  ASSERT_TRUE(decl);
  EXPECT_EQ(decl->kind(), "class_declaration");
  EXPECT_EQ(exported->named_children().front().kind(), "decorator");
  EXPECT_EQ(exported->named_children().front().text(), "@injectable");
  auto name = decl->child_by_field("name");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->text(), "MemoryRepository");
  EXPECT_EQ(name->start_point(), (Point{30, 13}));
  EXPECT_EQ(name->end_point(), (Point{30, 29}));
  EXPECT_EQ(tree->source().substr(name->start_byte(), name->end_byte() - name->start_byte()), "MemoryRepository");
  EXPECT_TRUE(decl->child_by_field("type_parameters"));
  EXPECT_FALSE(decl->child_by_field("no_such_field"));
  EXPECT_FALSE(name->child_by_field("name"));

  // children() and child(i) agree, literal tokens included; past the end is nullopt.
  auto children = decl->children();
  ASSERT_EQ(children.size(), decl->child_count());
  for (std::uint32_t i = 0; i < decl->child_count(); ++i) EXPECT_TRUE(*decl->child(i) == children[i]);
  EXPECT_EQ(children.front().kind(), "class");
  EXPECT_FALSE(children.front().is_named());
  EXPECT_FALSE(decl->child(decl->child_count()));
  EXPECT_FALSE(decl->named_child(decl->named_child_count()));
  EXPECT_EQ(decl->named_children().size(), decl->named_child_count());
  EXPECT_EQ(decl->children().back().kind(), "class_body");

  // parent() walks back up to the root, which has none.
  EXPECT_TRUE(*name->parent() == *decl);
  EXPECT_TRUE(*decl->parent() == *exported);
  EXPECT_TRUE(*exported->parent() == root);
  EXPECT_FALSE(root.parent());

  // ancestors() agrees with walking parent() for every node of the tree.
  for (const Node& node : all_nodes(root)) {
    std::vector<Node> walked;
    for (auto up = node.parent(); up; up = up->parent()) walked.push_back(*up);
    EXPECT_EQ(node.ancestors(), walked) << node.kind() << " at " << node.start_byte();
  }
}

TEST(Parse, NodesOutliveAMoveOfTheirTree) {
  // A source short enough for the string's inline buffer: the nodes must not
  // point into the moved-from Tree object.
  auto parsed = parse(language("typescript"), "let a = b;", kGenerous);
  ASSERT_TRUE(parsed);
  Node root = parsed->root();
  Tree tree = std::move(*parsed);
  parsed = parse(language("typescript"), "let c = d;", kGenerous);
  EXPECT_EQ(root.text(), "let a = b;");
  EXPECT_EQ(tree.root().text(), "let a = b;");
  EXPECT_EQ(tree.language().name(), "typescript");
}

TEST(Parse, EmptySourceIsAnEmptyProgram) {
  auto tree = parse(language("typescript"), "", kGenerous);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->root().kind(), "program");
  EXPECT_EQ(tree->root().child_count(), 0u);
  EXPECT_EQ(tree->root().text(), "");
}

TEST(Parse, SyntaxErrorsAreNodesNotFailures) {
  struct Case {
    std::string_view language;
    std::string_view source;
    std::string_view bad_kind;  // the ERROR or MISSING node expected
    bool missing;
  };
  for (const Case& c : std::vector<Case>{
           {"typescript", "let x = ;", "ERROR", false},
           {"typescript", "function f() {", "}", true},
           {"typescript", "class { foo( }", "ERROR", false},
           // JSX reads only under the tsx grammar.
           {"typescript", "const el = <div className=\"x\">{name}</div>;", "ERROR", false},
       }) {
    auto tree = parse(language(c.language), std::string(c.source), kGenerous);
    ASSERT_TRUE(tree) << c.source;
    EXPECT_TRUE(tree->root().has_error()) << c.source;
    std::vector<Node> bad;
    for (const Node& node : all_nodes(tree->root()))
      if (node.is_error() || node.is_missing()) bad.push_back(node);
    ASSERT_FALSE(bad.empty()) << tree->root().to_sexp();
    EXPECT_EQ(bad.front().kind(), c.bad_kind) << tree->root().to_sexp();
    EXPECT_EQ(bad.front().is_missing(), c.missing) << tree->root().to_sexp();
    if (c.missing) {
      EXPECT_EQ(bad.front().text(), "");
    }
    // Zero-width and error nodes do not lead ancestors() astray.
    for (const Node& node : all_nodes(tree->root())) {
      std::vector<Node> walked;
      for (auto up = node.parent(); up; up = up->parent()) walked.push_back(*up);
      EXPECT_EQ(node.ancestors(), walked) << c.source << ": " << node.kind() << " at " << node.start_byte();
    }
  }

  auto jsx = parse(language("tsx"), "const el = <div className=\"x\">{name}</div>;", kGenerous);
  ASSERT_TRUE(jsx);
  EXPECT_FALSE(jsx->root().has_error()) << jsx->root().to_sexp();
}

TEST(Parse, PathologicalInputStopsAtTheTimeOut) {
  constexpr int kDepth = 300'000;
  std::string nested = std::string(kDepth, '(') + "x" + std::string(kDepth, ')');
  std::string generated;
  for (int i = 0; i < 100'000; ++i)
    generated += "export const value" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
  for (std::string* source : {&nested, &generated}) {
    auto tree = parse(language("typescript"), *source, milliseconds(1));
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message(), "parse timed out after 1 ms");
  }
  // The parser holds no state between calls: a small parse right after works.
  EXPECT_TRUE(parse(language("typescript"), "x;", kGenerous));
}

TEST(Parse, RefusesAnUnboundedTimeOut) {
  auto tree = parse(language("typescript"), "x;", milliseconds(0));
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().message(), "parse time-out must be positive, got 0 ms");
}

}  // namespace
}  // namespace nuvex::syntax
