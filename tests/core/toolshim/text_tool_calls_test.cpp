#include "core/toolshim/text_tool_calls.hpp"

#include <gtest/gtest.h>

#include "core/toolshim/execute_to_shell.hpp"
#include "core/toolshim/tools_fixture.hpp"
#include "syntax/language.hpp"
#include "syntax/tree.hpp"

namespace nuvex::toolshim {
namespace {

using base::Json;
using testing::tools_named;

std::vector<std::pair<std::string, Json>> named(const std::vector<mcp::CallToolRequestParams>& calls) {
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& c : calls) out.emplace_back(c.name, c.arguments.value_or(Json()));
  return out;
}

std::string tokenized(std::string_view name, std::string_view arguments) {
  return "<|tool_call_begin|>" + std::string(name) + "<|tool_call_argument_begin|>" + std::string(arguments) +
         "<|tool_call_end|>";
}

const auto kTools = tools_named({"developer__shell", "developer__text_editor", "todo__write"});

TEST(InlineJsonToolCalls, FindsResolvableCallObjectsInOrder) {
  struct Case {
    std::string_view text;
    std::vector<std::pair<std::string, Json>> calls;
  };
  const Case cases[] = {
      {R"(First {"name": "shell", "arguments": {"command": "ls"}} then {"name": "todo__write", "arguments": {}})",
       {{"developer__shell", {{"command", "ls"}}}, {"todo__write", Json::object()}}},
      {R"({"name": "nope", "arguments": {}} {"name": "shell", "arguments": {"command": "a}b"}})",
       {{"developer__shell", {{"command", "a}b"}}}}},
      // A call nested inside an object that is not a call is not tried.
      {R"({"outer": {"name": "shell", "arguments": {"command": "ls"}}})", {}},
      {R"({"name": "shell", "arguments": "ls"})", {}},
      {R"({"name": "shell", "arguments": {"path": "C:\tmp\x"}})", {{"developer__shell", {{"path", "C:\tmp\\x"}}}}},
      // An unclosed object ends the scan.
      {R"({"name": "shell", "arguments": {"command": "ls"} {"name": "todo__write", "arguments": {}})", {}},
      {"no json at all", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(named(parse_inline_json_tool_calls(c.text, kTools)), c.calls) << c.text;
}

TEST(TokenizedToolCalls, ReadsCallsOfASection) {
  const std::string text = "Let me look.<|tool_calls_section_begin|>" +
                           tokenized("functions.developer__shell:0", R"({"command": "ls"})") +
                           tokenized(" todo.write ", R"({"items": [1]})") + "<|tool_calls_section_end|>";
  const auto parse = parse_tokenized_tool_calls_with_status(text, kTools);
  EXPECT_FALSE(parse.unresolved_execute_alias);
  EXPECT_EQ(named(parse.calls), (std::vector<std::pair<std::string, Json>>{
                                    {"developer__shell", {{"command", "ls"}}},
                                    {"todo__write", {{"items", {1}}}},
                                }));
}

TEST(TokenizedToolCalls, FlagsOnlyUnresolvedExecuteAliases) {
  struct Case {
    std::string text;
    std::size_t calls;
    bool flag;
  };
  const Case cases[] = {
      // Without the argument marker the name ends at the first "{".
      {R"(<|tool_call_begin|>shell {"command": "pwd"}<|tool_call_end|>)", 1, false},
      // Unfinished calls add nothing; only an execute alias sets the flag.
      {R"(<|tool_call_begin|>shell<|tool_call_argument_begin|>{"command": "ls"})", 0, false},
      {R"(<|tool_call_begin|>execute<|tool_call_argument_begin|>{"code": )", 0, true},
      {R"(<|tool_call_begin|>shell<|tool_call_argument_begin|>{"name": "execute", "arguments": )", 0, true},
      // Valid JSON that is not an object: nothing, flag clear.
      {tokenized("shell", "[1, 2]"), 0, false},
      {tokenized("unknown", R"({"a": 1})"), 0, false},
      // Unreadable arguments of a resolved tool.
      {tokenized("shell", "{not json"), 0, false},
      {tokenized("shell", R"(oops {"name": "execute_code"} {broken)"), 0, true},
      // A body with no arguments at all.
      {"<|tool_call_begin|>execute<|tool_call_end|>", 0, true},
      {"<|tool_call_begin|>shell<|tool_call_end|>", 0, false},
      // The name of an unknown wrapper call is looked at inside its arguments.
      {tokenized("call", R"({"name": "execute"})"), 0, true},
      {tokenized("call", R"({"wrapped": [{"name": "functions.execute:0"}]})"), 0, true},
      // A repeated "name" key counts even though the last one wins.
      {tokenized("call", R"({"name": "execute", "name": "other"})"), 0, true},
  };
  for (const auto& c : cases) {
    const auto parse = parse_tokenized_tool_calls_with_status(c.text, kTools);
    EXPECT_EQ(parse.calls.size(), c.calls) << c.text;
    EXPECT_EQ(parse.unresolved_execute_alias, c.flag) << c.text;
  }
}

TEST(TokenizedToolCalls, ConvertsExecuteToShellThroughTheGrammar) {
  struct Case {
    std::string_view name;
    std::string_view code;
    std::optional<std::string> command;  // none: no call, flag set
  };
  const Case cases[] = {
      {"execute", R"(Developer.shell({command: "ls -la"}))", "ls -la"},
      {"functions.execute_code:0", R"(await Developer.shell({"command": 'git status'});)", "git status"},
      {"execute", R"(const r = Developer.shell({command: "a \"b\""}); console.log(r);)", R"(a "b")"},
      {"execute", R"(Developer.shell({command: "ls"}); Developer.shell({command: "pwd"});)", std::nullopt},
      {"execute", "Developer.shell({command: `ls ${dir}`})", std::nullopt},
      {"execute", R"(Developer.shell({command: "ls", cwd: "/"}))", std::nullopt},
      {"execute", R"(Developer.shell({...opts}))", std::nullopt},
      {"execute", R"(Developer.shell("ls"))", std::nullopt},
      {"execute", R"(Other.shell({command: "ls"}))", std::nullopt},
      {"execute", R"(Developer.shell({command: "ls"})", std::nullopt},  // syntax error
  };
  for (const auto& c : cases) {
    const Json arguments = {{"code", c.code}};
    const auto parse = parse_tokenized_tool_calls_with_status(tokenized(c.name, arguments.dump()), kTools);
    if (c.command) {
      EXPECT_FALSE(parse.unresolved_execute_alias) << c.code;
      EXPECT_EQ(named(parse.calls),
                (std::vector<std::pair<std::string, Json>>{{"developer__shell", {{"command", *c.command}}}}))
          << c.code;
    } else {
      EXPECT_TRUE(parse.unresolved_execute_alias) << c.code;
      EXPECT_TRUE(parse.calls.empty()) << c.code;
    }
  }
}

