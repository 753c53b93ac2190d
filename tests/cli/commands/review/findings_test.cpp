#include "cli/commands/review/findings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvex::cli::review {
namespace {

TEST(Severity, CommandLineValuesAreTrimmedAndCaseBlind) {
  struct Case {
    const char* text;
    Severity::Value want;
  };
  for (const Case& c : {Case{"low", Severity::Low}, Case{" high ", Severity::High}, Case{"MED", Severity::Medium},
                        Case{"Medium", Severity::Medium}, Case{"critical", Severity::Critical}}) {
    auto got = Severity::from_str(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->value(), c.want) << c.text;
  }
  for (const char* bad : {"bogus", "", "crit", "info"}) EXPECT_FALSE(Severity::from_str(bad)) << bad;
  EXPECT_EQ(Severity::from_str(" BoGuS ").error().message(),
            "unknown severity 'bogus' (expected one of: low, medium, high, critical)");
}

TEST(Severity, FindingTextsRankLeniently) {
  struct Case {
    const char* text;
    Severity::Value want;
  };
  for (const Case& c : {Case{"info", Severity::Low}, Case{"NOTE", Severity::Low}, Case{"blocker", Severity::Critical},
                        Case{" Crit", Severity::Critical}, Case{"high", Severity::High},
                        Case{"whatever", Severity::Medium}, Case{"", Severity::Medium}})
    EXPECT_EQ(Severity::parse(c.text).value(), c.want) << c.text;
  EXPECT_EQ(Severity(Severity::Critical).name(), "Critical");
}

TEST(ParseFindings, FindsTheObjectInWhatModelsWrite) {
  const RawFinding one{.severity = "high", .path = "a.txt", .line_start = 3, .line_end = 4, .summary = "x } \"y\""};
  const std::string object =
      R"({"findings":[{"severity":"high","path":"a.txt","line_start":3,"line_end":4,"summary":"x } \"y\"","extra":1}]})";
  struct Case {
    const char* name;
    std::string text;
  };
  for (const Case& c : {Case{"bare", object}, Case{"fenced", "```json\n" + object + "\n```"},
                        Case{"in prose", "Here you go:\n```json\n" + object + "\n```\nHope it helps {"},
                        Case{"prose without fence", "Result: " + object + " done."}}) {
    auto got = parse_findings(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().full_message();
    EXPECT_EQ(*got, std::vector<RawFinding>{one}) << c.name;
  }
}

TEST(ParseFindings, AListHoldingTheFindingsListIsAResponse) {
  auto got = parse_findings("[[]]");
  ASSERT_TRUE(got) << got.error().full_message();
  EXPECT_TRUE(got->empty());
}

