// Reading the model's structured summary out of its answer.

#include "context_management/structured.hpp"

#include <gtest/gtest.h>

namespace nuvex::context_management::structured {
namespace {

using base::Json;

std::vector<std::string> goal_of(std::string_view output) {
  auto summary = StructuredSummary::parse(output);
  return summary ? summary->goal : std::vector<std::string>{"<none>"};
}

TEST(LeadingObject, BracesInsideStringsDoNotCount) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  \n{\"a\": 1} tail {\"b\": 2}", "{\"a\": 1}"},
      {R"({"a": "}{", "b": {"c": "\"}"}} x)", R"({"a": "}{", "b": {"c": "\"}"}})"},
      {R"({"a": "\\"} x)", R"({"a": "\\"})"},
      {"x {\"a\": 1}", std::nullopt},
      {"{\"a\": {\"b\": 1}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, object] : cases) {
    auto found = leading_object(text);
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, object) << text;
  }
}

TEST(StructuredSummaryParse, FindsTheSummaryWhereverTheModelPutIt) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      // Fenced after the analysis, which itself holds a JSON-looking object.
      {"<analysis>\n```json\n{\"goal\": [\"wrong\"]}\n```\n</analysis>\n```json\n{\"goal\": [\"right\"]}\n```",
       {"right"}},
      // The last fence after the marker wins.
      {"<analysis>x</analysis>\n```json\n{\"goal\": [\"first\"]}\n```\n```json\n{\"goal\": [\"second\"]}\n```",
       {"second"}},
      // A bare object after the marker.
      {"<analysis>x</analysis>\n{\"goal\": [\"bare\"]}", {"bare"}},
      // Only an object: the whole output's leading object.
      {"  {\"goal\": [\"only\"]}  ", {"only"}},
      // Nested analysis tags: the summary quotes the marker inside a string, so
      // the object starting after the first marker holds the later one.
      {"<analysis>a</analysis>\n```json\n{\"goal\": [\"keep </analysis> quoted\"]}\n```", {"keep </analysis> quoted"}},
      // Raw line breaks inside strings.
      {"```json\n{\"goal\": [\"two\nlines\"]}\n```", {"two\nlines"}},
      // An empty candidate after the marker gives way to the next one.
      {"{\"goal\": [\"outer\"]} <analysis>x</analysis>\n```json\n{\"goal\": []}\n```", {"outer"}},
  };
  for (const auto& [output, goal] : cases) EXPECT_EQ(goal_of(output), goal) << output;
}

TEST(StructuredSummaryParse, AnswerCutOffAtTheOutputLimitIsClosed) {
  auto summary = StructuredSummary::parse(
      "<analysis>a</analysis>\n```json\n{\"goal\": [\"cut\"], \"files\": [{\"path\": \"a{b\"}], \"next_step\": \"do");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->goal, (std::vector<std::string>{"cut"}));
  EXPECT_EQ(summary->files, (std::vector<FileActivity>{{"a{b", "", std::nullopt}}));
  EXPECT_EQ(summary->next_step, "do");
  // A bare object cut off, too.
  EXPECT_EQ(goal_of("{\"goal\": [\"a\", \"b"), (std::vector<std::string>{"a", "b"}));
}

TEST(StructuredSummaryParse, NothingUsable) {
  for (const char* output :
       {"", "Just a plain summary.", "[\"goal\"]", "```json\n\"text\"\n```", "{\"mood\": \"fine\", \"score\": 3}",
        "{\"goal\": [\"  \"], \"next_step\": \" \"}", "{\"goal\": "})
    EXPECT_FALSE(StructuredSummary::parse(output)) << output;
}

TEST(StructuredSummaryRead, LenientFieldsAndExtrasInOrder) {
  auto summary = StructuredSummary::parse(R"({
    "zeta": 1,
    "goal": "one goal",
    "constraints": null,
    "decisions": [1, true, null, ["a", "b"], {"why": "fast", "n": 2}],
    "alpha": {"k": [1]},
    "files": [
      "bare/path.cpp",
      "   ",
      42,
      {"path": "a.cpp", "summary": ["x", "y"], "key_code": null, "other": 1},
      {"summary": "no path"},
      {"path": " ", "summary": "", "key_code": "  "}
    ],
    "current_work": {"file": "a.cpp"},
    "next_step": 7,
    "Goal": "case matters"
  })");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->goal, (std::vector<std::string>{"one goal"}));
  EXPECT_TRUE(summary->constraints.empty());
  // The null entry becomes empty text and normalisation drops it.
  EXPECT_EQ(summary->decisions, (std::vector<std::string>{"1", "true", "a; b", "why: fast; n: 2"}));
  EXPECT_EQ(summary->files, (std::vector<FileActivity>{{"bare/path.cpp", "", std::nullopt},
                                                       {"42", "", std::nullopt},
                                                       {"a.cpp", "x; y", std::nullopt},
                                                       {"", "no path", std::nullopt}}));
  EXPECT_EQ(summary->current_work, "file: a.cpp");
  EXPECT_EQ(summary->next_step, "7");
  std::vector<std::string> extra_keys;
  for (const auto& [key, value] : summary->extra_fields) extra_keys.push_back(key);
  EXPECT_EQ(extra_keys, (std::vector<std::string>{"zeta", "alpha", "Goal"}));
  EXPECT_EQ(summary->extra_fields.at("alpha"), (Json{{"k", {1}}}));

  // Extras follow the fields as template variables.
  std::vector<std::string> context_keys;
  for (const auto& [key, value] : summary->to_context()) context_keys.push_back(key);
  EXPECT_EQ(context_keys.front(), "goal");
  EXPECT_EQ(std::vector<std::string>(context_keys.end() - 5, context_keys.end()),
            (std::vector<std::string>{"current_work", "next_step", "zeta", "alpha", "Goal"}));

  // A single file object stands for a list of one.
  auto single = StructuredSummary::from_json(Json{{"files", {{"path", "p"}, {"summary", "s"}}}});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->files, (std::vector<FileActivity>{{"p", "s", std::nullopt}}));
  EXPECT_FALSE(StructuredSummary::from_json(Json::array()));
}

TEST(StructuredSummaryNormalize, DropsBlanksButTrimsNothing) {
  StructuredSummary summary;
  summary.goal = {" keep me ", "", " \t\n"};
  summary.pending_tasks = {"\u3000", "x"};  // an ideographic space is white space too
  summary.files = {{" ", "\n", std::nullopt}, {" ", " ", "  \n"}, {"", "", "code"}, {"p", "", " "}};
  summary.current_work = "  ";
  summary.next_step = " go ";
  summary.normalize();
  EXPECT_EQ(summary.goal, (std::vector<std::string>{" keep me "}));
  EXPECT_EQ(summary.pending_tasks, (std::vector<std::string>{"x"}));
  EXPECT_EQ(summary.files, (std::vector<FileActivity>{{"", "", "code"}, {"p", "", std::nullopt}}));
  EXPECT_FALSE(summary.current_work);
  EXPECT_EQ(summary.next_step, " go ");
}

}  // namespace
}  // namespace nuvex::context_management::structured