TEST(TokenizedToolCalls, ConvertsAWrappedExecuteCallAndNeedsAShellTool) {
  const std::string wrapped =
      tokenized("run", R"j({"name": "execute", "arguments": {"code": "Developer.shell({command: \"ls\"})"}})j");
  const auto parse = parse_tokenized_tool_calls_with_status(wrapped, kTools);
  EXPECT_FALSE(parse.unresolved_execute_alias);
  EXPECT_EQ(named(parse.calls), (std::vector<std::pair<std::string, Json>>{{"developer__shell", {{"command", "ls"}}}}));

  const auto without_shell = parse_tokenized_tool_calls_with_status(wrapped, tools_named({"todo__write"}));
  EXPECT_TRUE(without_shell.unresolved_execute_alias);
  EXPECT_TRUE(without_shell.calls.empty());
}

TEST(ExecuteToShell, RefusesOtherNamesAndMissingCode) {
  EXPECT_FALSE(
      maybe_convert_execute_to_shell_tool_call("run", {{"code", R"(Developer.shell({command: "ls"}))"}}, kTools));
  EXPECT_FALSE(maybe_convert_execute_to_shell_tool_call("execute", {{"code", 7}}, kTools));
  EXPECT_FALSE(maybe_convert_execute_to_shell_tool_call("execute", Json::array(), kTools));
}

TEST(NodeText, IsNoneOutsideTheSource) {
  auto tree = syntax::parse(*syntax::Language::named("typescript"), "let x = 1;", std::chrono::seconds(1));
  ASSERT_TRUE(tree);
  EXPECT_EQ(node_text(tree->root(), tree->source()), "let x = 1;");
  EXPECT_EQ(node_text(tree->root(), "let"), std::nullopt);
}

TEST(StructuredExecuteProbe, SearchesObjectsAndArraysAtAnyDepth) {
  EXPECT_TRUE(contains_structured_unresolved_execute_alias(Json::parse(R"([1, {"x": {"name": "execute"}}])"), kTools));
  EXPECT_FALSE(contains_structured_unresolved_execute_alias(Json::parse(R"({"name": ["execute"]})"), kTools));
  EXPECT_FALSE(contains_structured_unresolved_execute_alias(Json("execute"), kTools));
}

TEST(MalformedArgumentsProbe, ReadsValuesAndProseBetweenThem) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"a": 1} {"name": "execute"})", true},
      {R"({ { "name": "execute_code" } trailing)", true},
      {R"(please execute {"a": 1})", true},
      {R"({"a": 1} just prose)", false},
      {"{ {", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(malformed_arguments_contain_unresolved_execute_alias(text, kTools), expected) << text;
}

}  // namespace
}  // namespace nuvex::toolshim