// The prompts ask for the findings object, one object a line, or `[]`: each
// form gives every finding the model wrote.
TEST(ParseFindings, EveryFormThePromptsAskForGivesEveryFinding) {
  const std::string danger =
      R"({"severity": "critical", "path": "danger.py", "line_start": 3, "line_end": 3, "summary": "os.system with input(): command injection", "check": "main"})";
  const std::string nit = R"({"severity":"low","summary":"nit [a] {b}"})";
  const RawFinding d{.severity = "critical",
                     .path = "danger.py",
                     .line_start = 3,
                     .line_end = 3,
                     .summary = "os.system with input(): command injection"};
  const RawFinding n{.severity = "low", .summary = "nit [a] {b}"};
  struct Case {
    const char* name;
    std::string text;
    std::vector<RawFinding> want;
  };
  for (const Case& c : std::vector<Case>{
           {"one finding object", danger, {d}},
           {"one object a line", danger + "\n" + nit + "\n", {d, n}},
           {"lines in a fence", "```json\n" + danger + "\n" + nit + "\n```", {d, n}},
           {"lines among prose",
            "I found two issues:\n" + danger + "\nand a small one\n" + nit + "\nThat is all.",
            {d, n}},
           {"empty list", "[]", {}},
           {"empty list alone in a fence after prose", "No issues in this file.\n```json\n[]\n```\n", {}},
           {"empty findings object alone in a fence", "Reviewed.\n```\n{\"findings\": []}\n```\nDone.", {}},
           {"a finding beside an empty list in prose", "Pass an argument list such as [] instead.\n" + nit, {n}},
           {"list of findings", "[" + danger + ", " + nit + "]", {d, n}},
           {"findings object", R"({"findings": [)" + danger + "]}", {d}},
           {"findings object then a line", R"({"findings": [)" + danger + "]}\n" + nit, {d, n}},
           {"prose quoting other JSON", "Config {\"debug\": true} and [1] aside:\n" + nit, {n}},
       }) {
    auto got = parse_findings(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().full_message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// An empty list among prose may be an example in a finding the model wrote
// in words: it never makes the pass clean.
TEST(ParseFindings, AnEmptyListAmongProseIsNoCleanPass) {
  for (const std::string text : {
           "Critical: b.py line 1 passes input() straight to os.system, a command injection. Use subprocess.run "
           "with an argument list such as [] built from validated parts.",
           "No issues in this file.\n[]",
           "Nothing found: {\"findings\": []} as asked.",
           "```\nHigh: b.py runs input() through os.system; pass [] of arguments\n```",
           "A list [] and a fence\n```python\nsubprocess.run([])\n```",
       }) {
    auto got = parse_findings(text);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().message().starts_with("parse check JSON: ")) << got.error().message();
  }
  EXPECT_EQ(parse_findings("No issues in this file.\n[]").error().message(),
            "parse check JSON: an answer of no findings must be the empty list alone, not prose around it: "
            "No issues in this file.\n[]");
}

// A line that spells a finding but does not read fails the whole answer
// rather than leave the finding out.
TEST(ParseFindings, AFindingThatDoesNotReadFailsTheAnswer) {
  const std::string good = R"({"severity":"low","summary":"fine"})";
  for (const std::string& text :
       {good + "\n" + R"({"severity":"high" "summary":"missing comma"})", good + "\n" + R"({"severity":"high",)",
        good + "\n" + R"({"severity":"high","line_start":"3"})"}) {
    auto got = parse_findings(text);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().message().starts_with("parse check JSON: ")) << got.error().message();
  }
}

TEST(ParseFindings, MissingAndNullKeysAreAbsent) {
  auto got = parse_findings(R"({"findings":[{"severity":null},{}]})");
  ASSERT_TRUE(got) << got.error().full_message();
  EXPECT_EQ(*got, (std::vector<RawFinding>{{}, {}}));
}

TEST(ParseFindings, RefusesWhatIsNotAFindingsResponse) {
  struct Case {
    const char* text;
    const char* cause;
  };
  for (const Case& c : {Case{"no json here", "syntax error"}, Case{"[1, 2]", "invalid type: integer"},
                        Case{"{\"a\":1}\n{\"b\":2}", "missing field `findings`"},
                        Case{R"({"findings":[{"line_start":"10"}]})", "invalid type: string \"10\""},
                        Case{R"({"findings":[{"line_start":1.5}]})", "invalid type"},
                        Case{R"({"findings":{}})", "invalid type: map"}}) {
    auto got = parse_findings(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().message().starts_with("parse check JSON: ")) << got.error().message();
    EXPECT_NE(got.error().full_message().find(c.cause), std::string::npos) << got.error().full_message();
  }
}

TEST(ParseFindings, QuotesAtMost500BytesOfTheText) {
  const std::string long_text = "{\"findings\": \"" + std::string(600, 'x') + "é\"}";
  auto got = parse_findings(long_text);
  ASSERT_FALSE(got);
  const std::string& message = got.error().message();
  EXPECT_EQ(message, "parse check JSON: " + long_text.substr(0, 500) + "\u2026");
}

TEST(Truncate, CutsAtACharacterBoundary) {
  EXPECT_EQ(truncate("abc", 3), "abc");
  EXPECT_EQ(truncate("abcd", 3), "abc\u2026");
  // "é" is two bytes; a limit inside it drops it whole.
  EXPECT_EQ(truncate("aé", 2), "a\u2026");
  EXPECT_EQ(truncate("aéb", 3), "aé\u2026");
}

TEST(Findings, AttributionFillsWhatIsMissing) {
  const Finding check = attribute_check_finding({}, "lint", std::string("high"));
  EXPECT_EQ(check, (Finding{"high", "", 0, 0, "", "lint"}));
  EXPECT_EQ(attribute_check_finding({}, "lint", std::nullopt).severity, "medium");
  const Finding main = attribute_main_finding({.severity = "BLOCKER", .summary = "s"}, "src/a.txt");
  EXPECT_EQ(main, (Finding{"BLOCKER", "src/a.txt", 0, 0, "s", "main"}));
  EXPECT_EQ(finding_line(main),
            R"({"severity":"BLOCKER","path":"src/a.txt","line_start":0,"line_end":0,"summary":"s","check":"main"})");
}

}  // namespace
}  // namespace nuvex::cli::review
