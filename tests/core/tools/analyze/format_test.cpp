#include "core/tools/analyze/format.hpp"

#include <gtest/gtest.h>

#include "graph_fixture.hpp"

namespace nuvex::tools::analyze {
namespace {

using namespace testing;

FileAnalysis counted(std::string path, std::string language, std::size_t loc, std::size_t functions,
                     std::size_t classes) {
  auto analysis = file(std::move(path), std::move(language), {}, {}, loc);
  for (std::size_t i = 0; i < functions; ++i) analysis.functions.push_back(fn("f" + std::to_string(i), 1));
  for (std::size_t i = 0; i < classes; ++i) analysis.classes.push_back(fn("C" + std::to_string(i), 1));
  return analysis;
}

TEST(FormatStructure, OverviewOfAFolder) {
  const std::vector files = {
      counted("/repo/util.go", "go", 20, 2, 0),
      counted("/repo/cmd/main.go", "go", 20, 1, 0),
      counted("/repo/server.go", "go", 80, 6, 1),
  };
  EXPECT_EQ(format_structure(files, "/repo", 3, 3),
            "3 files, 120L, 9F, 1C (depth=3)\n"
            "go 100%\n"
            "\n"
            "cmd/\n"
            "  main.go [20L, 1F]\n"
            "server.go [80L, 6F, 1C]\n"
            "util.go [20L, 2F]\n");
}

TEST(FormatStructure, HeaderLines) {
  struct Case {
    const char* name;
    std::vector<FileAnalysis> files;
    std::uint32_t depth;
    std::size_t collected;
    std::string head;  // the text before the tree
  };
  const std::vector<Case> cases = {
      {"unlimited depth, skipped files",
       {counted("/r/a.rs", "rust", 3, 0, 0)},
       0,
       4,
       "1 files, 3L, 0F, 0C (unlimited)\n(3 files skipped: no parser)\nrust 100%\n\n"},
      {"shares cut to whole percents, largest first",
       {counted("/r/a.py", "python", 1, 0, 0), counted("/r/b.rs", "rust", 2, 0, 0)},
       3,
       2,
       "2 files, 3L, 0F, 0C (depth=3)\nrust 66% | python 33%\n\n"},
      {"no lines: no language line",
       {counted("/r/a.rs", "rust", 0, 0, 0), counted("/r/b.py", "python", 0, 0, 0)},
       2,
       2,
       "2 files, 0L, 0F, 0C (depth=2)\n\n"},
      {"nothing analysed", {}, 3, 2, "0 files, 0L, 0F, 0C (depth=3)\n(2 files skipped: no parser)\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = format_structure(c.files, "/r", c.depth, c.collected);
    EXPECT_EQ(text.substr(0, c.head.size()), c.head) << text;
  }
}

TEST(FormatStructure, TreeListsFoldersFirstAndLeavesOutFilesOutsideTheRoot) {
  const std::vector files = {
      counted("/r/src/a.rs", "rust", 1, 1, 0),     counted("/r/src/b/c.rs", "rust", 2, 0, 0),
      counted("/r/src/b/d/e.rs", "rust", 3, 0, 2), counted("/r/B.rs", "rust", 4, 0, 0),
      counted("/elsewhere/x.rs", "rust", 5, 0, 0),
  };
  const auto text = format_structure(files, "/r/", 3, 5);
  EXPECT_EQ(text.substr(text.find("\n\n") + 2),
            "src/\n"
            "  b/\n"
            "    d/\n"
            "      e.rs [3L, 0F, 2C]\n"
            "    c.rs [2L, 0F]\n"
            "  a.rs [1L, 1F]\n"
            "B.rs [4L, 0F]\n");
}

TEST(FormatSemantic, FileDetails) {
  auto analysis = file("/r/src/server.rs", "rust", {}, {}, 40);
  analysis.classes = {Symbol{"Server", 12, {}, "(Base) {addr,port}"}, Symbol{"Empty", 30, {}, ""}};
  analysis.functions = {Symbol{"start", 30, "Server", "(port: u16)->Result<()>"}, Symbol{"main", 3, {}, {}},
                        Symbol{"helper", 8, {}, "(x)"}};
  for (std::uint32_t i = 0; i < 5; ++i) analysis.calls.push_back(call("main", i % 2 ? "Server::start" : "start", i));
  for (std::uint32_t i = 0; i < 3; ++i) analysis.calls.push_back(call("main", "helper", i));
  analysis.imports = {Import{"os", 1}, Import{"sys", 2}, Import{"typing", 1}};
  EXPECT_EQ(format_semantic(analysis, "/r"),
            "src/server.rs [40L, 3F, 2C]\n"
            "\n"
            "C: Server:12(Base) {addr,port} Empty:30\n"
            "F: Server.start(port: u16)->Result<()>:30•5 main:3 helper(x):8\n"
            "I: os; sys(2); typing\n");
}

TEST(FormatSemantic, EmptyAndClasslessFiles) {
  EXPECT_EQ(format_semantic(file("/r/e.py", "python", {}, {}, 0), "/r"), "e.py [0L, 0F]\n\n");
  EXPECT_EQ(format_semantic(file("/r/a.rs", "rust", {fn("a", 1), fn("b", 5), fn("c", 9)}, {}, 12), "/r"),
            "a.rs [12L, 3F]\n\nF: a:1 b:5 c:9\n");
  // Outside the root the path is shown whole.
  EXPECT_EQ(format_semantic(file("/x/a.rs", "rust", {}, {}, 0), "/r").substr(0, 10), "/x/a.rs [0");
}

TEST(FormatSymbolList, MoreThanTenItemsGoOnePerLine) {
  std::vector<std::string> items;
  for (int i = 0; i < 10; ++i) items.push_back("f" + std::to_string(i) + ":1");
  std::string ten;
  format_symbol_list(ten, "F:", items);
  EXPECT_EQ(ten, "F: f0:1 f1:1 f2:1 f3:1 f4:1 f5:1 f6:1 f7:1 f8:1 f9:1\n");
  items.push_back("g:2");
  std::string eleven;
  format_symbol_list(eleven, "F:", items);
  EXPECT_EQ(eleven.substr(0, 17), "F:\n  f0:1\n  f1:1\n");
  EXPECT_TRUE(eleven.ends_with("  f9:1\n  g:2\n"));
}

// Four files: connect in db.rs, two callers in app.rs, and a caller of a
// caller through cli.rs and main.rs.
std::vector<FileAnalysis> connect_fixture(std::string_view test_dir = "src") {
  return {
      file("/r/src/db.rs", "rust", {fn("connect", 10), fn("open", 40)}, {call("connect", "open", 11)}),
      file("/r/src/app.rs", "rust", {fn("init", 4), fn("retry", 30)},
           {call("init", "connect", 5), call("retry", "connect", 31)}),
      file("/r/src/cli.rs", "rust", {fn("run", 8)}, {call("run", "connect", 9)}),
      file("/r/" + std::string(test_dir) + "/main.rs", "rust", {fn("main", 2)}, {call("main", "run", 3)}),
  };
}

TEST(FormatFocused, ChainsGroupByTheirSharedLinks) {
  const auto graph = CallGraph::build(connect_fixture());
  EXPECT_EQ(format_focused("connect", graph, 2, 4, "/r"),
            "FOCUS: connect (1 defs, 4 refs)\n"
            "\n"
            "DEF src/db.rs:connect:10\n"
            "\n"
            "IN:\n"
            "  src/db.rs:connect:10\n"
            "    → src/app.rs:init:4\n"
            "    → src/app.rs:retry:30\n"
            "  src/db.rs:connect:10 → src/cli.rs:run:8 → src/main.rs:main:2\n"
            "\n"
            "OUT:\n"
            "  src/db.rs:connect:10 → src/db.rs:open:40\n"
            "\n"
            "4 files analyzed\n");
}

TEST(FormatFocused, NotFoundAndDefinitionsOnly) {
  const auto graph = CallGraph::build(connect_fixture());
  // "println"-like names exist only as call targets.
  EXPECT_EQ(format_focused("missing", graph, 2, 4, "/r"), "Symbol 'missing' not found in 4 analyzed files.\n");
  EXPECT_EQ(format_focused("connect", graph, 0, 4, "/r"),
            "FOCUS: connect (1 defs, 4 refs)\n\nDEF src/db.rs:connect:10\n\n4 files analyzed\n");
}

TEST(FormatFocused, TestChainsAreGroupedApart) {
  // main.rs under /r/tests/ makes the long chain a test chain.
  const auto graph = CallGraph::build(connect_fixture("tests"));
  const auto text = format_focused("connect", graph, 2, 4, "/r");
  EXPECT_NE(text.find("IN:\n  src/db.rs:connect:10\n    → src/app.rs:init:4\n    → src/app.rs:retry:30\n\n"
                      "IN (tests):\n  src/db.rs:connect:10 → src/cli.rs:run:8 → tests/main.rs:main:2\n\n"),
            std::string::npos)
      << text;
}

TEST(PartitionTestChains, TestLinks) {
  struct Case {
    const char* file;
    const char* name;
    bool test;
  };
  const Case cases[] = {
      {"/repo/tests/api.py", "login", true},
      {"tests/api.py", "login", false},  // no "/" before "tests": judged as stored
      {"/repo/app.py", "test_login", true},
      {"/repo/app.py", "login_test_helper", true},
      {"/repo/app.py", "latest", false},
      {"/repo/src/test/java/A.java", "run", true},
      {"/repo/ApiTest.java", "run", true},
      {"/repo/api.test.tsx", "run", true},
      {"/repo/user_spec.rb", "run", true},
      {"/repo/Tests/Api.swift", "run", true},
      {"/repo/contest.go", "run", false},
      {"/repo/server_test.go", "run", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_test_link(ChainLink{c.file, c.name, 1}), c.test) << c.file << " " << c.name;

  const Chain production{{"/r/a.py", "f", 1}, {"/r/b.py", "g", 2}};
  const Chain tested{{"/r/a.py", "f", 1}, {"/r/b.py", "test_g", 2}};
  auto [prod, tests] = partition_test_chains({tested, production, tested});
  EXPECT_EQ(prod, std::vector<Chain>{production});
  EXPECT_EQ(tests, (std::vector<Chain>{tested, tested}));
}

}  // namespace
}  // namespace nuvex::tools::analyze
