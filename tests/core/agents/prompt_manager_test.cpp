#include "core/agents/prompt_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/agents/agent_prompt_state.hpp"
#include "core/agents/turn_context_prompt.hpp"
#include "core/hints/load_hints.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::agents {
namespace {

using conversation::NuvexMode;
using extension::ExtensionInfo;
using namespace std::chrono;

// The built-in "system.md" without extensions, the turn-context section in it.
const std::string kNoExtensionsPrompt =
    "You are a general-purpose AI agent called nuvex, created by Tarsk, working for the user inside the Nuvex "
    "desktop application or its command line.\n"
    "nuvex is developed in the open as an open-source project.\n"
    "\n" +
    turn_context_system_prompt() +
    "\n\n"
    "# Extensions\n"
    "\n"
    "Extensions give you tools and add context from other systems: the files and programs on this machine, services "
    "on the web, and more. Each one can be enabled or disabled as the work requires.\n"
    "\n"
    "No extensions are active right now. When a task needs tools you do not have, ask the user to add an extension "
    "that provides them.\n"
    "\n"
    "# Response Guidelines\n"
    "\n"
    "Format every response in Markdown: headings, lists and code blocks where they help the reader.";

// Shows the context record itself instead of the built-in prose.
constexpr const char* kContextTemplate =
    "{% for e in extensions %}{{ e.name }}={{ e.instructions }};{% endfor %}|{{ nuvex_mode }}|"
    "{% if is_autonomous %}autonomous{% else %}supervised{% endif %}|{{ current_date_time }}";

class PromptManagerTest : public fakes::SettingsRootTest {
 protected:
  PromptManagerTest() : fakes::SettingsRootTest({"NUVEX_MODE", "CONTEXT_FILE_NAMES"}) {}

  std::string build_approve() { return manager.builder().with_mode(NuvexMode::Approve).build(); }

