// `nuvex run -t "/command ..."` as a whole process: a recipe bound to a
// command in the settings file runs with the typed words as its parameters,
// and the model gets the rendered prompt.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cli/session/e2e/session_pty.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::slash_commands {
namespace {

using base::Json;

std::string text_of(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array())
    for (const auto& part : content)
      if (part.contains("text")) text += part["text"].get<std::string>();
  return text;
}

class RecipeCommandRun : public ::testing::Test {
 protected:
  RecipeCommandRun() {
    std::filesystem::create_directories(root_.path() / "config");
    std::filesystem::create_directories(root_.path() / "recipes");
    recipe_ = root_.path() / "recipes" / "standup.yaml";
    std::ofstream(recipe_) << R"(title: Stand-up
description: A stand-up about {{ topic }}
prompt: Plan {{ topic }} in a {{ tone }} tone.
parameters:
  - key: topic
    input_type: string
    requirement: required
    description: what it is about
  - key: tone
    input_type: string
    requirement: optional
    default: plain
    description: how it sounds
)";
    const auto pair = root_.path() / "recipes" / "pair.yaml";
    std::ofstream(pair) << R"(title: Pair
description: Two things
prompt: Compare {{ a }} with {{ b }}.
parameters:
  - key: a
    input_type: string
    requirement: required
    description: first
  - key: b
    input_type: string
    requirement: required
    description: second
)";
    std::ofstream(root_.path() / "config" / "config.yaml")
        << "slash_commands:\n  - command: standup\n    recipe_path: " << recipe_.native()
        << "\n  - command: pair\n    recipe_path: " << pair.native() << "\n";
  }

  cli::testing::NuvexRun run(const std::string& text) {
    return cli::testing::run_nuvex(root_.path(), {"run", "-t", text, "--no-profile", "-q"},
                                   {{"NUVEX_PROVIDER", "openai"},
                                    {"NUVEX_MODEL", "gpt-4o"},
                                    {"OPENAI_API_KEY", "test-key"},
                                    {"OPENAI_HOST", model_.origin()},
                                    {"NUVEX_TELEMETRY_ENABLED", "false"},
                                    {"NUVEX_MODE", "auto"}});
  }

  // The turn's model calls, leaving out the session's naming.
  std::vector<Json> turn_calls() {
    std::vector<Json> calls;
    for (const auto& call : model_.calls())
      if (call.json.value("stream", false)) calls.push_back(call.json);
    return calls;
  }

  fakes::TempDir root_{"slash-run"};
  std::filesystem::path recipe_;
  fakes::ScriptedOpenAiServer model_{{fakes::OpenAiReply::text("Planned.")}};
};

TEST_F(RecipeCommandRun, TheBoundRecipesRenderedPromptIsTheFirstUserMessage) {
  const auto result = run("/StandUp garden design --tone formal");
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Planned."), std::string::npos) << result.out;

  const auto calls = turn_calls();
  ASSERT_FALSE(calls.empty()) << result.err;
  std::string first_user;
  for (const auto& message : calls.front()["messages"])
    if (message["role"] == "user") {
      first_user = text_of(message["content"]);
      break;
    }
  // The turn's context follows the prompt in the same message.
  EXPECT_EQ(first_user.substr(0, first_user.find("\n<turn-context>")), "Plan garden design in a formal tone.")
      << calls.front().dump();

  // The session keeps the recipe it ran, filled in.
  const auto sessions = cli::testing::stored_sessions(root_.path());
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_TRUE(sessions[0].recipe);
  EXPECT_EQ((*sessions[0].recipe)["title"], "Stand-up");
  EXPECT_EQ((*sessions[0].recipe)["prompt"], "Plan garden design in a formal tone.");
}

TEST_F(RecipeCommandRun, ArgumentsTheRecipeCannotTakeAreAnsweredWithoutAModelCall) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/pair x y z", "Recipe /pair: Unexpected positional argument: z"},
      {"/Pair --a x", "Recipe /Pair: Parameter 'a' is required; pass it positionally, not as --a"},
      {"/standup garden --colour red", "Recipe /standup: Unknown parameter: --colour"},
      {"/pair \"x y", "Recipe /pair: Unmatched quote in command"},
  };
  for (const auto& [typed, message] : cases) {
    const auto result = run(typed);
    const std::string shown = result.out + result.err;
    EXPECT_NE(shown.find(message), std::string::npos) << typed << "\n" << shown;
  }
  EXPECT_TRUE(turn_calls().empty());
}

}  // namespace
}  // namespace nuvex::slash_commands
