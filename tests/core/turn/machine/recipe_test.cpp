// The recipe operation: starting a bound recipe from its slash command,
// offering and running the final-output tool, turning an accepted output
// into the answer, and sending a model that stops without one back.

#include "core/turn/machine/recipe.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/hooks/hook_manager.hpp"
#include "core/slash_commands/recipe_slash_command.hpp"
#include "core/turn/machine/tool_execution_operation.hpp"
#include "fakes/scripted_hooks.hpp"
#include "recipe_ops_fixture.hpp"

namespace nuvex::turn::machine {
namespace {

using namespace testing_support;

const Json kSchema =
    Json{{"type", "object"}, {"properties", {{"answer", {{"type", "string"}}}}}, {"required", Json::array({"answer"})}};

Json recipe_with_response(Json response) {
  return Json{{"version", "1.0.0"},
              {"title", "Report"},
              {"description", "d"},
              {"prompt", "write it"},
              {"response", std::move(response)}};
}

struct NoBuiltinTools final : ScriptedProvider {
  bool supports_builtin_tools() const override { return false; }
};

class RecipeOperationTest : public MachineTest {
 protected:
  void give_recipe(const Json& recipe) {
    auto updated = sessions->update(session.id).recipe(recipe).apply({});
    ASSERT_TRUE(updated) << updated.error().full_message();
    session = loaded();
  }

  std::shared_ptr<RecipeOperation> op(const hooks::HookManager& hooks = {}) {
    return std::make_shared<RecipeOperation>(provider, std::make_shared<const hooks::HookManager>(hooks));
  }

  // A recipe file bound to `command`.
  void bind(const std::string& command, const std::string& yaml) {
    const auto path = work.path() / (command + ".yaml");
    std::ofstream(path) << yaml;
    auto bound = slash_commands::recipe_slash_command::set_recipe_slash_command(path, command);
    ASSERT_TRUE(bound) << bound.error().full_message();
  }
};

TEST_F(RecipeOperationTest, AStructuredRecipeTurnRemindsRunsTheToolAndAnswersWithTheOutput) {
  give_recipe(recipe_with_response(Json{{"json_schema", kSchema}}));
  add(kickoff("go"));
  provider->replies = {text_reply("all done"), call_reply("fo_1", call("recipe__final_output", Json{{"answer", "42"}})),
                       text_reply("never asked")};

  auto after = drive({op()});
  ASSERT_TRUE(after) << after.error().full_message();

  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[0].tools.size(), 1u);
  EXPECT_EQ(calls[0].tools[0].name, "recipe__final_output");
  EXPECT_EQ(calls[0].tools[0].input_schema, kSchema);
  EXPECT_NE(calls[0].system.find("final_output"), std::string::npos);

  const auto stored = stored_messages();
  ASSERT_EQ(stored.size(), 6u);
  EXPECT_EQ(stored[1].as_concat_text(), "all done");
  EXPECT_EQ(stored[2].as_concat_text(),
            "You MUST call the `final_output` tool NOW with the final output for the user.");
  EXPECT_EQ(stored[2].role, conversation::Role::User);
  const auto response = responses_of(stored[4]);
  ASSERT_EQ(response.size(), 1u);
  EXPECT_EQ(response[0].text, "Final output successfully collected.");
  EXPECT_FALSE(response[0].is_error);
  EXPECT_EQ(stored[5].role, conversation::Role::Assistant);
  EXPECT_EQ(stored[5].as_concat_text(), R"({"answer":"42"})");
}

TEST_F(RecipeOperationTest, AnOutputThatBreaksTheSchemaIsAnsweredWithTheValidatorsErrors) {
  give_recipe(recipe_with_response(Json{{"json_schema", kSchema}}));
  const Conversation turn({kickoff(), request("fo", call("recipe__final_output", Json{{"answer", 7}}), true,
                                              std::vector<std::string>{"recipe__final_output"})});
  auto result = op()->run(session, turn, events.channel.emitter);
  ASSERT_TRUE(result && *result);
  const auto seen = responses_of(appended(**result).at(0));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].protocol_error);
  EXPECT_NE(seen[0].text.find("Validation failed"), std::string::npos);
  EXPECT_FALSE((*result)->done);
}

TEST_F(RecipeOperationTest, WithoutAResponseNothingIsOfferedAndEveryStepPasses) {
  give_recipe(Json{{"version", "1.0.0"}, {"title", "t"}, {"description", "d"}, {"prompt", "p"}});
  auto recipe = op();
  auto tools = recipe->inference_tools(session);
  ASSERT_TRUE(tools);
  EXPECT_TRUE(tools->empty());
  auto parts = recipe->prompt_parts(session, Conversation({kickoff()}));
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->empty());
  auto result =
      recipe->run(session, Conversation({kickoff(), Message::assistant().with_text("bye")}), events.channel.emitter);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

