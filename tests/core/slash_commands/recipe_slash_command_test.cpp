#include "core/slash_commands/recipe_slash_command.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/yaml.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/config.hpp"

namespace nuvex::slash_commands::recipe_slash_command {
namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

struct ArgsCase {
  std::string args;
  std::vector<std::string> positional;
  std::vector<std::string> named;
  Values values;
  std::string error = {};
};

TEST(ParseRecipeArgs, WordsBecomeValuesOrTheMessageSaysWhy) {
  const std::vector<ArgsCase> cases = {
      {"garden design --tone formal", {"topic"}, {"tone"}, {{"topic", "garden design"}, {"tone", "formal"}}},
      {"--tone formal garden", {"topic"}, {"tone"}, {{"topic", "garden"}, {"tone", "formal"}}},
      {"x y", {"a", "b"}, {}, {{"a", "x"}, {"b", "y"}}},
      // Too few words leave the rest for the build to report.
      {"x", {"a", "b"}, {}, {{"a", "x"}}},
      {"\"x y\" z", {"a", "b"}, {}, {{"a", "x y"}, {"b", "z"}}},
      // A lone dash is a word, and a named value may be given twice.
      {"- --tone a --tone b", {"topic"}, {"tone"}, {{"topic", "-"}, {"tone", "a"}, {"tone", "b"}}},
      {"--tone formal", {}, {"tone"}, {{"tone", "formal"}}},
      {"", {"a", "b"}, {}, {}},
      {"x y z", {"a", "b"}, {}, {}, "Unexpected positional argument: z"},
      {"stray", {}, {"tone"}, {}, "Unexpected positional argument: stray"},
      {"--a x", {"a", "b"}, {}, {}, "Parameter 'a' is required; pass it positionally, not as --a"},
      {"x --colour red", {"topic"}, {"tone"}, {}, "Unknown parameter: --colour"},
      {"x --tone=formal", {"topic"}, {"tone"}, {}, "Unknown parameter: --tone=formal"},
      {"x --tone", {"topic"}, {"tone"}, {}, "Missing value for --tone"},
      {"x --tone --other", {"topic"}, {"tone", "other"}, {}, "Missing value for --tone"},
      {"\"unclosed", {"topic"}, {}, {}, "Unmatched quote in command"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_recipe_args(c.args, c.positional, c.named);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.args << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, c.values) << c.args;
    } else {
      ASSERT_FALSE(parsed) << c.args;
      EXPECT_EQ(parsed.error().message(), c.error) << c.args;
    }
  }
}

class Bindings : public fakes::SettingsRootTest {
 protected:
  static base::Json stored_setting() {
    auto text = base::read_file(config::Config::global().path());
    if (!text) return nullptr;
    auto values = base::yaml_to_json(*text);
    if (!values || !values->contains("slash_commands")) return nullptr;
    return (*values)["slash_commands"];
  }
};

TEST_F(Bindings, ACommandIsStoredNormalisedAndFoundInAnyCase) {
  ASSERT_TRUE(set_recipe_slash_command("/r/standup.yaml", "/StandUp"));
  EXPECT_EQ(stored_setting(), base::Json::parse(R"([{"command":"standup","recipe_path":"/r/standup.yaml"}])"));
  for (const char* typed : {"/STANDUP", "standup", "//StandUp"})
    EXPECT_EQ(get_recipe_for_command(typed), "/r/standup.yaml") << typed;
  EXPECT_FALSE(get_recipe_for_command("/stand"));
}

TEST_F(Bindings, FullUnicodeLowerCasing) {
  ASSERT_TRUE(set_recipe_slash_command("/r/a.yaml", "/ÉTÉ"));
  EXPECT_EQ(list_commands(), (std::vector<SlashCommandMapping>{{"été", "/r/a.yaml"}}));
  EXPECT_EQ(get_recipe_for_command("Été"), "/r/a.yaml");
}

