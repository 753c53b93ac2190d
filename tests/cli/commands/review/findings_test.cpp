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
  for (const Case& c : {Case{"[]", "invalid length 0"}, Case{"no json here", "syntax error"},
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
