// The skill operation over a scripted skills source: the skills section of
// the prompt, the load_skill tool and its calls, and the skill commands.

#include "core/turn/machine/skills.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/agents/extension_manager/lease.hpp"
#include "core/hooks/hook_manager.hpp"
#include "core/skills/installed_skills.hpp"
#include "core/turn/machine/tool_execution_operation.hpp"
#include "fakes/scripted_hooks.hpp"
#include "recipe_ops_fixture.hpp"

namespace nuvex::turn::machine {
namespace {

using namespace testing_support;
using skills::InstalledSkill;

InstalledSkill skill(std::string name, std::string description, std::string content, std::filesystem::path path = {},
                     std::vector<std::filesystem::path> files = {}) {
  InstalledSkill out;
  out.name = std::move(name);
  out.description = std::move(description);
  out.content = std::move(content);
  out.path = std::move(path);
  out.supporting_files = std::move(files);
  return out;
}

class SkillOperationTest : public MachineTest {
 protected:
  SkillOperationTest() {
    const auto folder = work.path() / "skills" / "a";
    std::filesystem::create_directories(folder / "b");
    std::ofstream(folder / "b" / "c.md") << "supporting text";
    installed = {
        skill("pdf-tools", "PDFs", "use pdf tools"),
        skill("docs", "Docs", "write docs", work.path() / "docs"),
        skill("my-pdf", "Mine", "my pdf"),
        skill("a", "A", "skill a", folder, {folder / "b" / "c.md", work.path() / "elsewhere.md"}),
    };
    skills::set_installed_skills_source(
        {[this](const std::filesystem::path& dir) {
           seen_dirs.push_back(dir);
           return installed;
         },
         [](const InstalledSkill& skill, const std::optional<std::string>& args) -> base::Result<std::string> {
           if (args == "bad") return base::fail("no such argument");
           return skill.content + (args ? " with " + *args : "");
         }});
  }
  ~SkillOperationTest() override { skills::set_installed_skills_source({}); }

  std::shared_ptr<agents::SessionToolConfirmationState> slot = std::make_shared<agents::SessionToolConfirmationState>();
  std::shared_ptr<SkillOperation> op(const hooks::HookManager& hooks = {}) {
    return std::make_shared<SkillOperation>(slot, std::make_shared<const hooks::HookManager>(hooks));
  }
  void lease_in(const std::filesystem::path& dir) {
    slot->set_extension_lease(std::make_shared<agents::extension_manager::ExtensionLease>(
        session.id, dir, std::vector<std::shared_ptr<agents::extension_manager::Extension>>{}, nullptr, false));
  }