TEST_F(Bindings, RebindingReplacesTheRecipesCommandAndKeepsOthersOnTheSameCommand) {
  ASSERT_TRUE(set_recipe_slash_command("/r/one.yaml", "daily"));
  ASSERT_TRUE(set_recipe_slash_command("/r/two.yaml", "daily"));
  ASSERT_TRUE(set_recipe_slash_command("/r/one.yaml", "morning"));
  EXPECT_EQ(list_commands(), (std::vector<SlashCommandMapping>{{"daily", "/r/two.yaml"}, {"morning", "/r/one.yaml"}}));

  ASSERT_TRUE(set_recipe_slash_command("/r/three.yaml", "Daily"));
  // The first binding stored keeps answering.
  EXPECT_EQ(get_recipe_for_command("daily"), "/r/two.yaml");
}

TEST_F(Bindings, NoCommandAnEmptyOneOrALoneSlashRemovesTheBinding) {
  for (std::optional<std::string_view> command :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""), std::optional<std::string_view>("/")}) {
    ASSERT_TRUE(set_recipe_slash_command("/r/one.yaml", "daily"));
    ASSERT_TRUE(set_recipe_slash_command("/r/two.yaml", "other"));
    ASSERT_TRUE(set_recipe_slash_command("/r/one.yaml", command));
    EXPECT_EQ(list_commands(), (std::vector<SlashCommandMapping>{{"other", "/r/two.yaml"}}));
    EXPECT_FALSE(get_recipe_for_command("daily"));
    ASSERT_TRUE(save_slash_commands({}));
  }
}

TEST_F(Bindings, OtherSettingsStayWhereTheyAre) {
  ASSERT_TRUE(config::Config::global().set_param("first_key", std::string("one")));
  ASSERT_TRUE(set_recipe_slash_command("/r/a.yaml", "a"));
  ASSERT_TRUE(config::Config::global().set_param("last_key", std::string("two")));
  ASSERT_TRUE(set_recipe_slash_command("/r/b.yaml", "b"));
  auto text = base::read_file(config::Config::global().path());
  ASSERT_TRUE(text);
  auto values = base::yaml_to_json(*text);
  ASSERT_TRUE(values);
  std::vector<std::string> keys;
  for (const auto& [key, _] : values->items())
    if (key == "first_key" || key == "slash_commands" || key == "last_key") keys.push_back(key);
  // Replaced in place, not moved to the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"first_key", "slash_commands", "last_key"}));
  EXPECT_EQ((*values)["slash_commands"].size(), 2u);
}

TEST_F(Bindings, AMalformedSettingWarnsReadsAsEmptyAndIsNeverWrittenOver) {
  ASSERT_TRUE(config::Config::global().set_param("slash_commands", base::Json::parse(R"([{"command":"x"}])")));
  {
    base::log::Capture capture;
    EXPECT_TRUE(list_commands().empty());
    std::vector<std::string> warnings;
    for (const auto& record : capture.records())
      if (record.level == base::log::Level::Warn) warnings.push_back(record.message);
    EXPECT_EQ(warnings, (std::vector<std::string>{"Failed to load slash_commands: Failed to deserialize value: missing "
                                                  "field `recipe_path`. Falling back to empty list."}));
  }
  // One binding changed must not drop the others the user wrote by hand.
  auto bound = set_recipe_slash_command("/r/a.yaml", "a");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message(),
            "Failed to save slash commands: Failed to deserialize value: the slash_commands setting does not read as "
            "slash commands (Failed to deserialize value: missing field `recipe_path`), and nuvex leaves it as it is "
            "until it is fixed");
  EXPECT_EQ(stored_setting(), base::Json::parse(R"([{"command":"x"}])"));
}

TEST_F(Bindings, UnknownKeysOfABindingAreIgnored) {
  ASSERT_TRUE(config::Config::global().set_param(
      "slash_commands", base::Json::parse(R"([{"recipe_path":"/r/a.yaml","note":1,"command":"a"}])")));
  EXPECT_EQ(list_commands(), (std::vector<SlashCommandMapping>{{"a", "/r/a.yaml"}}));
}

