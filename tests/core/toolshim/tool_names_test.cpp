#include "core/toolshim/tool_names.hpp"

#include <gtest/gtest.h>

#include "core/toolshim/tools_fixture.hpp"

namespace nuvex::toolshim {
namespace {

using testing::tools_named;

TEST(ResolveToolName, FindsToolFromEveryWrittenForm) {
  const auto tools = tools_named({"developer__shell", "developer__text_editor", "other__text_editor", "todo"});
  struct Case {
    std::string_view written;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"developer__shell", "developer__shell"},
      {"  functions.developer__shell:0 ", "developer__shell"},
      {"developer.shell", "developer__shell"},
      {"shell", "developer__shell"},
      {"functions.todo:3", "todo"},
      {"text_editor", std::nullopt},  // two extensions offer it
      {"developer.text_editor", "developer__text_editor"},
      {"missing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_tool_name(c.written, tools), c.expected) << c.written;
}

TEST(ResolveToolName, ExactNameWinsOverSuffixMatch) {
  const auto tools = tools_named({"a__shell", "shell"});
  EXPECT_EQ(resolve_tool_name("shell", tools), "shell");
}

TEST(NormalizedToolAlias, IsTheLowerCaseBareName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  functions.Execute:0 ", "execute"},
      {"[execute_code]", "execute_code"},
      {"\"Execute\"", "execute"},
      {"ext.sub.Run", "run"},
      {"???", ""},
  };
  for (const auto& [written, alias] : cases) EXPECT_EQ(normalized_tool_alias(written), alias) << written;
}

TEST(ContainsUnresolvedExecuteAlias, LooksAtEveryWordAndColonPiece) {
  const auto plain = tools_named({"developer__shell"});
  EXPECT_TRUE(contains_unresolved_execute_alias("please call execute now", plain));
  EXPECT_TRUE(contains_unresolved_execute_alias("call:functions.execute_code:1", plain));
  EXPECT_FALSE(contains_unresolved_execute_alias("executed execution", plain));
  EXPECT_FALSE(contains_unresolved_execute_alias("", plain));
  // Harmless when a tool answers to the name.
  EXPECT_FALSE(contains_unresolved_execute_alias("execute", tools_named({"code__execute"})));
  EXPECT_FALSE(contains_unresolved_execute_alias("execute", tools_named({"execute"})));
  EXPECT_TRUE(contains_unresolved_execute_alias("execute", tools_named({"a__execute", "b__execute"})));
}

}  // namespace
}  // namespace nuvex::toolshim