  std::vector<InstalledSkill> installed;
  std::vector<std::filesystem::path> seen_dirs;
};

TEST_F(SkillOperationTest, OneOperationListsTheSkillsOncePerWorkingFolder) {
  auto skills_op = op();
  auto first = skills_op->prompt_parts(session, Conversation({kickoff()}));
  ASSERT_TRUE(first);
  installed.clear();
  // The turn's next model call: the same folder, the same listing.
  auto again = skills_op->prompt_parts(session, Conversation({kickoff()}));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(seen_dirs.size(), 1u);

  // Another folder is listed afresh.
  auto moved = session;
  moved.working_dir = work.path() / "skills";
  auto elsewhere = skills_op->prompt_parts(moved, Conversation({kickoff()}));
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->empty());
  EXPECT_EQ(seen_dirs.size(), 2u);
}

TEST_F(SkillOperationTest, LoadingASkillOrItsFilesAnswersWithTheTextOrTheReason) {
  struct Case {
    Json arguments;
    std::string text;
    bool is_error;
  };
  const std::vector<Case> cases = {
      {Json{{"name", "docs"}}, "write docs", false},
      {Json{{"name", "docs"}, {"args", "fast"}}, "write docs with fast", false},
      {Json::array({"docs", "fast"}), "write docs with fast", false},
      {Json{{"name", "docs"}, {"args", "bad"}}, "Failed to parse skill arguments: no such argument", true},
      {Json{{"name", "x"}}, "Skill 'x' not found.", true},
      {Json{{"name", "PDF"}}, "Skill 'PDF' not found. Did you mean: pdf-tools, my-pdf?", true},
      {Json{{"name", "a/nothing.md"}}, "File 'a/nothing.md' not found. Available: b/c.md", true},
      {Json{{"name", "docs/x.md"}}, "Skill 'docs' has no supporting files.", true},
      {Json{{"args", "x"}}, "Invalid arguments: missing field `name`", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    const auto result = SkillOperation::execute_skill(c.arguments, work.path());
    ASSERT_EQ(result.content.size(), 1u);
    EXPECT_EQ(std::get<mcp::TextContent>(result.content[0]).text, c.text);
    EXPECT_EQ(result.is_error.value_or(false), c.is_error);
  }
  EXPECT_EQ(SkillOperation::execute_skill(std::nullopt, work.path()).is_error, true);

  // A supporting file, asked for with either separator after the skill name.
  for (const std::string name : {"a/b/c.md", "a/b\\c.md"}) {
    const auto loaded = SkillOperation::execute_skill(Json{{"name", name}}, work.path());
    EXPECT_FALSE(loaded.is_error.value_or(false)) << name;
    EXPECT_NE(std::get<mcp::TextContent>(loaded.content[0]).text.find("supporting text"), std::string::npos) << name;
  }
}

// The arguments read as the other tools' arguments are read: an object or
// the array of the two values, `args` optional in both.
TEST(LoadSkillParams, ReadFromAnObjectOrAnArrayWithTheReadersMessages) {
  struct Case {
    const char* arguments;
    std::optional<std::string> name;  // none: fails with `error`
    std::optional<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"name":"docs"})", "docs", std::nullopt, ""},
      {R"({"args":"fast","name":"docs","other":1})", "docs", "fast", ""},
      {R"({"name":"docs","args":null})", "docs", std::nullopt, ""},
      {R"(["docs"])", "docs", std::nullopt, ""},
      {R"(["docs","fast"])", "docs", "fast", ""},
      {R"({"args":"x"})", std::nullopt, std::nullopt, "missing field `name`"},
      {R"({"name":null})", std::nullopt, std::nullopt, "invalid type: null, expected a string"},
      {R"({"name":"docs","args":5})", std::nullopt, std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"([])", std::nullopt, std::nullopt, "invalid length 0, expected struct LoadSkillParams with 2 elements"},
      {R"(["a","b","c"])", std::nullopt, std::nullopt, "invalid length 3, expected fewer elements in array"},
      {R"("docs")", std::nullopt, std::nullopt, "invalid type: string \"docs\", expected struct LoadSkillParams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto params = parse_load_skill_params(Json::parse(c.arguments));
    if (!c.name) {
      ASSERT_FALSE(params);
      EXPECT_EQ(params.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(params) << params.error().message();
    EXPECT_EQ(params->name, *c.name);
    EXPECT_EQ(params->args, c.args);
  }
}

TEST_F(SkillOperationTest, ThePromptListsTheSkillsByNameAndTheToolIsAlwaysOffered) {
  auto parts = op()->prompt_parts(session, Conversation({kickoff()}));
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].first, "skills");
  EXPECT_EQ((*parts)[0].second,
            "# Skills\n\nYou have these skills at your disposal. Load one when it can help with the task or when the "
            "user asks for it:\n- a: A\n- docs: Docs\n- my-pdf: Mine\n- pdf-tools: PDFs");

  installed.clear();
  parts = op()->prompt_parts(session, Conversation({kickoff()}));
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->empty());
  auto tools = op()->inference_tools(session);
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].name, "load_skill");
  EXPECT_EQ((*tools)[0].input_schema["required"], Json::array({"name"}));
  EXPECT_EQ((*tools)[0].input_schema["properties"]["args"]["default"], nullptr);
}

