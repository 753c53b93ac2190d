#include "cli/session/elicitation.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fakes/temp_dir.hpp"
#include "forms_driver_run.hpp"

namespace nuvex::cli {
namespace {

using base::Json;
using forms_testing::fixture_path;
using forms_testing::FormsDriver;

constexpr std::string_view kDown = "\x1b[B";

TEST(ParseValue, TypedAnswersBecomeValuesOrNothing) {
  const Json text = {{"type", "string"}};
  const Json integer = {{"type", "integer"}};
  const Json number = {{"type", "number"}};
  const Json colours = {{"type", "string"}, {"enum", {"red", 7, "green", "blue"}}};
  struct Case {
    std::string_view answer;
    Json property;
    std::optional<Json> expected;
  };
  const std::vector<Case> cases = {
      {"hello", text, Json("hello")},
      {"hello", Json::object(), Json("hello")},
      {"5", {{"type", 5}}, Json("5")},
      {"+7", integer, Json(7)},
      {"-12", integer, Json(-12)},
      {"3.5", integer, std::nullopt},
      {"+", integer, std::nullopt},
      {"+-3", integer, std::nullopt},
      {"0x10", integer, std::nullopt},
      {"9223372036854775807", integer, Json(INT64_MAX)},
      {"9223372036854775808", integer, std::nullopt},
      {"1e3", number, Json(1000.0)},
      {"+.5", number, Json(0.5)},
      {"-2.25", number, Json(-2.25)},
      {"inf", number, std::nullopt},
      {"NaN", number, std::nullopt},
      {"1e999", number, std::nullopt},
      {"1.5x", number, std::nullopt},
      // Enumerations: by name, by 1-based position among the texts, else by type.
      {"green", colours, Json("green")},
      {"2", colours, Json("green")},
      {"+3", colours, Json("blue")},
      {"0", colours, Json("0")},
      {"4", colours, Json("4")},
      {"purple", colours, Json("purple")},
      {"2", {{"type", "integer"}, {"enum", {"a", "b"}}}, Json("b")},
      {"9", {{"type", "integer"}, {"enum", {"a", "b"}}}, Json(9)},
      // Empty answers take the default, whatever its type; null is no value.
      {"", text, std::nullopt},
      {"", {{"type", "string"}, {"default", "dflt"}}, Json("dflt")},
      {"", {{"type", "integer"}, {"default", Json::array({1})}}, Json::array({1})},
      {"", {{"type", "string"}, {"default", nullptr}}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_value(c.answer, c.property), c.expected) << c.answer << " " << c.property.dump();
}

TEST(ElicitationChoices, OneOfFirstThenEnumEachAllOrNothing) {
  using Choices = std::vector<SelectChoice>;
  struct Case {
    Json property;
    std::optional<Choices> expected;
  };
  const std::vector<Case> cases = {
      {{{"oneOf", {{{"const", "h1"}, {"title", "Superman"}}, {{"const", "h2"}}}}},
       Choices{{"h1", "Superman"}, {"h2", "h2"}}},
      {{{"enum", {"a", "b"}}}, Choices{{"a", "a"}, {"b", "b"}}},
      {{{"enum", {"a", 1}}}, std::nullopt},
      {{{"enum", Json::array()}}, std::nullopt},
      {{{"oneOf", {{{"const", 1}}}}, {"enum", {"x"}}}, Choices{{"x", "x"}}},
      {{{"oneOf", {{{"const", "h1"}, {"title", 5}}}}}, Choices{{"h1", "h1"}}},
      {{{"oneOf", {"h1"}}}, std::nullopt},
      {{{"type", "string"}}, std::nullopt},
      {Json("not an object"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(elicitation_choices(c.property), c.expected) << c.property.dump();
}

TEST(CollectElicitationInput, CancelledTokenAndMissingTerminalEndBeforeAnythingIsAsked) {
  int saved = ::dup(STDIN_FILENO);
  int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, STDIN_FILENO);
  base::CancellationToken cancelled;
  cancelled.cancel();
  auto first = collect_elicitation_input("m", Json::object(), cancelled);
  auto second = collect_elicitation_input("m", Json::object(), base::CancellationToken{});
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(null);

  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (ElicitationOutcome{ElicitationAction::Cancel, Json::object()}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "elicitation requires an interactive terminal");
  ASSERT_TRUE(second.error().find<std::error_code>());
  EXPECT_EQ(*second.error().find<std::error_code>(), std::errc::not_connected);
}

// The form of the reference MCP test server's elicitation request, answered
// field by field.
TEST(ElicitationForm, ReferenceServerSchemaCollectsTypedValuesAndDefaults) {
  FormsDriver driver({"elicit", "Please provide inputs for the following fields:", fixture_path("everything_form.json")});
  driver.answer("Your full, legal name", "Ada\n");
  driver.answer("Agree to the terms and conditions", "y");
  driver.answer("[It was a dark and stormy night.]", "\n");
  driver.answer("Your email address", "ada@example.com\n");
  driver.answer("Portfolio / personal website", "\n");
  driver.answer("Your date of birth", "\n");
  driver.answer("[42]", "+7\n");
  driver.answer("[3.14]", "1e3\n");
  driver.answer("Monica, Rachel, Joey", "");
  driver.answer("Choose your favorite friend", "3\n");
  driver.answer("Choose your favorite instruments", "\n");
  driver.answer("Choose your favorite hero", "\n");
  driver.answer("Choose your favorite types of fish", "\n");
  driver.answer("Choose your favorite type of pet", "pet-2\n");
  EXPECT_EQ(driver.result(),
            R"(outcome:accept {"name":"Ada","check":true,"firstLine":"It was a dark and stormy night.",)"
            R"("email":"ada@example.com","integer":7,"number":1000.0,"untitledSingleSelectEnum":"Joey",)"
            R"("untitledMultipleSelectEnum":["Guitar"],"titledSingleSelectEnum":"hero-1",)"
            R"("titledMultipleSelectEnum":["fish-1"],"legacyTitledEnum":"pet-2"})");
}

class ElicitationSchemas : public ::testing::Test {
 protected:
  std::string schema(const Json& value) {
    auto path = dir_ / ("schema" + std::to_string(count_++) + ".json");
    fakes::write_file(path, value.dump());
    return path.native();
  }
  fakes::TempDir dir_;
  int count_ = 0;
};

TEST_F(ElicitationSchemas, OneEnumeratedFieldIsAChoiceListWithAPreselectedSkip) {
  Json colour = {{"properties", {{"colour", {{"type", "string"}, {"enum", {"red", "green", "blue"}}}}}}};
  {
    FormsDriver driver({"elicit", "", schema(colour)});
    driver.answer("Skip", "\r");
    EXPECT_EQ(driver.result(), "outcome:accept {}");
  }
  {
    FormsDriver driver({"elicit", "", schema(colour)});
    driver.answer("Skip", "k\r");  // up from Skip
    EXPECT_EQ(driver.result(), R"(outcome:accept {"colour":"blue"})");
  }
  Json required = colour;
  required["required"] = {"colour"};
  {
    FormsDriver driver({"elicit", "", schema(required)});
    driver.answer("blue", std::string(kDown) + "\r");
    EXPECT_EQ(driver.result(), R"(outcome:accept {"colour":"green"})");
    EXPECT_EQ(driver.pty().output().find("Skip"), std::string::npos);
  }
  {
    FormsDriver driver({"elicit", "", schema(colour)});
    driver.answer("Skip", "\x03");
    EXPECT_EQ(driver.result(), "outcome:cancel {}");
  }
}

TEST_F(ElicitationSchemas, TitledOptionsShowTitlesAndStoreConstsStartingOnTheDefault) {
  Json hero = {{"properties",
                {{"hero",
                  {{"description", "Pick one"},
                   {"default", "h2"},
                   {"oneOf", {{{"const", "h1"}, {"title", "Superman"}}, {{"const", "h2"}, {"title", "Wonder Woman"}}}}}}}}};
  FormsDriver driver({"elicit", "", schema(hero)});
  driver.answer("hero (Pick one)", "");
  driver.answer("Wonder Woman", "\r");
  EXPECT_EQ(driver.result(), R"(outcome:accept {"hero":"h2"})");
}

TEST_F(ElicitationSchemas, WithStandardErrorRedirectedAnEnumIsTyped) {
  Json colour = {{"properties", {{"colour", {{"type", "string"}, {"enum", {"red", "green", "blue"}}}}}}};
  struct Case {
    std::string typed;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{"2", R"({"colour":"green"})"},
                                         {"blue", R"({"colour":"blue"})"},
                                         {"teal", R"({"colour":"teal"})"}}) {
    FormsDriver driver({"elicit", "", schema(colour)}, true);
    driver.answer("Options: red, green, blue", "");
    driver.answer("colour: ", c.typed + "\n");
    EXPECT_EQ(driver.result(), "outcome:accept " + c.expected) << c.typed;
  }
}

TEST_F(ElicitationSchemas, NoFieldsAsksForApproval) {
  struct Case {
    std::string message;
    Json schema;
    std::string question;
    std::string keys;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", Json::object(), "Approve this action?", "\r", "outcome:accept {}"},
      {"Delete it?", {{"properties", Json::object()}}, "Approve?", "n", "outcome:decline {}"},
      {"Go?", {{"properties", "junk"}}, "Approve?", "\x03", "outcome:cancel {}"},
  };
  for (const auto& c : cases) {
    FormsDriver driver({"elicit", c.message, schema(c.schema)});
    driver.answer(c.question, c.keys);
    EXPECT_EQ(driver.result(), c.expected) << c.question;
  }
}

TEST_F(ElicitationSchemas, MissingRequiredValueDeclinesAndOptionalOnesAreLeftOut) {
  Json form = {{"properties",
                {{"count", {{"type", "integer"}}},
                 {"note", {{"type", "string"}}},
                 {"ok", {{"type", "boolean"}, {"default", true}}}}},
               {"required", {"count"}}};
  {
    FormsDriver driver({"elicit", "", schema(form)});
    driver.answer("count*: ", "3.5\n");
    ASSERT_TRUE(driver.pty().expect("Required field 'count' is missing"));
    EXPECT_EQ(driver.result(), "outcome:decline {}");
  }
  {
    FormsDriver driver({"elicit", "", schema(form)});
    driver.answer("count*: ", "+7\n");
    driver.answer("note: ", "\n");
    driver.answer("(Y/n)", "\r");
    EXPECT_EQ(driver.result(), R"(outcome:accept {"count":7,"ok":true})");
  }
}

TEST_F(ElicitationSchemas, EndOfInputOrCtrlCInTheMiddleOfTheFormCancels) {
  Json form = {{"properties", {{"first", {{"type", "string"}}}, {"second", {{"type", "string"}}}}}};
  for (std::string_view keys : {"\x04", "half an answer\x03"}) {
    FormsDriver driver({"elicit", "", schema(form)});
    driver.answer("first: ", "one\n");
    driver.answer("second: ", keys);
    EXPECT_EQ(driver.result(), "outcome:cancel {}") << base::to_compact(Json(std::string(keys)));
  }
}

TEST_F(ElicitationSchemas, ServerTextIsCleanedBeforeItIsShown) {
  Json field = {{"type", "string"}, {"description", "d\x1b[2Jesc"}};
  Json form = {{"properties", {{"a\x1b]0;title\x07name", field}}}};
  FormsDriver driver({"elicit", "Hi\x1b]52;c;Zm9v\x07 there", schema(form)});
  driver.answer("aname", "x\n");
  EXPECT_EQ(driver.result(), "outcome:accept {\"a\\u001b]0;title\\u0007name\":\"x\"}");
  const std::string& seen = driver.pty().output();
  EXPECT_NE(seen.find("Hi there"), std::string::npos) << seen;
  EXPECT_NE(seen.find("(desc)"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("\x1b]"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("\x1b[2J"), std::string::npos) << seen;
}

}  // namespace
}  // namespace nuvex::cli
