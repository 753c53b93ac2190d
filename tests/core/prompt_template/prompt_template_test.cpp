// The prompt-template registry: names, built-in texts, overrides in the
// settings root's "prompts" folder, and rendering.

#include "core/prompt_template/prompt_template.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/utf8.hpp"
#include "core/prompt_template/builtin_templates.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "jinja/error.hpp"

namespace nuvex::prompt_template {
namespace {

using base::Json;
namespace fs = std::filesystem;

class PromptTemplates : public fakes::SettingsRootTest {
 protected:
  static void write_override(std::string_view name, std::string_view text) {
    fs::create_directories(user_prompts_dir());
    fakes::write_file(user_prompts_dir() / std::string(name), std::string(text));
  }
  static std::string render(std::string_view name, const Json::object_t& context = {}) {
    auto r = render_template(name, context);
    return r ? *r : "error: " + r.error().message();
  }
};

TEST(PromptTemplateNames, TheNineInOrderMatchedExactly) {
  std::vector<std::string_view> names;
  for (const auto& t : registered_templates()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"system.md", "compaction.md", "compaction_summary.md",
                                                  "subagent_system.md", "apps_create.md", "apps_iterate.md",
                                                  "permission_judge.md", "tiny_model_system.md", "session_name.md"}));
  for (const char* near : {"System.md", "system", "system.md ", " system.md", "SESSION_NAME.md"})
    EXPECT_FALSE(is_registered(near)) << near;
  for (auto name : names) EXPECT_TRUE(builtin_content(name)) << name;
  EXPECT_FALSE(builtin_content("other.md"));
  // Rendering uses the compiled-in texts as they lie.
  for (const auto& file : builtin_template_files()) EXPECT_TRUE(base::is_valid_utf8(file.text)) << file.name;
  EXPECT_TRUE(templates::builtin_template("compaction.md"));
  EXPECT_FALSE(templates::builtin_template("system.md"));
}

TEST_F(PromptTemplates, OverridesReplaceTheBuiltInTextUntilReset) {
  const std::string builtin = render("permission_judge.md");
  EXPECT_TRUE(builtin.starts_with("You are a permission-safety classifier.")) << builtin;

  ASSERT_TRUE(save_template("permission_judge.md", "  Mine: {{ missing }}{% if missing is defined %}!{% endif %}\n\n"));
  EXPECT_EQ(render("permission_judge.md"), "Mine:");  // trimmed; a missing variable prints nothing
  auto listed = get_template("permission_judge.md");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->is_customized);
  EXPECT_EQ(listed->default_content, *builtin_content("permission_judge.md"));

  ASSERT_TRUE(reset_template("permission_judge.md"));
  ASSERT_TRUE(reset_template("permission_judge.md"));  // nothing left to remove: no error
  EXPECT_EQ(render("permission_judge.md"), builtin);
  EXPECT_FALSE(get_template("permission_judge.md")->is_customized);

  // An empty override is used as it is.
  write_override("session_name.md", "");
  EXPECT_EQ(render("session_name.md"), "");
  EXPECT_EQ(get_template("session_name.md")->user_content, "");
  // Output of white space alone renders as empty text.
  write_override("system.md", "\n  {{ '   ' }}  \n");
  EXPECT_EQ(render("system.md"), "");
}

TEST_F(PromptTemplates, UnreadableOverridesFailTheRenderButListAsNotCustomised) {
  fs::create_directories(user_prompts_dir() / "subagent_system.md");
  const std::string text = render("subagent_system.md", {{"max_turns", 3}});
  EXPECT_TRUE(text.starts_with("error: invalid operation: Failed to read user template: Is a directory")) << text;
  write_override("tiny_model_system.md", "bad \xff byte");
  EXPECT_NE(render("tiny_model_system.md").find("stream did not contain valid UTF-8"), std::string::npos);

  auto all = list_templates();
  ASSERT_EQ(all.size(), 9u);
  for (const auto& t : all) EXPECT_FALSE(t.is_customized) << t.name;

  auto failed = render_template("subagent_system.md", {});
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().find<jinja::TemplateError>());
  EXPECT_EQ(failed.error().find<jinja::TemplateError>()->kind, jinja::ErrorKind::InvalidOperation);
}

TEST_F(PromptTemplates, UnknownNamesAndErrors) {
  auto unknown = render_template("nope.md", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().find<jinja::TemplateError>()->kind, jinja::ErrorKind::TemplateNotFound);
  EXPECT_NE(unknown.error().message().find("Template 'nope.md' is not registered"), std::string::npos);
  EXPECT_FALSE(get_template("nope.md"));

  for (auto result : {save_template("nope.md", "x"), reset_template("nope.md")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Template 'nope.md' is not registered");
    ASSERT_TRUE(result.error().find<std::error_code>());
    EXPECT_EQ(*result.error().find<std::error_code>(), std::make_error_code(std::errc::no_such_file_or_directory));
  }

  write_override("system.md", "{% if %}");
  auto syntax = render_template("system.md", {});
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().find<jinja::TemplateError>()->kind, jinja::ErrorKind::Syntax);
}