TEST_F(SkillOperationTest, CallsRunInTheLeasesFolderAndAreAnsweredTogether) {
  const std::vector<std::string> offered = {"load_skill"};
  Message calls = Message::assistant()
                      .with_tool_request_with_metadata("s1", call("load_skill", Json{{"name", "docs"}}), std::nullopt,
                                                       Json{{"nuvex.executable", true}})
                      .with_tool_request_with_metadata("s2", call("load_skill", Json{{"name", "x"}}), std::nullopt,
                                                       Json{{"nuvex.executable", false}});
  calls.metadata.set_operation_note("llm", "advertised_tools", Json(offered));
  const Conversation turn({kickoff(), calls});

  // Without the lease the tools came from, a call cannot run.
  auto expired = op()->run(session, turn, events.channel.emitter);
  ASSERT_TRUE(expired && *expired);
  auto seen = responses_of(appended(**expired).at(0));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].text, EXPIRED_APPROVAL_TEXT);
  EXPECT_EQ(seen[1].text, DECLINED_RESPONSE);

  const auto leased = work.path() / "leased";
  lease_in(leased);
  seen_dirs.clear();
  fakes::ScriptedHooks scripted;
  auto pre = scripted.add(hooks::HookEvent::PreToolUse, fakes::ScriptedHookRule::Script("pre"));
  auto result = op(scripted.manager())->run(session, turn, events.channel.emitter);
  ASSERT_TRUE(result && *result);
  EXPECT_FALSE((*result)->done);
  seen = responses_of(appended(**result).at(0));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].text, "write docs");
  EXPECT_FALSE(seen[0].is_error);
  EXPECT_EQ(seen[1].text, DECLINED_RESPONSE);
  ASSERT_EQ(seen_dirs.size(), 1u);
  EXPECT_EQ(seen_dirs[0], leased);
  EXPECT_EQ(pre->payloads().size(), 1u);

  session.nuvex_mode = conversation::NuvexMode::Chat;
  auto chat = op()->run(session, turn, events.channel.emitter);
  ASSERT_TRUE(chat && *chat);
  EXPECT_EQ(responses_of(appended(**chat).at(0))[0].text, CHAT_MODE_ANSWER);

  // Calls of other tools are left to the operations after this one.
  auto other = op()->run(session, Conversation({kickoff(), request("r", call("dev__shell"), true, offered)}),
                         events.channel.emitter);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST_F(SkillOperationTest, TheAgentsOperationReadsTheSessionsOwnLease) {
  slot = agent->confirmation_coordinator()->session(session.id);
  lease_in(work.path() / "leased");
  seen_dirs.clear();
  Message calls =
      request("s1", call("load_skill", Json{{"name", "docs"}}), true, std::vector<std::string>{"load_skill"});
  auto result = SkillOperation::for_agent(*agent, session.id)
                    ->run(session, Conversation({kickoff(), calls}), events.channel.emitter);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(responses_of(appended(**result).at(0)).at(0).text, "write docs");
  ASSERT_EQ(seen_dirs.size(), 1u);
  EXPECT_EQ(seen_dirs[0], work.path() / "leased");
}

TEST_F(SkillOperationTest, AnUnknownSkillCalledByTheModelIsAnsweredNotFoundInATurn) {
  add(kickoff("go"));
  lease_in(work.path());
  // The tool-execution operation would have taken the lease for the
  // offered tools; here it is in place already.
  provider->replies = {call_reply("s1", call("load_skill", Json{{"name", "x"}})), text_reply("sorry")};
  auto after = drive({op()});
  ASSERT_TRUE(after) << after.error().full_message();
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[0].tools.size(), 1u);
  EXPECT_EQ(calls[0].tools[0].name, "load_skill");
  EXPECT_NE(calls[0].system.find("# Skills"), std::string::npos);
  const auto stored = stored_messages();
  ASSERT_EQ(stored.size(), 4u);
  const auto seen = responses_of(stored[2]);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "Skill 'x' not found.");
  EXPECT_TRUE(seen[0].is_error);
}

TEST_F(SkillOperationTest, TheSkillCommandsListForTheUserOrHandTheSkillToTheModel) {
  add(kickoff("/skills"));
  const auto current = loaded();
  auto listing = op()->run_command("skills", "", current, *current.conversation, events.channel.emitter);
  ASSERT_TRUE(listing && *listing) << (listing ? "pass" : listing.error().full_message());
  EXPECT_TRUE((*listing)->done);
  const auto shown = appended(**listing);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].as_concat_text().find("docs"), std::string::npos);
  EXPECT_FALSE(shown[0].metadata.agent_visible);

  auto skill = op()->run_command("docs", "quickly", current, *current.conversation, events.channel.emitter);
  ASSERT_TRUE(skill && *skill) << (skill ? "pass" : skill.error().full_message());
  EXPECT_FALSE((*skill)->done);
  const auto handed = appended(**skill);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_FALSE(handed[0].metadata.user_visible);
  EXPECT_TRUE(handed[0].metadata.agent_visible);

  auto none = op()->run_command("nothing", "", current, *current.conversation, events.channel.emitter);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace nuvex::turn::machine
