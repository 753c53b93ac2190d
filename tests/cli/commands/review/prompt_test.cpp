#include "cli/commands/review/prompt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvex::cli::review {
namespace {

checks::Check check_named(std::string name) {
  checks::Check c;
  c.name = std::move(name);
  c.instructions = "\n  Find the bugs.  \n";
  return c;
}

TEST(ReviewPrompt, WithoutChecksIsTheBaseAndTheFencedDiff) {
  EXPECT_EQ(
      build_review_prompt("Base.\n\n  ", {}, "diff --git a/x b/x\n+y\n\n\n", std::nullopt, std::nullopt, std::nullopt),
      "Base.\n\n## Diff\n\n```diff\ndiff --git a/x b/x\n+y\n```\n");
  // A diff of newlines only leaves the fence empty.
  EXPECT_EQ(build_review_prompt("B", {}, "\n\n", std::nullopt, std::nullopt, std::nullopt),
            "B\n\n## Diff\n\n```diff\n\n```\n");
}

TEST(ReviewPrompt, TableRowsEscapePipesAndResolveTheirCells) {
  auto piped = check_named("a|b");
  piped.tools = std::vector<std::string>{};
  auto full = check_named("full");
  full.scope_dir = "svc";
  full.model = "m1";
  full.turn_limit = 7;
  full.tools = std::vector<std::string>{"read", "grep"};
  full.default_severity = "high";
  full.description = "x | y";
  const std::string with_model =
      build_review_prompt("B", {piped, full}, "d", std::string("m2"), std::nullopt, std::uint64_t{12});
  EXPECT_NE(with_model.find("| a\\|b | <root> | m2 | 12 | * |  |  |\n"), std::string::npos) << with_model;
  EXPECT_NE(with_model.find("| full | svc | m1 | 7 | read, grep | high | x \\| y |\n"), std::string::npos);
  EXPECT_NE(with_model.find("### Check: a|b (scope: <root>)\nFind the bugs.\n\n"), std::string::npos);
  EXPECT_NE(with_model.find("### Check: full (scope: svc)\n"), std::string::npos);

  const std::string overridden =
      build_review_prompt("B", {piped, full}, "d", std::nullopt, std::string("m3"), std::nullopt);
  EXPECT_NE(overridden.find("| a\\|b | <root> | m3 | 25 |"), std::string::npos) << overridden;
  EXPECT_NE(overridden.find("| full | svc | m3 | 7 |"), std::string::npos);
  EXPECT_NE(
      build_review_prompt("B", {piped}, "d", std::nullopt, std::nullopt, std::nullopt).find("| <agent default> |"),
      std::string::npos);
}

TEST(ReviewPrompt, InstructionsGoFirstUnlessBlank) {
  EXPECT_EQ(prepend_instructions("Base", std::string("  be strict \n")),
            "## Reviewer instructions\n\nbe strict\n\nBase");
  EXPECT_EQ(prepend_instructions("Base", std::string(" \n\t")), "Base");
  EXPECT_EQ(prepend_instructions("Base", std::nullopt), "Base");
}

TEST(CheckPrompt, CarriesTheCheckTheBudgetAndTheContract) {
  auto check = check_named("lint");
  check.description = "Lint rule";
  check.default_severity = "low";
  const std::string prompt = build_check_prompt(check, "+x\n", std::string(" intent "), 9);
  EXPECT_TRUE(
      prompt.starts_with("You are running an automated code review check.\n\nCheck name: lint\n"
                         "Description: Lint rule\nDefault severity: low\n\nReviewer instructions:\nintent\n\n"
                         "## Turn budget\n\nYou may take at most 9 agent turns"))
      << prompt;
  EXPECT_NE(
      prompt.find("- Always emit valid JSON (`{\"findings\":[...]}` or `{\"findings\":[]}`) before the turn limit"),
      std::string::npos);
  EXPECT_NE(
      prompt.find("Return ONLY valid JSON with this exact schema:\n{\n  \"findings\": [\n    {\n      "
                  "\"severity\": \"low|medium|high|critical\",\n      \"path\": \"relative/path/to/file\",\n      "
                  "\"line_start\": 10,\n      \"line_end\": 12,\n      \"summary\": \"One-sentence actionable "
                  "issue\"\n    }\n  ]\n}\n\nIf there are no issues, return:\n{\"findings\":[]}\n\n"),
      std::string::npos)
      << prompt;
  EXPECT_TRUE(prompt.ends_with("Check instructions:\n\nFind the bugs.\n\nDiff:\n\n```diff\n+x\n```\n")) << prompt;
  EXPECT_EQ(build_check_prompt(check_named("n"), "d", std::string("  "), 1).find("Reviewer instructions"),
            std::string::npos);
}

TEST(MainPassPrompt, NamesTheFileAndFencesOnlyItsDiff) {
  const std::string prompt = build_main_pass_prompt("src/a.txt", "+a\n", "Base\n", std::nullopt, 25);
  EXPECT_TRUE(prompt.starts_with("Base\n\n## Turn budget\n\nYou may take at most 25 agent turns")) << prompt;
  EXPECT_NE(prompt.find("## File under review\n\nPath: `src/a.txt`\n\nReview ONLY the changes in this file."),
            std::string::npos);
  EXPECT_NE(prompt.find("\"summary\": \"One-paragraph actionable explanation of the issue and the fix\""),
            std::string::npos);
  EXPECT_NE(prompt.find("If there are no real issues, return:\n{\"findings\":[]}\n\n"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("## Diff\n\n```diff\n+a\n```\n")) << prompt;
}

TEST(DefaultBasePrompt, KeepsTheOutputContractAndTheDelegationProcedure) {
  const std::string_view prompt = default_base_prompt();
  EXPECT_TRUE(
      prompt.starts_with("You are reviewing a code change for **correctness bugs**, security issues,\n"
                         "performance problems, and style violations."));
  for (const char* needle :
       {"## Output", "## Correctness pass (run this for every diff)", "## Code-quality pass", "## Guidelines",
        "## Checks", "`[]`", "\"check\": \"main\"", "delegate(", "async: true", "`load`", "`extensions`",
        "Aggregate all findings (yours and theirs) into the same JSON output."})
    EXPECT_NE(prompt.find(needle), std::string_view::npos) << needle;
}

}  // namespace
}  // namespace nuvex::cli::review
