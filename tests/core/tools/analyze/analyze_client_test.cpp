#include "core/tools/analyze/analyze_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/tools/register.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::tools::analyze {
namespace {

namespace fs = std::filesystem;
using base::Json;

const fs::path kFixtures = fs::path(NUVEX_FIXTURES_DIR) / "analyze";

std::string text_of(const mcp::CallToolResult& result) {
  if (result.content.size() != 1) return "<" + std::to_string(result.content.size()) + " contents>";
  const auto* text = std::get_if<mcp::TextContent>(&result.content.front());
  return text ? text->text : "<not text>";
}

class AnalyzeTool : public ::testing::Test {
 protected:
  // A copy of the fixture project, so no ignore file above the source tree
  // has a say in what is collected.
  AnalyzeTool() { fs::copy(kFixtures / "project", root(), fs::copy_options::recursive); }

  fs::path root() const { return dir.path() / "project"; }

  mcp::CallToolResult call(std::optional<Json> arguments, std::string name = "analyze",
                           std::optional<fs::path> working_dir = std::nullopt) {
    ToolCallContext context;
    context.session_id = "s";
    context.working_dir = std::move(working_dir);
    auto result = client.call_tool(context, name, std::move(arguments), base::CancellationToken());
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : mcp::CallToolResult{};
  }

  // The text of a call that must succeed.
  std::string view(Json arguments, std::optional<fs::path> working_dir = std::nullopt) {
    auto result = call(std::move(arguments), "analyze", std::move(working_dir));
    EXPECT_FALSE(result.is_error.value_or(false)) << text_of(result);
    return text_of(result);
  }

  // Compares with a golden file; NUVEX_UPDATE_GOLDENS=1 rewrites it instead.
  static void expect_golden(const std::string& text, const std::string& name) {
    const auto path = kFixtures / "golden" / name;
    if (std::getenv("NUVEX_UPDATE_GOLDENS")) {
      fakes::write_file(path, text);
      return;
    }
    EXPECT_EQ(text, fakes::read_file(path)) << "golden " << name;
  }

