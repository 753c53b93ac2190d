#include "protocol_types/custom_requests/recipe.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/record_codec.hpp"
#include "protocol_types/custom_requests/golden.hpp"

namespace nuvex::protocol_types {
namespace {

using golden::refusal;
using golden::round_trip;
using golden::written;

// Every field of a recipe, each list with two entries in a telling order.
constexpr const char* kFullRecipe =
    R"({"version":"2.0.0","title":"T","description":"D","instructions":"I","prompt":"P",)"
    R"("extensions":[{"type":"stdio","name":"s","cmd":"npx","args":["-y"]},{"type":"builtin","name":"developer"}],)"
    R"("settings":{"nuvex_provider":"openai","nuvex_model":"gpt","temperature":0.8,"max_turns":5},)"
    R"("activities":["b","a"],"author":{"contact":"c","metadata":"m"},)"
    R"("parameters":[{"key":"z","input_type":"select","requirement":"user_prompt","description":"d","default":"x",)"
    R"("options":["x","y"]},{"key":"a","input_type":"date","requirement":"optional","description":"e"}],)"
    R"("response":{"json_schema":{"type":"object"}},)"
    R"("sub_recipes":[{"name":"two","path":"/2.yaml","values":{"k":"v"},"sequential_when_repeated":true,)"
    R"("description":"s"},{"name":"one","path":"/1.yaml","sequential_when_repeated":false}],)"
    R"("retry":{"max_retries":3,"checks":[{"type":"shell","command":"test -f b"},{"type":"shell","command":"true"}],)"
    R"("on_failure":"rm -f b","timeout_seconds":10,"on_failure_timeout_seconds":20}})";

TEST(RecipeRecords, RoundTripInTableOrderWithDefaultsFilledIn) {
  struct Case {
    std::string (*check)(std::string_view);
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {round_trip<RecipeDto>, R"({"title":"T","description":"D"})",
       R"({"version":"1.0.0","title":"T","description":"D"})"},
      {round_trip<RecipeDto>, kFullRecipe, kFullRecipe},
      // An empty list given stays an empty list; null reads as absent.
      {round_trip<RecipeDto>, R"({"description":"D","title":"T","extensions":[],"parameters":null})",
       R"({"version":"1.0.0","title":"T","description":"D","extensions":[]})"},
      {round_trip<RecipeExtensionDto>, R"({"type":"stdio","name":"s","cmd":"npx"})",
       R"({"type":"stdio","name":"s","cmd":"npx"})"},
      {round_trip<SubRecipeDto>, R"({"name":"n","path":"p"})",
       R"({"name":"n","path":"p","sequential_when_repeated":false})"},
      {round_trip<RecipeRetryConfigDto>, R"({"max_retries":2})", R"({"max_retries":2,"checks":[]})"},
      {round_trip<RecipeParamsResponse>, "{}", R"({"action":"submit","values":{}})"},
      {round_trip<RecipeParamsResponse>, R"({"action":"cancel","values":{"a":"1"}})",
       R"({"action":"cancel","values":{"a":"1"}})"},
      {round_trip<ScheduleRecipeRequest>, R"({"id":"r1"})", R"({"id":"r1"})"},
      {round_trip<SetRecipeSlashCommandRequest>, R"({"id":"r1","slash_command":"daily"})",
       R"({"id":"r1","slash_command":"daily"})"},
      {round_trip<ListRecipesRequest>, R"({"x":1})", "{}"},
      {round_trip<SaveRecipeRequest>, R"({"id":"r","recipe":{"title":"T","description":"D"}})",
       R"({"recipe":{"version":"1.0.0","title":"T","description":"D"},"id":"r"})"},
      {round_trip<ParseRecipeRequest>, R"(["title: T"])", R"({"content":"title: T"})"},
      {round_trip<RequestRecipeParams>,
       R"({"sessionId":"s","parameters":[{"key":"k","input_type":"string","requirement":"required","description":"d"}]})",
       R"({"sessionId":"s","parameters":[{"key":"k","input_type":"string","requirement":"required","description":"d"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.in), c.out) << c.in;

  RecipeListEntryDto entry{
      "r1", {.title = "T", .description = "D"}, "/r/t.yaml", "2026-01-01T00:00:00Z", "0 9 * * *", std::nullopt};
  EXPECT_EQ(written(entry),
            R"({"id":"r1","recipe":{"version":"1.0.0","title":"T","description":"D"},)"
            R"("file_path":"/r/t.yaml","last_modified":"2026-01-01T00:00:00Z","schedule_cron":"0 9 * * *"})");
  EXPECT_EQ(written(SaveRecipeResponse{"r1", "t.yaml", "/r/t.yaml"}),
            R"({"id":"r1","file_name":"t.yaml","file_path":"/r/t.yaml"})");
  EXPECT_EQ(written(ScanRecipeResponse{true}), R"({"has_security_warnings":true})");
  EXPECT_EQ(written(RequestRecipeParams{"s", {}, "scope"}),
            R"({"sessionId":"s","parameters":[],"parameterScopeId":"scope"})");
  EXPECT_EQ(default_recipe_version(), "1.0.0");
}

TEST(RecipeRecords, BadRecipesAreRefusedWithTheReadersText) {
  struct Case {
    std::string (*check)(std::string_view);
    const char* in;
    const char* message;
  };
  const std::vector<Case> cases = {
      {refusal<RecipeDto>, R"({"description":"D"})", "missing field `title`"},
      {refusal<RecipeExtensionDto>, R"({"type":"sse","name":"x"})",
       "unknown variant `sse`, expected one of `builtin`, `platform`, `stdio`, `streamable_http`"},
      {refusal<RecipeExtensionDto>, R"({"name":"x"})", "missing field `type`"},
      {refusal<RecipeParameterDto>, R"({"key":"k","input_type":"text","requirement":"required","description":"d"})",
       "unknown variant `text`, expected one of `string`, `number`, `boolean`, `date`, `file`, `select`"},
      {refusal<RecipeParameterDto>, R"({"key":"k","input_type":"string","requirement":"must","description":"d"})",
       "unknown variant `must`, expected one of `required`, `optional`, `user_prompt`"},
      {refusal<RecipeSuccessCheckDto>, R"({"command":"true"})", "missing field `type`"},
      {refusal<RecipeSuccessCheckDto>, R"({"type":"python","command":"true"})",
       "unknown variant `python`, expected one of `shell`"},
      {refusal<RecipeSuccessCheckDto>, R"({"type":"shell"})", "missing field `command`"},
      {refusal<RecipeRetryConfigDto>, R"({"max_retries":-1})", "invalid value: integer `-1`, expected u32"},
      {refusal<RecipeParamsResponse>, R"({"action":"later"})",
       "unknown variant `later`, expected one of `submit`, `cancel`"},
      {refusal<DeleteRecipeRequest>, "[]", "invalid length 0, expected struct DeleteRecipeRequest with 1 element"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.in), c.message) << c.in;
}

TEST(RecipeRecords, SaveRequestReadNamesTheFailingFieldsPath) {
  base::Json params =
      base::parse_json(R"({"recipe":{"title":"T","description":"D","parameters":[)"
                       R"({"key":5,"input_type":"string","requirement":"required","description":"d"}]}})")
          .value();
  auto read = base::read_with_path<SaveRecipeRequest>(params);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().path, "recipe.parameters[0].key");
  EXPECT_EQ(read.error().error.full_message(), "invalid type: integer `5`, expected a string");

  base::Json extension =
      base::parse_json(R"({"recipe":{"title":"T","description":"D","extensions":[)"
                       R"({"type":"builtin","name":"developer"},{"type":"stdio","name":"s","cmd":["npx"]}]}})")
          .value();
  auto in_extension = base::read_with_path<SaveRecipeRequest>(extension);
  ASSERT_FALSE(in_extension);
  EXPECT_EQ(in_extension.error().path, "recipe.extensions[1].cmd");

  base::Json missing = base::parse_json(R"({"recipe":{"title":"T"}})").value();
  auto without = base::read_with_path<SaveRecipeRequest>(missing);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().path, "recipe");
  EXPECT_EQ(without.error().error.full_message(), "missing field `description`");
}

TEST(RecipeRecords, LogFormsHideExtensionSecretsAndNothingElse) {
  auto request = base::read_json_text<SaveRecipeRequest>(
      R"({"recipe":{"title":"T","description":"D","extensions":[)"
      R"({"type":"stdio","name":"s","cmd":"npx","envs":{"API_KEY":"sk-1","HOST":"h"}},)"
      R"({"type":"streamable_http","name":"h","uri":"http://h","headers":{"Authorization":"Bearer t",)"
      R"("X-Session-Token":"t2","Cookie":"c=1","Accept":"application/json"}}]}})");
  ASSERT_TRUE(request) << request.error().full_message();
  EXPECT_EQ(base::to_compact(to_log_json(*request)),
            R"({"recipe":{"version":"1.0.0","title":"T","description":"D","extensions":[)"
            R"({"type":"stdio","name":"s","cmd":"npx","envs":{"API_KEY":"***","HOST":"***"}},)"
            R"({"type":"streamable_http","name":"h","uri":"http://h","headers":{"Accept":"application/json",)"
            R"("Authorization":"***","Cookie":"***","X-Session-Token":"***"}}]}})");
  // The wire form keeps every value.
  EXPECT_NE(written(*request).find("sk-1"), std::string::npos);
  EXPECT_EQ(base::to_compact(to_log_json(request->recipe)).find("sk-1"), std::string::npos);
}

}  // namespace
}  // namespace nuvex::protocol_types