  PromptManager manager{sys_days{2026y / 12 / 16} + 7h + 42min + 5s};
};

TEST(PromptDateTime, KeepsTheHourInUtc) {
  EXPECT_EQ(prompt_date_time(sys_days{2026y / 12 / 16} + 7h + 42min + 5s), "2026-12-16 07:00 +00:00");
  EXPECT_EQ(prompt_date_time(sys_days{1999y / 1 / 2} + 23h + 59min), "1999-01-02 23:00 +00:00");
}

TEST(TurnContextPrompt, FillsTheTagName) {
  std::string text = turn_context_system_prompt();
  EXPECT_TRUE(text.starts_with("# Turn Context\n\nEach turn may include a `<turn-context>` block added"));
  EXPECT_EQ(text.find("{turn_context_tag}"), std::string::npos);
  EXPECT_TRUE(text.ends_with("focus on finishing the user's task.\n"));
}

TEST_F(PromptManagerTest, ApproveWithNothingElseIsTheRenderedTemplateAlone) {
  EXPECT_EQ(build_approve(), kNoExtensionsPrompt);
}

TEST_F(PromptManagerTest, ChatModeAppendsOnlyTheNotice) {
  EXPECT_EQ(manager.builder().with_mode(NuvexMode::Chat).build(),
            kNoExtensionsPrompt + "\n\n# Additional Instructions:\n\n" +
                "Right now you are in the chat only mode, no access to any tool use and system.");
}

TEST_F(PromptManagerTest, ExtensionsAreSortedByNameBytesAndCleaned) {
  std::string prompt = manager.builder()
                           .with_mode(NuvexMode::Approve)
                           .with_extensions({{"b", "", false}, {"B", "", true}})
                           .with_extension({"a", "use\U000E0041\U000E007F it", false})
                           .build();
  auto at_b_upper = prompt.find("## B\n"), at_a = prompt.find("## a\n"), at_b = prompt.find("## b\n");
  ASSERT_NE(at_b, std::string::npos);
  EXPECT_LT(at_b_upper, at_a);
  EXPECT_LT(at_a, at_b);
  EXPECT_NE(prompt.find("## a\n\n### Instructions\nuse it\n"), std::string::npos);
  EXPECT_NE(prompt.find("B supports resources"), std::string::npos);
  EXPECT_EQ(prompt.find("No extensions are active"), std::string::npos);
}

TEST_F(PromptManagerTest, IncludeExtensionsFalseLeavesTheExtensionsOut) {
  std::string prompt = manager.builder()
                           .with_mode(NuvexMode::Approve)
                           .with_extension({"a", "x", false})
                           .with_include_extensions(false)
                           .build();
  EXPECT_EQ(prompt.find("# Extensions"), std::string::npos);
}

TEST_F(PromptManagerTest, ContextCarriesModeDateAndCleanedExtensions) {
  manager.set_system_prompt_override(kContextTemplate);
  struct Case {
    const char* env;
    std::optional<NuvexMode> mode;
    std::string expected_tail;
  } cases[] = {
      {nullptr, std::nullopt, "|auto|autonomous|2026-12-16 07:00 +00:00"},
      // A setting that is no mode may have meant an approval mode.
      {"bogus", std::nullopt, "|approve|supervised|2026-12-16 07:00 +00:00"},
      {"smart_approve", std::nullopt, "|smart_approve|supervised|2026-12-16 07:00 +00:00"},
      {"chat", NuvexMode::Approve, "|approve|supervised|2026-12-16 07:00 +00:00"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env("NUVEX_MODE", c.env);
    std::string prompt = manager.builder()
                             .with_mode(c.mode)
                             .with_extensions({{"b", "2", false}, {"B", "1", false}, {"a", "x\U000E0020y", false}})
                             .build();
    EXPECT_EQ(prompt, "B=1;a=xy;b=2;" + c.expected_tail) << (c.env ? c.env : "unset");
  }
}

TEST_F(PromptManagerTest, SectionsKeepFirstInsertionOrder) {
  manager.add_system_prompt_extra("a", "first a");
  manager.add_system_prompt_extra("b", "b text");
  manager.add_system_prompt_extra("a", "new a\U000E0041");
  EXPECT_EQ(build_approve(), kNoExtensionsPrompt + "\n\n# Additional Instructions:\n\nnew a\n\nb text");

  EXPECT_TRUE(manager.remove_system_prompt_extra("a"));
  EXPECT_FALSE(manager.remove_system_prompt_extra("a"));
  manager.add_system_prompt_extra("a", "a again");
  EXPECT_EQ(build_approve(), kNoExtensionsPrompt + "\n\n# Additional Instructions:\n\nb text\n\na again");
}

TEST_F(PromptManagerTest, BuilderSectionsApplyToOneBuildOnly) {
  manager.add_system_prompt_extra("a", "manager a");
  manager.add_system_prompt_extra("b", "manager b");
  std::string once = manager.builder()
                         .with_mode(NuvexMode::Chat)
                         .with_extra_section("c", "builder c")
                         .with_extra_section("a", "builder a")
                         .build();
  EXPECT_EQ(once, kNoExtensionsPrompt + "\n\n# Additional Instructions:\n\nbuilder a\n\nmanager b\n\nbuilder c\n\n" +
                      std::string(CHAT_MODE_NOTICE));

  EXPECT_EQ(*manager.extra_sections().find("a"), "manager a");
  EXPECT_EQ(manager.extra_sections().size(), 2u);
  EXPECT_EQ(build_approve(), kNoExtensionsPrompt + "\n\n# Additional Instructions:\n\nmanager a\n\nmanager b");
}

TEST_F(PromptManagerTest, UnrenderableOverrideFallsBackAndKeepsSections) {
  manager.add_system_prompt_extra("recipe", "Do the thing.");
  manager.set_system_prompt_override("{% if %}broken");
  std::string prompt = build_approve();
  EXPECT_EQ(FALLBACK_SYSTEM_PROMPT.size(), 65u);
  EXPECT_EQ(prompt, std::string(FALLBACK_SYSTEM_PROMPT) + "\n\n# Additional Instructions:\n\nDo the thing.");
}

TEST_F(PromptManagerTest, OverrideIsCleanedBeforeRendering) {
  manager.set_system_prompt_override("Hi\U000E0041 {{ nuvex_mode }}");
  EXPECT_EQ(build_approve(), "Hi approve");
}

TEST_F(PromptManagerTest, HintsOfTheWorkingDirectoryFollowTheSections) {
  fakes::TempDir project;
  fakes::write_file(project / "AGENTS.md", "Indent with tabs.");
  manager.add_system_prompt_extra("a", "section a");

  std::string prompt = manager.builder().with_mode(NuvexMode::Chat).with_hints(project.path()).build();
  auto heading = prompt.find("# Additional Instructions:\n\nsection a\n\n");
  auto hints = prompt.find("Indent with tabs.");
  auto notice = prompt.find(CHAT_MODE_NOTICE);
  ASSERT_NE(heading, std::string::npos);
  ASSERT_NE(hints, std::string::npos);
  EXPECT_LT(hints, notice);
  EXPECT_FALSE(manager.extra_sections().find("hints"));

  // A folder without hint files leaves the builder's hints out.
  fakes::TempDir empty;
  EXPECT_EQ(manager.builder().with_mode(NuvexMode::Approve).with_hints(empty.path()).build(),
            kNoExtensionsPrompt + "\n\n# Additional Instructions:\n\nsection a");
}

TEST_F(PromptManagerTest, BuildSystemPromptLoadsSubdirectoryHintsForGood) {
  fakes::TempDir project;
  fakes::write_file(project / "src" / "AGENTS.md", "Sources use snake_case.");
  fakes::write_file(project / "src" / "main.cpp", "");

  manager.record_tool_arguments(base::Json{{"path", (project / "src" / "main.cpp").string()}}, project.path());
  std::string prompt = manager.build_system_prompt(project.path(), {{"acp", "From the client."}}, NuvexMode::Approve,
                                                   hints::load_hints::load_hints(project.path()));

  EXPECT_EQ(prompt.find("# Extensions"), std::string::npos);
  auto hint = prompt.find("Sources use snake_case.");
  auto client = prompt.find("From the client.");
  ASSERT_NE(hint, std::string::npos);
  EXPECT_LT(hint, client);
  EXPECT_EQ(manager.extra_sections().size(), 1u);
  EXPECT_TRUE(manager.extra_sections().begin()->first.starts_with("subdir_hints:"));
  EXPECT_FALSE(manager.load_subdirectory_hints(project.path()));
}

TEST(AgentPromptState, ProjectSection) {
  struct Case {
    ProjectSource source;
    std::string expected;
  } cases[] = {
      {{"site", "", ""}, "# Project: site"},
      {{"site", "A web site.", ""}, "# Project: site\n\nA web site."},
      {{"site", "", "Deploy on Fridays."}, "# Project: site\n\nDeploy on Fridays."},
      {{"site", "A web site.", "Deploy on Fridays."}, "# Project: site\n\nA web site.\n\nDeploy on Fridays."},
  };
  for (const auto& c : cases) {
    AgentPromptState state([&](std::string_view name) -> base::Result<ProjectSource> {
      EXPECT_EQ(name, "site");
      return c.source;
    });
    EXPECT_EQ(state.load_project_instructions(), std::nullopt);
    state.set_project_name("site");
    EXPECT_EQ(state.load_project_instructions(), c.expected);
  }
}

TEST(AgentPromptState, UnreadableProjectGivesNoSection) {
  AgentPromptState state(
      [](std::string_view) -> base::Result<ProjectSource> { return std::unexpected(base::Error("no such project")); });
  state.set_project_name("gone");
  EXPECT_EQ(state.load_project_instructions(), std::nullopt);
  AgentPromptState without_reader;
  without_reader.set_project_name("gone");
  EXPECT_EQ(without_reader.load_project_instructions(), std::nullopt);
}

TEST_F(PromptManagerTest, AgentStateFeedsItsManager) {
  AgentPromptState state;
  state.extend_system_prompt("final_output", "Use the tool.");
  state.override_system_prompt("Custom {{ nuvex_mode }}");
  std::string prompt =
      state.with_manager([](PromptManager& m) { return m.builder().with_mode(NuvexMode::Approve).build(); });
  EXPECT_EQ(prompt, "Custom approve\n\n# Additional Instructions:\n\nUse the tool.");
}

}  // namespace
}  // namespace nuvex::agents