  fakes::TempDir dir{"analyze"};
  AnalyzeClient client{PlatformExtensionContext{}};
};

TEST_F(AnalyzeTool, OverviewOfAProjectInTenLanguages) {
  expect_golden(view({{"path", root().string()}}), "overview.txt");
  // Depth 1 keeps the files directly in the root: two, neither a source file.
  EXPECT_EQ(view({{"path", root().string()}, {"max_depth", 1}}),
            "0 files, 0L, 0F, 0C (depth=1)\n(2 files skipped: no parser)\n\n");
}

TEST_F(AnalyzeTool, DetailsOfOneFilePerLanguage) {
  for (const char* file : {"src/server.rs", "src/app.py", "web/util.js", "web/api.ts", "web/view.tsx", "cmd/main.go",
                           "app/Service.java", "app/Main.kt", "app/Store.swift", "app/worker.rb"}) {
    SCOPED_TRACE(file);
    expect_golden(view({{"path", (root() / file).string()}}), "details/" + fs::path(file).filename().string() + ".txt");
  }
}

// One focus per language, each a case the graph must get right: callers of
// callers, callees, test chains, grouped runs, self-calls, several
// definitions, and calls that name a definition in another language only.
TEST_F(AnalyzeTool, FocusOnASymbol) {
  struct Case {
    const char* symbol;
    const char* path;  // relative to the project; empty for the whole project
    std::optional<int> follow_depth;
    const char* golden;
  };
  const std::vector<Case> cases = {
      // rust: production and test callers apart, a chain two calls deep.
      {"start", "", std::nullopt, "focus_start.txt"},
      // java and typescript: two definitions; the tsx callers of format are
      // another language and stay unlinked.
      {"format", "", 3, "focus_format.txt"},
      // A single file is its own graph; chains sharing all but the last link
      // are grouped.
      {"log", "src/server.rs", std::nullopt, "focus_log_one_file.txt"},
      // python: a chain up to top-level code; the javascript run() is no caller.
      {"run", "", std::nullopt, "focus_python_run.txt"},
      // javascript: path.join inside join is a self-call, seeded and then
      // extended; python's os.path.join does not reach it.
      {"join", "", std::nullopt, "focus_javascript_join.txt"},
      // tsx and typescript: both define render, only the typescript one is
      // called and calls.
      {"render", "", std::nullopt, "focus_tsx_render.txt"},
      // go: names are matched by case, so the rust start is not Start.
      {"Start", "", std::nullopt, "focus_go_Start.txt"},
      // kotlin, python and javascript each define load; every call resolves in
      // its own file.
      {"load", "", std::nullopt, "focus_kotlin_load.txt"},
      // swift: init and deinit are callers by those names.
      {"reset", "", std::nullopt, "focus_swift_reset.txt"},
      // ruby: a call without a receiver.
      {"process", "", std::nullopt, "focus_ruby_process.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    Json arguments = {{"path", (*c.path ? root() / c.path : root()).string()}, {"focus", c.symbol}};
    if (c.follow_depth) arguments["follow_depth"] = *c.follow_depth;
    expect_golden(view(std::move(arguments)), c.golden);
  }
  // Known only as a call target.
  EXPECT_EQ(view({{"path", root().string()}, {"focus", "println"}}),
            "Symbol 'println' not found in 11 analyzed files.\n");
}

TEST_F(AnalyzeTool, ArgumentAndPathErrors) {
  fs::create_symlink(root() / "gone.rs", root() / "broken.rs");
  fakes::write_file(root() / "bad.rs", "fn main() {}\n// \xff\xfe\n");
  const auto missing = (root() / "missing").string();
  struct Case {
    const char* name;
    std::optional<Json> arguments;
    std::string tool;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"tool names are case-sensitive", Json{{"path", "."}}, "Analyze", "Error: Unknown tool: Analyze"},
      {"no arguments", std::nullopt, "analyze", "Error: Missing arguments"},
      {"no path", Json{{"focus", "x"}}, "analyze", "Error: Failed to parse arguments: missing field `path`"},
      {"negative depth", Json{{"path", "."}, {"max_depth", -1}}, "analyze",
       "Error: Failed to parse arguments: invalid value: integer `-1`, expected u32"},
      {"force as text", Json{{"path", "."}, {"force", "yes"}}, "analyze",
       "Error: Failed to parse arguments: invalid type: string \"yes\", expected a boolean"},
      {"missing path", Json{{"path", missing}}, "analyze", "Error: path not found: " + missing},
      {"broken link", Json{{"path", (root() / "broken.rs").string()}}, "analyze",
       "Error: path not found: " + (root() / "broken.rs").string()},
      {"markdown", Json{{"path", (root() / "README.md").string()}}, "analyze",
       "Error: could not analyze " + (root() / "README.md").string() + " (unsupported language or binary file)"},
      {"image", Json{{"path", (root() / "logo.png").string()}}, "analyze",
       "Error: could not analyze " + (root() / "logo.png").string() + " (unsupported language or binary file)"},
      {"invalid UTF-8", Json{{"path", (root() / "bad.rs").string()}}, "analyze",
       "Error: could not analyze " + (root() / "bad.rs").string() + " (unsupported language or binary file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = call(c.arguments, c.tool);
    EXPECT_TRUE(result.is_error.value_or(false));
    EXPECT_EQ(text_of(result), c.text);
  }
}

TEST_F(AnalyzeTool, RelativePathsFollowTheWorkingDirectory) {
  const auto expected = view({{"path", (root() / "cmd").string()}});
  EXPECT_EQ(view({{"path", "cmd"}}, root()), expected);

  // Without a working directory the process's own is used.
  const auto before = fs::current_path();
  fs::current_path(root());
  const auto result = call(Json{{"path", "cmd"}});
  fs::current_path(before);
  EXPECT_EQ(text_of(result), expected);
}

TEST_F(AnalyzeTool, CollectingHonoursDepthHiddenEntriesAndIgnoreRules) {
  const auto repo = dir.path() / "repo";
  fs::create_directories(repo / ".git");
  fakes::write_file(repo / ".git" / "hooks.py", "def hook():\n    pass\n");
  fakes::write_file(repo / ".hidden" / "secret.py", "def secret():\n    pass\n");
  fakes::write_file(repo / ".gitignore", "generated/\n*.gen.py\n");
  fakes::write_file(repo / "generated" / "out.py", "def out():\n    pass\n");
  fakes::write_file(repo / "a.gen.py", "def gen():\n    pass\n");
  fakes::write_file(repo / "main.py", "def main():\n    pass\n");
  fakes::write_file(repo / "pkg" / "deep" / "x.py", "def x():\n    pass\n");
  fs::create_directory_symlink(root() / "src", repo / "linked");

  EXPECT_EQ(AnalyzeClient::collect_files(repo, 0),
            (std::vector<fs::path>{repo / "main.py", repo / "pkg" / "deep" / "x.py"}));
  EXPECT_EQ(AnalyzeClient::collect_files(repo, 2), std::vector<fs::path>{repo / "main.py"});

  // Outside a repository .gitignore has no say.
  fs::remove_all(repo / ".git");
  EXPECT_EQ(AnalyzeClient::collect_files(repo, 1), (std::vector<fs::path>{repo / "a.gen.py", repo / "main.py"}));
}

TEST_F(AnalyzeTool, SkippedFilesAreCounted) {
  const auto mixed = dir.path() / "mixed";
  for (const char* name : {"a.rs", "b.py", "c.go", "d.rb", "e.ts", "f.java", "g.kt"})
    fakes::write_file(mixed / name, "\n");
  for (const char* name : {"notes.md", "data.json", "Makefile"}) fakes::write_file(mixed / name, "x\n");
  const auto text = view({{"path", mixed.string()}});
  EXPECT_TRUE(text.starts_with("7 files, 7L, 0F, 0C (depth=3)\n(3 files skipped: no parser)\n")) << text;
}

TEST(AnalyzeFinish, OutputLimitIsInBytes) {
  // 25000 two-byte characters are 50000 bytes.
  std::string at_limit;
  for (int i = 0; i < 25000; ++i) at_limit += "é";
  const auto passed = AnalyzeClient::finish(at_limit, false);
  EXPECT_FALSE(passed.is_error.value_or(false));
  EXPECT_EQ(text_of(passed), at_limit);

  const auto refused = AnalyzeClient::finish(at_limit + "x", false);
  EXPECT_TRUE(refused.is_error.value_or(false));
  EXPECT_EQ(text_of(refused),
            "Output too large (50001 chars, limit 50000). Use `force: true` to override, or narrow scope with "
            "max_depth/focus.");
  EXPECT_EQ(text_of(AnalyzeClient::finish(at_limit + "x", true)), at_limit + "x");
}

TEST_F(AnalyzeTool, LargeViewsNeedForce) {
  const auto big = dir.path() / "big";
  for (int i = 0; i < 250; ++i) fakes::write_file(big / (std::string(200, 'n') + std::to_string(i) + ".py"), "");
  const auto refused = call(Json{{"path", big.string()}});
  EXPECT_TRUE(refused.is_error.value_or(false));
  EXPECT_TRUE(text_of(refused).starts_with("Output too large (")) << text_of(refused);
  const auto forced = view({{"path", big.string()}, {"force", true}});
  EXPECT_GT(forced.size(), kOutputLimit);
  EXPECT_TRUE(forced.starts_with("250 files, 0L, 0F, 0C (depth=3)\n\n"));
}

TEST(AnalyzeClientInfo, TableRowBuildsTheClient) {
  auto factory = agents::extension_manager::platform_extension_factory("analyze");
  ASSERT_TRUE(factory.has_value());
  auto client = (*factory)(PlatformExtensionContext{});
  ASSERT_NE(client, nullptr);
  const auto info = client->get_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info->server_info)["name"], "analyze");
  ASSERT_TRUE(info->instructions.has_value());
  EXPECT_TRUE(info->instructions->ends_with("retain only the summary.\n"));

  auto tools = client->list_tools("s", std::nullopt, base::CancellationToken());
  ASSERT_TRUE(tools.has_value());
  ASSERT_EQ(tools->tools.size(), 1u);
  const auto& schema = tools->tools[0].input_schema;
  EXPECT_EQ(schema["title"], "AnalyzeParams");
  EXPECT_EQ(schema["required"], Json::array({"path"}));
  EXPECT_EQ(schema["properties"]["max_depth"],
            Json::parse(R"({"description": "Directory recursion depth limit (default 3, 0=unlimited). Also limits )"
                        R"(focus scan depth.", "type": "integer", "format": "uint32", "default": 3, "minimum": 0})"));
  EXPECT_EQ(schema["properties"]["focus"]["type"], Json::array({"string", "null"}));
}

}  // namespace
}  // namespace nuvex::tools::analyze
