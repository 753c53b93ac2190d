#include "cli/session/output/tool_render.hpp"

#include <gtest/gtest.h>

#include "fakes/settings_root.hpp"
#include "render_test_support.hpp"
#include "store/config/config.hpp"

namespace nuvex::cli::output {
namespace {

using base::Json;
using render_testing::CaptureFd;
using render_testing::PtyStdout;

conversation::ToolRequest request(std::string name, Json args) {
  conversation::ToolRequest r;
  r.id = "call_1";
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  params.arguments = std::move(args);
  r.tool_call = params;
  return r;
}

conversation::ToolResponse text_response(std::vector<mcp::Content> items) {
  conversation::ToolResponse r;
  r.id = "call_1";
  mcp::CallToolResult result;
  result.content = std::move(items);
  r.tool_result = result;
  return r;
}

mcp::TextContent text_item(std::string text, std::optional<mcp::Annotations> annotations = std::nullopt) {
  mcp::TextContent item;
  item.text = std::move(text);
  item.annotations = std::move(annotations);
  return item;
}

std::string numbered_lines(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

class ToolRenderTest : public fakes::SettingsRootTest {
 protected:
  void SetUp() override { set_show_full_tool_output(false); }

  std::string piped(const std::function<void()>& render) {
    CaptureFd capture(STDOUT_FILENO);
    render();
    return capture.take();
  }
  std::string on_terminal(const std::function<void()>& render, unsigned short columns = 80) {
    PtyStdout pty(columns);
    render();
    return pty.take();
  }
};

TEST_F(ToolRenderTest, HeaderShowsToolAndExtension) {
  const std::string rule = [] {
    std::string r;
    for (int i = 0; i < 40; ++i) r += "─";
    return r;
  }();
  struct Case {
    const char* name;
    const char* header;
  };
  const Case cases[] = {
      {"shell", "  ▸ shell"},
      {"todo__todo_read", "  ▸ todo_read todo"},
      {"code_execution__execute_code", "  ▸ execute_code Code Mode"},
      {"a__b__c", "  ▸ b__c a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(piped([&] { print_tool_header(c.name); }), "\n  " + rule + "\n" + c.header + "\n") << c.name;
  }
}

TEST_F(ToolRenderTest, GenericCallMatchesGoldenText) {
  Json args = Json::parse(R"({
    "command": "ls -la",
    "count": 3,
    "flag": true,
    "nothing": null,
    "tags": ["a", 1, false, null],
    "empty": [],
    "nested": {"inner": "x", "deeper": {"n": 1.5}},
    "items": [{"k": "v"}, "plain", [1, 2]]
  })");
  EXPECT_EQ(piped([&] { render_tool_request(request("developer__shell", args), Theme::Ansi, false); }),
            render_testing::fixture("generic_tool_call.txt"));
}

TEST_F(ToolRenderTest, TodoWriteShowsItsContentWhole) {
  std::string content(300, 'x');
  std::string out = on_terminal([&] {
    render_tool_request(request("todo__todo_write", {{"content", content}}), Theme::Ansi, false);
  });
  EXPECT_NE(out.find("    content " + content + "\n"), std::string::npos) << out;
}

TEST_F(ToolRenderTest, LoadPrintsNothingAndInvalidCallShowsTheError) {
  EXPECT_EQ(piped([&] { render_tool_request(request("load", {{"x", 1}}), Theme::Ansi, false); }), "");
  conversation::ToolRequest bad;
  bad.id = "1";
  bad.tool_call = std::unexpected(mcp::ErrorData{-32602, "bad args", Json{{"k", 1}}});
  EXPECT_EQ(piped([&] { render_tool_request(bad, Theme::Ansi, false); }), "-32602: bad args({\"k\":1})\n");
}

TEST_F(ToolRenderTest, LongStringIsCutToTheTerminalWidth) {
  std::string value(500, 'v');
  Json args = {{"text", value}};
  std::string cut = on_terminal([&] { print_params(&args, 1, false); });
  // "    text: " is 10 columns; 70 remain: 67 characters and "...".
  EXPECT_EQ(cut, "    text: " + std::string(67, 'v') + "...\n");

  EXPECT_EQ(on_terminal([&] { print_params(&args, 1, true); }), "    text: " + value + "\n");
  set_show_full_tool_output(true);
  EXPECT_EQ(on_terminal([&] { print_params(&args, 1, false); }), "    text: " + value + "\n");
  set_show_full_tool_output(false);
  EXPECT_EQ(piped([&] { print_params(&args, 1, false); }), "    text: " + value + "\n");

  // Less room than "..." needs: just the dots.
  EXPECT_EQ(on_terminal([&] { print_value_with_prefix("123456789", Json("abcdef"), false); }, 10), "123456789...\n");
}

TEST_F(ToolRenderTest, OutputOfMoreThanTwentyLinesHidesTheMiddle) {
  std::string out = on_terminal([&] { render_tool_response(text_response({text_item(numbered_lines(21))}), false); });
  std::string expected;
  for (int i = 1; i <= 10; ++i) expected += "    line " + std::to_string(i) + "\n";
  expected += "    ... (1 lines hidden, /r to show all)\n";
  for (int i = 12; i <= 21; ++i) expected += "    line " + std::to_string(i) + "\n";
  EXPECT_EQ(out, expected);

  std::string whole = on_terminal([&] { render_tool_response(text_response({text_item(numbered_lines(20))}), false); });
  EXPECT_EQ(whole.find("hidden"), std::string::npos);
  EXPECT_NE(whole.find("    line 20\n"), std::string::npos);

  set_show_full_tool_output(true);
  std::string full = on_terminal([&] { render_tool_response(text_response({text_item(numbered_lines(21))}), false); });
  EXPECT_NE(full.find("    line 11\n"), std::string::npos);
}

TEST_F(ToolRenderTest, OutputLinesAreCleanedOnATerminalAndPassedOnInAPipe) {
  std::string raw = "\x1b[31mred\x1b[0m\a\tcol\r\nnext";
  EXPECT_EQ(on_terminal([&] { render_tool_response(text_response({text_item(raw)}), false); }),
            "    red\tcol\n    next\n");
  // As it came, with a line break after it so that what follows starts on a
  // line of its own; a text that ends with one gets no second.
  EXPECT_EQ(piped([&] { render_tool_response(text_response({text_item(raw)}), false); }), raw + "\n");
  EXPECT_EQ(piped([&] { render_tool_response(text_response({text_item("hi\n")}), false); }), "hi\n");
}

TEST_F(ToolRenderTest, AudienceAndPriorityFilterItems) {
  mcp::Annotations assistant_only{std::vector{mcp::Role::Assistant}, std::nullopt, std::nullopt};
  mcp::Annotations nobody{std::vector<mcp::Role>{}, std::nullopt, std::nullopt};
  mcp::Annotations user_low{std::vector{mcp::Role::User}, 0.2, std::nullopt};
  mcp::Annotations high{std::nullopt, 0.7, std::nullopt};
  mcp::ImageContent image;
  image.data = "AAAA";
  image.mime_type = "image/png";
  auto response = text_response({text_item("A", assistant_only), text_item("B", nobody), text_item("C", user_low),
                                 text_item("D", high), text_item("E"), image});
  EXPECT_EQ(piped([&] { render_tool_response(response, false); }), "C\nD\nE\n");

  ASSERT_TRUE(config::Config::global().set_param("NUVEX_CLI_MIN_PRIORITY", 0.5).has_value());
  EXPECT_EQ(piped([&] { render_tool_response(response, false); }), "D\n");

  // Debug mode dumps every shown item, the image too.
  ASSERT_TRUE(config::Config::global().set_param("NUVEX_CLI_MIN_PRIORITY", 0).has_value());
  std::string dump = piped([&] { render_tool_response(response, true); });
  EXPECT_NE(dump.find("\"mimeType\": \"image/png\""), std::string::npos) << dump;
  EXPECT_EQ(dump.find("\"A\""), std::string::npos);
}

TEST_F(ToolRenderTest, ErrorResultIsShownIndented) {
  conversation::ToolResponse r;
  r.id = "1";
  r.tool_result = std::unexpected(mcp::ErrorData{-32603, "boom", std::nullopt});
  EXPECT_EQ(piped([&] { render_tool_response(r, false); }), "    -32603: boom\n");
}

TEST_F(ToolRenderTest, ToolGraphNumbersObjectEntriesOnly) {
  Json args = Json::parse(R"j({"code": "run()", "tool_graph": [
    {"tool": "developer__shell", "description": "list files"},
    "not an entry",
    {"description": "second", "depends_on": [0, -1, "x", 2]}
  ]})j");
  EXPECT_EQ(piped([&] { render_tool_request(request("execute_code", args), Theme::Ansi, false); }),
            "\n  ▸ execute 3 tool calls\n    1. developer__shell list files\n    2. unknown second (uses 1, 3)\n\n");
  EXPECT_EQ(piped([&] { render_tool_request(request("execute_typescript", args), Theme::Ansi, true); }),
            "\n  ▸ execute 3 tool calls\n    1. developer__shell list files\n    2. unknown second (uses 1, "
            "3)\nrun()\n\n");
  // An empty graph falls back to the generic rendering.
  std::string generic = piped([&] {
    render_tool_request(request("execute_code", {{"tool_graph", Json::array()}}), Theme::Ansi, false);
  });
  EXPECT_NE(generic.find("  ▸ execute_code\n"), std::string::npos) << generic;
}

TEST_F(ToolRenderTest, DelegationCutsInstructionsPastOneHundred) {
  std::string hundred(100, 'i');
  std::string longer(101, 'i');
  Json args = {{"instructions", hundred}, {"source", "recipe.yaml"}, {"parameters", {{"p", "v"}}}, {"extra", 1}};
  std::string out = piped([&] { render_tool_request(request("delegate", args), Theme::Ansi, false); });
  EXPECT_NE(out.find("    source recipe.yaml\n    instructions " + hundred +
                     "\n    parameters:\n        p: v\n    extra: 1\n"),
            std::string::npos)
      << out;
  args["instructions"] = longer;
  out = piped([&] { render_tool_request(request("subagent", args), Theme::Ansi, false); });
  EXPECT_NE(out.find("    instructions " + std::string(97, 'i') + "...\n"), std::string::npos) << out;
  out = piped([&] { render_tool_request(request("subagent", args), Theme::Ansi, true); });
  EXPECT_NE(out.find("    instructions " + longer + "\n"), std::string::npos) << out;
}

TEST_F(ToolRenderTest, FileRenderingShortensPaths) {
  std::string home = fakes::SettingsRoot::home().native();
  struct Case {
    std::string path;
    std::string shown;
  };
  const Case cases[] = {
      {"/Users/alice/projects/myapp/src/deeper/folders/to/make/it/long/lib.rs", "/U/a/p/m/s/d/f/t/m/i/long/lib.rs"},
      {"/short/path/lib.rs", "/short/path/lib.rs"},
      {home + "/notes.md", "~/notes.md"},
      {home + "/projects/very-long-folder-name/another-long-folder-name/src/main.rs", "~/p/v/a/src/main.rs"},
      {"relative//dir/with/a-fairly-long-name/and/more/components/file.txt", "relative/d/w/a/a/m/components/file.txt"},
      {home + "x/not-under-home.txt", home + "x/not-under-home.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_path(c.path, false), c.shown) << c.path;
  EXPECT_EQ(display_path(cases[0].path, true), cases[0].path);

  std::string out = piped([&] {
    render_tool_request(request("edit", {{"path", home + "/notes.md"}, {"old", "a"}}), Theme::Ansi, false);
  });
  EXPECT_NE(out.find("    path ~/notes.md\n    old: a\n\n"), std::string::npos) << out;
  out = piped([&] { render_tool_request(request("write", {{"path", 7}}), Theme::Ansi, false); });
  EXPECT_EQ(out.find("path"), std::string::npos) << out;
}

TEST_F(ToolRenderTest, SubagentCalls) {
  EXPECT_EQ(format_subagent_tool_call_message("sub_agent_abc123", "developer__shell"),
            "[subagent:abc123] shell | developer");
  EXPECT_EQ(format_subagent_tool_call_message("plain", "code_execution__run"), "[subagent:plain] run | Code Mode");
  EXPECT_EQ(format_subagent_tool_call_message("x_y", "shell"), "[subagent:y] shell");

  Json args = {{"command", "ls"}};
  EXPECT_EQ(piped([&] { render_subagent_tool_call("sub_1", "developer__shell", &args, false); }),
            "\n  ▸ [subagent:1] shell | developer\n    command: ls\n\n");
  Json graph = Json::parse(R"({"tool_graph": [{"tool": "a", "description": "d"}]})");
  EXPECT_EQ(piped([&] { render_subagent_tool_call("sub_9", "code_execution__execute_typescript", &graph, false); }),
            "\n  ▸ [subagent:9] execute_typescript 1 tool call\n    1. a d\n\n");
}

TEST_F(ToolRenderTest, ParameterValuesAreCleaned) {
  Json args = {{"cmd\x1b]0;pwned\a", "echo \x1b[2J\x1b]52;c;ZXZpbA==\a\x07hi\nnext\x9b"}};
  std::string out = piped([&] { render_tool_request(request("shell\x1b[2J", args), Theme::Ansi, false); });
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\a'), std::string::npos) << out;
  EXPECT_NE(out.find("    cmd: echo hi\nnext\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace nuvex::cli::output
