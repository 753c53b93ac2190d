#include "core/tools/analyze/graph.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph_fixture.hpp"

namespace nuvex::tools::analyze {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> callers_of(const std::vector<FileAnalysis>& files, std::string_view symbol) {
  return chain_texts(CallGraph::build(files).incoming(symbol, 1));
}

TEST(CallGraph, CallsResolveByShortNameOnly) {
  const std::vector files = {
      file("a.rs", "rust", {fn("main", 1), fn("read_to_string", 20)},
           {call("main", "std::fs::read_to_string", 2), call("main", "println", 3), call("main", "Config::load", 4)}),
  };
  const auto graph = CallGraph::build(files);
  EXPECT_THAT(chain_texts(graph.outgoing("main", 1)), ElementsAre("a.rs:main:1 > a.rs:read_to_string:20"));
  // A library call has no definition to link to.
  EXPECT_THAT(graph.definitions("println"), IsEmpty());
}

TEST(CallGraph, CalleeInTheCallersFileIsTheNearestDefinition) {
  const std::vector files = {
      file("a.py", "python", {fn("run", 10), fn("run", 50), fn("go", 40)}, {call("go", "run", 42)}),
      file("b.py", "python", {fn("run", 1)}),
  };
  EXPECT_THAT(chain_texts(CallGraph::build(files).outgoing("go", 1)), ElementsAre("a.py:go:40 > a.py:run:50"));
}

// Either side of the call, on it, before and after every definition; on
// equal distance the definition met first, whatever its line.
TEST(CallGraph, NearestDefinitionInTheCallersFile) {
  struct Case {
    std::uint32_t call_line;
    const char* chain;
  };
  for (const Case& c :
       {Case{42, "a.py:go:1 > a.py:run:50"}, Case{30, "a.py:go:1 > a.py:run:50"}, Case{29, "a.py:go:1 > a.py:run:10"},
        Case{10, "a.py:go:1 > a.py:run:10"}, Case{5, "a.py:go:1 > a.py:run:10"}, Case{90, "a.py:go:1 > a.py:run:50"}}) {
    const std::vector files = {
        file("a.py", "python", {fn("go", 1), fn("run", 50), fn("run", 10)}, {call("go", "run", c.call_line)}),
    };
    EXPECT_THAT(chain_texts(CallGraph::build(files).outgoing("go", 1)), ElementsAre(c.chain)) << c.call_line;
  }
}

TEST(CallGraph, CalleeInOtherFilesMustShareTheCallersLanguage) {
  const auto with_python = std::vector{
      file("main.py", "python", {fn("main", 1)}, {call("main", "helper", 2)}),
      file("util.go", "go", {fn("helper", 3)}),
      file("util.py", "python", {fn("helper", 5)}),
      file("more.py", "python", {fn("helper", 7)}),
  };
  EXPECT_THAT(chain_texts(CallGraph::build(with_python).outgoing("main", 1)),
              ElementsAre("main.py:main:1 > more.py:helper:7", "main.py:main:1 > util.py:helper:5"));

  const auto go_only = std::vector{
      file("main.py", "python", {fn("main", 1)}, {call("main", "helper", 2)}),
      file("util.go", "go", {fn("helper", 3)}),
  };
  EXPECT_THAT(CallGraph::build(go_only).outgoing("main", 1), IsEmpty());
}

TEST(CallGraph, CallerIsTheLatestDefinitionOfItsNameBeforeTheCall) {
  const std::vector files = {
      file(
          "db.rs", "rust", {fn("close", 20), fn("close", 80), fn("flush", 200), fn("sync", 300)},
          {call("close", "flush", 30), call("close", "sync", 95), call("main", "sync", 5), call("close", "flush", 10)}),
  };
  const auto graph = CallGraph::build(files);
  // A caller whose every definition starts after the call, and one that is
  // not defined here at all ("main"), fall back to the module.
  EXPECT_THAT(chain_texts(graph.incoming("flush", 1)),
              ElementsAre("db.rs:flush:200 > db.rs:<module>:0", "db.rs:flush:200 > db.rs:close:20"));
  EXPECT_THAT(chain_texts(graph.incoming("sync", 1)),
              ElementsAre("db.rs:sync:300 > db.rs:<module>:0", "db.rs:sync:300 > db.rs:close:80"));
}

TEST(CallGraph, RepeatedCallsMakeOneEdge) {
  const std::vector files = {
      file("a.go", "go", {fn("main", 1), fn("f", 10)}, {call("main", "f", 2), call("main", "f", 3)}),
  };
  EXPECT_THAT(callers_of(files, "f"), ElementsAre("a.go:f:10 > a.go:main:1"));
}

TEST(CallGraph, DepthBoundsTheChains) {
  const std::vector files = {
      file("a.go", "go", {fn("a", 1), fn("b", 2), fn("c", 3), fn("d", 4)},
           {call("a", "b", 1), call("b", "c", 2), call("c", "d", 3)}),
  };
  const auto graph = CallGraph::build(files);
  EXPECT_THAT(graph.outgoing("a", 0), IsEmpty());
  EXPECT_THAT(chain_texts(graph.outgoing("a", 1)), ElementsAre("a.go:a:1 > a.go:b:2"));
  EXPECT_THAT(chain_texts(graph.outgoing("a", 2)), ElementsAre("a.go:a:1 > a.go:b:2 > a.go:c:3"));
  // A chain that runs out of callees before the depth is reported as it is.
  EXPECT_THAT(chain_texts(graph.outgoing("a", 9)), ElementsAre("a.go:a:1 > a.go:b:2 > a.go:c:3 > a.go:d:4"));
  EXPECT_THAT(chain_texts(graph.incoming("d", 2)), ElementsAre("a.go:d:4 > a.go:c:3 > a.go:b:2"));
}

TEST(CallGraph, DepthIsCappedAt32) {
  std::vector<Symbol> functions;
  std::vector<Call> calls;
  // fmt rather than "f" + std::to_string, which GCC 12 misreads as an overflow.
  auto name = [](std::uint32_t i) { return fmt::format("f{}", i); };
  for (std::uint32_t i = 0; i < 50; ++i) {
    functions.push_back(fn(name(i), i + 1));
    if (i > 0) calls.push_back(call(name(i - 1), name(i), i));
  }
  const auto chains = CallGraph::build(std::vector{file("a.go", "go", functions, calls)}).outgoing("f0", 1000);
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0].size(), 33u);
}