TEST_F(RecipeOperationTest, AFinalOutputCallWaitsForItsSiblingsAndIsSkippedInChatMode) {
  give_recipe(recipe_with_response(Json{{"json_schema", kSchema}}));
  Message both = Message::assistant()
                     .with_tool_request_with_metadata("fo", call("recipe__final_output", Json{{"answer", "x"}}),
                                                      std::nullopt, Json{{"nuvex.executable", true}})
                     .with_tool_request_with_metadata("sh", call("dev__shell", Json{{"command", "ls"}}), std::nullopt,
                                                      Json{{"nuvex.executable", true}});
  both.metadata.set_operation_note("llm", "advertised_tools", Json::array({"recipe__final_output", "dev__shell"}));
  const Conversation turn({kickoff(), both});

  auto waiting = op()->run(session, turn, events.channel.emitter);
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);

  session.nuvex_mode = conversation::NuvexMode::Chat;
  auto skipped = op()->run(session, turn, events.channel.emitter);
  ASSERT_TRUE(skipped && *skipped);
  const auto seen = responses_of(appended(**skipped).at(0));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, "fo");
  EXPECT_EQ(seen[0].text, CHAT_MODE_ANSWER);
  EXPECT_FALSE(seen[0].is_error);
}

TEST_F(RecipeOperationTest, APreToolHookRefusalIsTheAnswerAndTheToolDoesNotRun) {
  give_recipe(recipe_with_response(Json{{"json_schema", kSchema}}));
  fakes::ScriptedHooks scripted;
  auto guard = scripted.add(hooks::HookEvent::PreToolUse, fakes::ScriptedHookRule::Script("guard").denying("not now"));
  auto post = scripted.add(hooks::HookEvent::PostToolUse, fakes::ScriptedHookRule::Script("post"));
  const Conversation turn({kickoff(), request("fo", call("recipe__final_output", Json{{"answer", "x"}}), true,
                                              std::vector<std::string>{"recipe__final_output"})});
  auto result = op(scripted.manager())->run(session, turn, events.channel.emitter);
  ASSERT_TRUE(result && *result);
  const auto seen = responses_of(appended(**result).at(0));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].is_error);
  EXPECT_NE(seen[0].text.find("not now"), std::string::npos);
  EXPECT_EQ(guard->payloads().size(), 1u);
  EXPECT_TRUE(post->payloads().empty());
}

TEST_F(RecipeOperationTest, AProviderWithoutBuiltInToolsGetsTheRefusalAndTheTurnEnds) {
  give_recipe(recipe_with_response(Json{{"json_schema", kSchema}}));
  add(kickoff("go"));
  auto refusing = std::make_shared<NoBuiltinTools>();
  RecipeOperation recipe(refusing, std::make_shared<const hooks::HookManager>());
  const auto current = loaded();
  auto result = recipe.run(current, *current.conversation, events.channel.emitter);
  ASSERT_TRUE(result && *result) << (result ? "pass" : result.error().full_message());
  EXPECT_TRUE((*result)->done);
  const auto shown = appended(**result);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].as_concat_text(),
            "This recipe declares a structured `response`, but provider `scripted` can't support it because it never "
            "receives nuvex's built-in `final_output` tool, so the model can never satisfy this recipe. Remove the "
            "entire `response` block from the recipe or run it with a different provider.");
  EXPECT_FALSE(shown[0].metadata.agent_visible);
}

TEST_F(RecipeOperationTest, ABoundCommandStartsItsRecipeForTheModel) {
  bind("report", "version: 1.0.0\ntitle: Report\ndescription: d\nprompt: write the report\n");
  add(kickoff("/report"));
  const auto current = loaded();
  auto result = op()->run_command("report", "", current, *current.conversation, events.channel.emitter);
  ASSERT_TRUE(result && *result) << (result ? "pass" : result.error().full_message());
  EXPECT_FALSE((*result)->done);
  ASSERT_EQ((*result)->effects.size(), 3u);
  EXPECT_TRUE(events.drain().empty());

  auto applied =
      SessionManagerEffectHandler(sessions).apply_effects(current, (*result)->effects, events.channel.emitter);
  ASSERT_TRUE(applied) << applied.error().full_message();
  const auto after = loaded();
  ASSERT_TRUE(after.recipe);
  EXPECT_EQ((*after.recipe)["title"], "Report");
  const auto& stored = after.conversation->messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(stored[0].metadata.user_visible);
  EXPECT_FALSE(stored[0].metadata.agent_visible);
  EXPECT_EQ(stored[1].as_concat_text(), "write the report");
  EXPECT_FALSE(stored[1].metadata.user_visible);
  EXPECT_TRUE(stored[1].metadata.agent_visible);

  auto other = op()->run_command("unbound", "", current, *current.conversation, events.channel.emitter);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST_F(RecipeOperationTest, ABoundRecipeWhoseResponseDoesNotCompileIsRefusedToTheUserOnly) {
  struct Case {
    std::string response;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"response: {}\n", "Recipe is not valid: json_schema is required"},
      // The recipe's own validation refuses a schema that does not compile
      // before the tool is built, in its own words.
      {"response:\n  json_schema: {}\n", "Recipe /report is not valid: Empty JSON schema is not allowed"},
  };
  add(kickoff("/report"));
  const auto current = loaded();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    bind("report", "version: 1.0.0\ntitle: Report\ndescription: d\nprompt: p\n" + c.response);
    auto result = op()->run_command("report", "", current, *current.conversation, events.channel.emitter);
    ASSERT_TRUE(result && *result) << (result ? "pass" : result.error().full_message());
    EXPECT_TRUE((*result)->done);
    const auto shown = appended(**result);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].as_concat_text().starts_with(c.text)) << shown[0].as_concat_text();
    EXPECT_FALSE(shown[0].metadata.agent_visible);
    // The command and the answer were shown; no recipe was set.
    EXPECT_EQ(events.drain().size(), 2u);
    EXPECT_EQ((*result)->effects.size(), 2u);
  }
}

}  // namespace
}  // namespace nuvex::turn::machine