TEST_F(PromptTemplates, SavingFollowsALinkToItsTarget) {
  fakes::TempDir elsewhere;
  const fs::path target = elsewhere.path() / "mine.md";
  fakes::write_file(target, "old");
  fs::create_directories(user_prompts_dir());
  fs::create_symlink(target, user_prompts_dir() / "system.md");
  ASSERT_TRUE(save_template("system.md", "new text"));
  EXPECT_TRUE(fs::is_symlink(user_prompts_dir() / "system.md"));
  EXPECT_EQ(fakes::read_file(target), "new text");
  EXPECT_EQ(render("system.md"), "new text");
}

TEST(CodeFence, LongerThanAnyRunInside) {
  EXPECT_EQ(code_fence("abc"), "```\nabc\n```");
  EXPECT_EQ(code_fence("a ``` b"), "````\na ``` b\n````");
  EXPECT_EQ(code_fence("x\n\n"), "```\nx\n```");
  EXPECT_EQ(code_fence("x\r\n"), "```\nx\r\n```");
  EXPECT_EQ(code_fence("`````"), "``````\n`````\n``````");
  auto filtered = render_string("{{ code | code_fence }}", {{"code", "int x;\n"}});
  ASSERT_TRUE(filtered);
  EXPECT_EQ(*filtered, "```\nint x;\n```");
}

TEST_F(PromptTemplates, BuiltInTemplatesRenderWithTheirContexts) {
  Json::object_t system{
      {"extensions",
       Json::array({Json{{"name", "developer"}, {"instructions", "Edit files with care."}, {"has_resources", false}},
                    Json{{"name", "docs"}, {"instructions", ""}, {"has_resources", true}}})},
      {"current_date_time", "2026-12-18 09:00 +00:00"},
      {"nuvex_mode", "auto"},
      {"is_autonomous", true},
      {"enable_subagents", false},
      {"code_execution_mode", false},
      {"include_extensions", true},
      {"moim_system_prompt_block", "TURN CONTEXT BLOCK"}};
  const std::string text = render("system.md", system);
  EXPECT_TRUE(text.starts_with("You are a general-purpose AI agent called nuvex")) << text;
  for (const char* part :
       {"TURN CONTEXT BLOCK", "# Extensions", "## developer", "### Instructions\nEdit files with care.", "## docs",
        "docs supports resources", "# Response Guidelines"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  EXPECT_EQ(text.find("{%"), std::string::npos);
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos) << text;  // block tags leave no blank runs

  system["code_execution_mode"] = true;
  EXPECT_EQ(render("system.md", system).find("# Extensions"), std::string::npos);
  system["code_execution_mode"] = false;
  system["extensions"] = Json::array();
  EXPECT_NE(render("system.md", system).find("ask the user to add an extension"), std::string::npos);

  const std::string subagent = render("subagent_system.md", {{"max_turns", 5},
                                                             {"task_instructions", "Find the bug."},
                                                             {"tool_count", 2},
                                                             {"available_tools", "shell, edit"}});
  for (const char* part : {"The maximum number of turns to respond is 5.", "# Task Instructions\n\nFind the bug.",
                           "You have access to 2 tools: shell, edit."})
    EXPECT_NE(subagent.find(part), std::string::npos) << part << "\n" << subagent;

  const std::string summary =
      render("compaction_summary.md",
             {{"goal", Json::array({"Ship it"})},
              {"files", Json::array({Json{{"path", "a.cpp"}, {"summary", "fixed"}, {"key_code", "int x;"}}})},
              {"next_step", "Run the tests"}});
  for (const char* part : {"## Goal\n- Ship it", "### a.cpp\nfixed\n```\nint x;\n```", "## Next Step\nRun the tests"})
    EXPECT_NE(summary.find(part), std::string::npos) << part << "\n" << summary;
  EXPECT_EQ(summary.find("## Constraints"), std::string::npos);

  EXPECT_NE(render("compaction.md", {{"messages", "[user]: hello"}}).find("[user]: hello"), std::string::npos);
  EXPECT_NE(render("tiny_model_system.md", {{"os", "linux"}, {"shell", "bash"}, {"working_directory", "/w"}})
                .find("/w on linux"),
            std::string::npos);
}

}  // namespace
}  // namespace nuvex::prompt_template
