#include "syntax/query.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "syntax/tree.hpp"

namespace nuvex::syntax {
namespace {

constexpr std::chrono::milliseconds kGenerous{60'000};

Language typescript() { return *Language::named("typescript"); }

Tree parse_or_die(std::string source) {
  auto tree = parse(typescript(), std::move(source), kGenerous);
  EXPECT_TRUE(tree) << tree.error().message();
  return std::move(*tree);
}

Tree sample() {
  auto text = base::read_file(std::string(NUVEX_FIXTURES_DIR) + "/syntax/sample.ts");
  EXPECT_TRUE(text) << text.error().message();
  return parse_or_die(text.value_or(""));
}

// The texts of the captures called `name`, in order.
std::vector<std::string_view> texts(const Query& query, const Node& node, std::string_view name) {
  std::vector<std::string_view> out;
  for (const Capture& capture : query.captures(node))
    if (capture.name == name) out.push_back(capture.node.text());
  return out;
}

constexpr std::string_view kFunctionNames = R"(
(function_declaration name: (identifier) @name)
(method_definition name: (property_identifier) @name)
(variable_declarator name: (identifier) @name value: [(arrow_function) (function_expression)])
)";

TEST(Query, CapturesFunctionAndMethodNamesInSourceOrder) {
  Tree tree = sample();
  auto query = Query::compile(typescript(), kFunctionNames);
  ASSERT_TRUE(query) << query.error().full_message();
  EXPECT_EQ(query->pattern_count(), 3u);
  EXPECT_EQ(texts(*query, tree.root(), "name"),
            (std::vector<std::string_view>{"logged", "injectable", "constructor", "size", "find", "save", "ids",
                                           "collect", "readAll", "byStatus"}));

  // Each capture tells which pattern caught it; a node below the root limits the search.
  auto captures = query->captures(tree.root());
  auto first = captures.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pattern, 0u);
  EXPECT_EQ(first->node.start_point(), (Point{16, 9}));
  Node klass = *tree.root().named_child(7);
  std::vector<std::uint32_t> patterns;
  for (const Capture& capture : query->captures(klass)) patterns.push_back(capture.pattern);
  EXPECT_EQ(patterns, (std::vector<std::uint32_t>{1, 1, 1, 1, 1}));
}

TEST(Query, TextPredicatesFilterMatches) {
  Tree tree = sample();
  struct Case {
    std::string_view predicate;
    std::vector<std::string_view> names;
  };
  for (const Case& c : std::vector<Case>{
           {R"((#eq? @name "save"))", {"save"}},
           {R"((#not-eq? @name "save"))", {"constructor", "size", "find", "ids"}},
           {R"((#match? @name "^(find|save)$"))", {"find", "save"}},
           {R"((#match? @name "i"))", {"size", "find", "ids"}},
           {R"((#not-match? @name "^[a-z]+$"))", {}},
           {R"((#eq? @name "save") (#match? @name "f"))", {}},
       }) {
    auto query = Query::compile(
        typescript(), "((method_definition name: (property_identifier) @name) " + std::string(c.predicate) + ")");
    ASSERT_TRUE(query) << c.predicate << ": " << query.error().full_message();
    EXPECT_EQ(texts(*query, tree.root(), "name"), c.names) << c.predicate;
  }

  // One capture against another: only assignments of a name to itself.
  Tree assignments = parse_or_die("a = a; b = c; d = d;");
  auto self =
      Query::compile(typescript(), "((assignment_expression left: (_) @left right: (_) @right) (#eq? @left @right))");
  ASSERT_TRUE(self) << self.error().full_message();
  EXPECT_EQ(texts(*self, assignments.root(), "left"), (std::vector<std::string_view>{"a", "d"}));
}

TEST(Query, FindsErrorNodes) {
  Tree tree = parse_or_die("let x = ;\nclass { foo( }");
  auto query = Query::compile(typescript(), "(ERROR) @error");
  ASSERT_TRUE(query);
  std::vector<Point> at;
  for (const Capture& capture : query->captures(tree.root())) at.push_back(capture.node.start_point());
  EXPECT_EQ(at, (std::vector<Point>{{0, 8}, {1, 8}}));
}

TEST(Query, CompileErrorsSayWhatAndWhere) {
  struct Case {
    std::string_view source;
    std::string_view error;
  };
  for (const Case& c : std::vector<Case>{
           {"(function_declaration", "invalid query: syntax error at line 1, column 22 (offset 21)"},
           {"(identifier) @a\n  (identifier @b", "invalid query: syntax error at line 2, column 15 (offset 30)"},
           {"(no_such_kind) @x", "invalid query: unknown node kind `no_such_kind` at line 1, column 2 (offset 1)"},
           {"\"nosuchtoken\" @t", "invalid query: unknown node kind `nosuchtoken` at line 1, column 2 (offset 1)"},
           {"(function_declaration nope: (identifier))",
            "invalid query: unknown field `nope` at line 1, column 23 (offset 22)"},
           {R"(((identifier) @a (#eq? @b "x")))",
            "invalid query: unknown capture `b` at line 1, column 25 (offset 24)"},
           {"(program (ERROR (program)))", "invalid query: impossible pattern at line 1, column 10 (offset 9)"},
           {"(identifier) @a\n((identifier) @b (#set! kind local))",
            "invalid query: unsupported predicate `#set!` in the pattern at line 2, column 1 (offset 16)"},
           {R"(((identifier) @a (#eq? @a)))",
            "invalid query: `#eq?` takes a capture and a capture or string in the pattern at line 1, column 1 "
            "(offset 0)"},
           {R"(((identifier) @a (#match? @a @a)))",
            "invalid query: `#match?` takes a regex, not a capture, in the pattern at line 1, column 1 (offset 0)"},
       }) {
    auto query = Query::compile(typescript(), c.source);
    ASSERT_FALSE(query) << c.source;
    EXPECT_EQ(query.error().full_message(), c.error) << c.source;
  }

  auto bad_regex = Query::compile(typescript(), R"(((identifier) @a (#match? @a "(")))");
  ASSERT_FALSE(bad_regex);
  EXPECT_TRUE(bad_regex.error().full_message().starts_with(
      "invalid query: bad regex in `#match?` in the pattern at line 1, column 1 (offset 0): "))
      << bad_regex.error().full_message();
}

}  // namespace
}  // namespace nuvex::syntax