TEST(CallGraph, SelfCallsSeedOnceAndChainsNeverRevisit) {
  const auto recursive = std::vector{
      file("a.rs", "rust", {fn("f", 1), fn("g", 10)}, {call("f", "f", 2), call("g", "f", 11)}),
  };
  EXPECT_THAT(chain_texts(CallGraph::build(recursive).incoming("f", 2)),
              ElementsAre("a.rs:f:1 > a.rs:f:1 > a.rs:g:10", "a.rs:f:1 > a.rs:g:10"));

  const auto lonely = std::vector{file("a.rs", "rust", {fn("f", 1)}, {call("f", "f", 2)})};
  EXPECT_THAT(chain_texts(CallGraph::build(lonely).incoming("f", 5)), ElementsAre("a.rs:f:1 > a.rs:f:1"));

  // A cycle a -> b -> a ends where it would come back.
  const auto cycle = std::vector{
      file("a.rs", "rust", {fn("a", 1), fn("b", 5)}, {call("a", "b", 2), call("b", "a", 6)}),
  };
  EXPECT_THAT(chain_texts(CallGraph::build(cycle).outgoing("a", 10)), ElementsAre("a.rs:a:1 > a.rs:b:5"));
}

TEST(CallGraph, ChainsInWorkAreBounded) {
  std::vector<Symbol> functions{fn("hub", 1)};
  std::vector<Call> calls;
  for (std::uint32_t i = 0; i < 2500; ++i) {
    const auto name = fmt::format("c{}", i);
    functions.push_back(fn(name, 10 + i));
    calls.push_back(call(name, "hub", 10 + i));
  }
  const auto graph = CallGraph::build(std::vector{file("a.go", "go", functions, calls)});
  EXPECT_EQ(graph.incoming("hub", 1).size(), kMaxChainsInWork);
  EXPECT_EQ(graph.incoming("hub", 3).size(), kMaxChainsInWork);

  // A fan-out below the seeds stops growing once the work is full.
  std::vector<Symbol> wide{fn("root", 1), fn("mid", 2)};
  std::vector<Call> wide_calls{call("root", "mid", 1)};
  for (std::uint32_t i = 0; i < 2500; ++i) {
    const auto name = "leaf" + std::to_string(i);
    wide.push_back(fn(name, 10 + i));
    wide_calls.push_back(call("mid", name, 2));
  }
  const auto fan = CallGraph::build(std::vector{file("b.go", "go", wide, wide_calls)}).outgoing("root", 2);
  EXPECT_EQ(fan.size(), kMaxChainsInWork);
}

TEST(CallGraph, ClassesAreDefinitionsAndEveryFileHasAModuleNode) {
  auto analysis = file("app.ts", "typescript", {}, {call("<module>", "Server", 3)});
  analysis.classes.push_back(Symbol{"Server", 1, {}, {}});
  const auto graph = CallGraph::build(std::vector{analysis});
  EXPECT_THAT(callers_of(std::vector{analysis}, "Server"), ElementsAre("app.ts:Server:1 > app.ts:<module>:0"));
  EXPECT_THAT(graph.definitions("<module>"), ElementsAre(ChainLink{"app.ts", "<module>", 0}));
}

}  // namespace
}  // namespace nuvex::tools::analyze