TEST_F(Bindings, TheEnvironmentVariableTakesPrecedence) {
  ASSERT_TRUE(set_recipe_slash_command("/r/file.yaml", "a"));
  testing::ScopedEnv env("SLASH_COMMANDS", R"([{"command":"b","recipe_path":"/r/env.yaml"}])");
  EXPECT_EQ(list_commands(), (std::vector<SlashCommandMapping>{{"b", "/r/env.yaml"}}));
  EXPECT_FALSE(get_recipe_for_command("a"));
}

TEST_F(Bindings, BindingsMadeAtOnceAreAllKept) {
  constexpr int kEach = 8;
  auto bind_many = [](std::string prefix) {
    for (int i = 0; i < kEach; ++i) {
      const std::string name = prefix + std::to_string(i);
      EXPECT_TRUE(set_recipe_slash_command("/r/" + name + ".yaml", name));
    }
  };
  std::thread first(bind_many, "a");
  std::thread second(bind_many, "b");
  first.join();
  second.join();
  EXPECT_EQ(list_commands().size(), 2u * kEach);
}

TEST_F(Bindings, AFailedSaveSaysSo) {
  // Where the settings file should be, a folder stands.
  const std::filesystem::path file = config::Config::global().path();
  std::filesystem::create_directories(file / "in-the-way");
  auto saved = set_recipe_slash_command("/r/b.yaml", "b");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("Failed to save slash commands: ")) << saved.error().message();
  EXPECT_TRUE(std::filesystem::exists(file / "in-the-way"));
}

// Recipes in a folder of their own, each bound to its command.
class RecipeCommands : public fakes::SettingsRootTest {
 protected:
  void bind(const std::string& command, const std::string& file, const std::string& text) {
    const auto path = recipes_.path() / file;
    std::ofstream(path) << text;
    ASSERT_TRUE(set_recipe_slash_command(path, command));
  }
  std::filesystem::path path_of(const std::string& file) const { return recipes_.path() / file; }

  static constexpr const char* kStandup = R"(title: Stand-up
description: A stand-up about {{ topic }}
instructions: Be brief.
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
  static constexpr const char* kPair = R"(title: Pair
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
  static constexpr const char* kGreet = R"(title: Greet
description: Greets someone
instructions: Greet {{ name }}.
parameters:
  - key: name
    input_type: string
    requirement: user_prompt
    description: who
)";

  fakes::TempDir recipes_{"slash-recipes"};
};

TEST_F(RecipeCommands, TheArgumentsFillTheRecipeAndItsInstructionsAndPromptAreSent) {
  bind("/StandUp", "standup.yaml", kStandup);
  auto resolved = resolve_command("STANDUP", "garden design --tone formal");
  ASSERT_TRUE(resolved) << resolved.error();
  ASSERT_TRUE(*resolved);
  EXPECT_EQ((*resolved)->prompt, "Be brief.\n\nPlan garden design in a formal tone.");
  EXPECT_EQ((*resolved)->recipe.prompt, "Plan garden design in a formal tone.");
  EXPECT_EQ((*resolved)->recipe.title, "Stand-up");

  // A default fills what is not given.
  resolved = resolve_command("standup", "garden");
  ASSERT_TRUE(resolved && *resolved) << (resolved ? "" : resolved.error());
  EXPECT_EQ((*resolved)->prompt, "Be brief.\n\nPlan garden in a plain tone.");
}

TEST_F(RecipeCommands, OneParameterTakesTheWholeTextAsTyped) {
  bind("greet", "greet.yaml", kGreet);
  for (const std::string typed : {"Ann  Lee", "\"Ann Lee\"", "--name x"}) {
    auto resolved = resolve_command("greet", typed);
    ASSERT_TRUE(resolved && *resolved) << typed << ": " << (resolved ? "" : resolved.error());
    // Only instructions: they are the whole prompt.
    EXPECT_EQ((*resolved)->prompt, "Greet " + typed + ".");
  }
}

