#include "core/agents/extension_manager/tool_name_repair.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace nuvex::agents::extension_manager {
namespace {

TEST(RecoverMangledToolName, Spellings) {
  const std::vector<ToolNameCandidate> offered = {{"github__create_issue", "github"},
                                                  {"shell", "developer"},
                                                  {"files__a__b", "files"},
                                                  {"todo__add", std::nullopt}};
  struct Case {
    const char* requested;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"functions.github__create_issue", "github__create_issue"},
      {"  github__create_issue \n", "github__create_issue"},
      {"github.create_issue", "github__create_issue"},
      {"functions.github.create_issue", "github__create_issue"},
      {"developer.shell", "shell"},
      {"developer__shell", "shell"},
      {"files.a__b", "files__a__b"},
      {"todo.add", "todo__add"},
      // Exactly as offered: nothing to repair.
      {"shell", std::nullopt},
      {"github__Create_issue", std::nullopt},
      {"functions.", std::nullopt},
      {"unknown.tool", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(recover_mangled_tool_name(c.requested, offered), c.expected) << c.requested;
}

TEST(RecoverMangledToolName, TwoDifferentFitsAreAmbiguous) {
  const std::vector<ToolNameCandidate> offered = {{"a__b", "x"}, {"b", "a"}};
  EXPECT_EQ(recover_mangled_tool_name("a.b", offered), std::nullopt);
  // The same name fitting twice is fine.
  const std::vector<ToolNameCandidate> twice = {{"a__b", "a"}, {"a__b", "a"}};
  EXPECT_EQ(recover_mangled_tool_name("a.b", twice), "a__b");
}

}  // namespace
}  // namespace nuvex::agents::extension_manager
