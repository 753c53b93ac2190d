// What a submitted field becomes: its answer, or the refusal shown under it.

#include "term/text_input.hpp"

#include <gtest/gtest.h>

namespace nuvex::term {
namespace {

TEST(FieldVerdict, DefaultRequiredAndValidatorDecideInThatOrder) {
  auto at_least_three = [](std::string_view text) -> std::optional<std::string> {
    if (text.size() >= 3) return std::nullopt;
    return "Please enter at least three";
  };
  struct Case {
    const char* name;
    TextInputOptions options;
    std::string typed;
    std::optional<std::string> answer;
    std::string refusal;
  };
  const Case cases[] = {
      {"typed text is the answer", {}, "abc", "abc", ""},
      {"empty and required", {}, "", std::nullopt, "Input required"},
      {"empty and optional", {.required = false}, "", "", ""},
      {"empty takes the default", {.default_value = "1000"}, "", "1000", ""},
      {"typing replaces the default", {.default_value = "1000"}, "5", "5", ""},
      {"a placeholder is never an answer", {.placeholder = "300"}, "", std::nullopt, "Input required"},
      {"placeholder shown, default taken", {.placeholder = "e.g., gpt", .default_value = "claude"}, "", "claude", ""},
      {"an empty default stays empty", {.default_value = ""}, "", std::nullopt, "Input required"},
      {"the validator refuses", {.validate = at_least_three}, "ab", std::nullopt, "Please enter at least three"},
      {"and checks the default too",
       {.default_value = "x", .validate = at_least_three},
       "",
       std::nullopt,
       "Please enter at least three"},
      {"required comes before the validator", {.validate = at_least_three}, "", std::nullopt, "Input required"},
      {"an optional empty answer is still checked",
       {.required = false, .validate = at_least_three},
       "",
       std::nullopt,
       "Please enter at least three"},
      {"white space is text", {}, "   ", "   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FieldVerdict verdict = judge_field(c.typed, c.options);
    EXPECT_EQ(verdict.answer, c.answer);
    EXPECT_EQ(verdict.refusal, c.refusal);
  }
}

}  // namespace
}  // namespace nuvex::term