TEST_F(RecipeCommands, ErrorTextsNameTheCommandAsTyped) {
  bind("standup", "standup.yaml", kStandup);
  bind("pair", "pair.yaml", kPair);
  bind("greet", "greet.yaml", kGreet);
  const std::vector<std::array<std::string, 3>> cases = {
      {"Pair", "x y z", "Recipe /Pair: Unexpected positional argument: z"},
      {"pair", "x", "Recipe /pair is not valid: requires parameter(s): b."},
      {"pair", "", "Recipe /pair is not valid: requires parameter(s): a, b."},
      {"pair", "--a x", "Recipe /pair: Parameter 'a' is required; pass it positionally, not as --a"},
      {"standup", "garden --colour red", "Recipe /standup: Unknown parameter: --colour"},
      {"standup", "garden --tone", "Recipe /standup: Missing value for --tone"},
      {"StandUp", "\"garden design", "Recipe /StandUp: Unmatched quote in command"},
      // Nobody is asked for a user_prompt value here.
      {"greet", "", "Recipe /greet is not valid: requires parameter(s): name."},
  };
  for (const auto& [name, args, message] : cases) {
    auto resolved = resolve_command(name, args);
    ASSERT_FALSE(resolved) << name << " " << args;
    EXPECT_EQ(resolved.error(), message) << name << " " << args;
  }
}

TEST_F(RecipeCommands, AnUnusableRecipeIsNotValid) {
  bind("broken", "broken.yaml", "title: [unclosed\n");
  bind("noprompt", "noprompt.yaml", "title: T\ndescription: D\n");
  EXPECT_EQ(resolve_command("broken", ""),
            std::unexpected(std::string("Recipe /broken is not valid: end of sequence flow not found")));
  std::filesystem::create_directory(path_of("folder.yaml"));
  ASSERT_TRUE(set_recipe_slash_command(path_of("folder.yaml"), "folder"));
  bind("sub", "sub.yaml", "title: T\ndescription: D\nprompt: P\nsub_recipes:\n  - name: s\n    path: missing.yaml\n");
  EXPECT_EQ(resolve_command("folder", ""), std::unexpected("Recipe /folder is not valid: Failed to read \"" +
                                                           path_of("folder.yaml").native() + "\": Is a directory"));
  // A recipe file past what a recipe may hold is refused, not read whole.
  bind("huge", "huge.yaml", "");
  std::filesystem::resize_file(path_of("huge.yaml"), 1048577);
  EXPECT_EQ(resolve_command("huge", ""), std::unexpected("Recipe /huge is not valid: Failed to read \"" +
                                                         path_of("huge.yaml").native() + "\": more than 1048576 bytes"));
  EXPECT_EQ(resolve_command("sub", ""),
            std::unexpected("Recipe /sub is not valid: Invalid recipe: Sub-recipe file does not exist: " +
                            path_of("missing.yaml").native()));
  EXPECT_EQ(resolve_command("NoPrompt", "x"),
            std::unexpected(std::string(
                "Recipe /NoPrompt is not valid: Recipe must specify at least one of `instructions` or `prompt`.")));
}

TEST_F(RecipeCommands, ABareFileNameIsFoundInTheCurrentDirectory) {
  bind("standup", "standup.yaml", kStandup);
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(recipes_.path());
  ASSERT_TRUE(set_recipe_slash_command("standup.yaml", "here"));
  auto resolved = resolve_command("here", "garden");
  std::filesystem::current_path(before);
  ASSERT_TRUE(resolved && *resolved) << (resolved ? "" : resolved.error());
  EXPECT_EQ((*resolved)->prompt, "Be brief.\n\nPlan garden in a plain tone.");
}

TEST_F(RecipeCommands, UnboundCommandsAndDeletedFilesAreNoRecipeCommand) {
  bind("standup", "standup.yaml", kStandup);
  EXPECT_EQ(resolve_command("other", "x"), std::nullopt);
  std::filesystem::remove(path_of("standup.yaml"));
  EXPECT_EQ(resolve_command("standup", "x"), std::nullopt);
  // The stale binding stays in the setting.
  EXPECT_EQ(get_recipe_for_command("standup"), path_of("standup.yaml").native());
}

}  // namespace
}  // namespace nuvex::slash_commands::recipe_slash_command
