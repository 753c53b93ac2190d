#include "provider_types/tool_arg_repair.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nuvex::provider_types::json {
namespace {

constexpr std::string_view kTruncated =
    "The model's response was truncated \u2014 it hit the output token limit while generating this tool call. Try "
    "increasing max_tokens for this provider or breaking the task into smaller steps.";
constexpr std::string_view kMalformed =
    "The model produced malformed tool arguments. Try resending your message or breaking the task into smaller "
    "steps.";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ParseToolArguments, RepairsWhatCanBeRepaired) {
  struct Case {
    std::string text;
    const char* result;  // compact JSON, or nullptr for nothing
  };
  const Case cases[] = {
      {"", "{}"},
      {"   ", nullptr},
      {R"({"a":1})", R"({"a":1})"},
      {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
      {"[1,2]", "[1,2]"},
      {R"("{\"a\":1}")", R"({"a":1})"},
      {R"("\"{\\\"a\\\":1}\"")", R"({"a":1})"},
      {R"("42")", R"("42")"},
      {"```json\n{\"a\":1}\n```", R"({"a":1})"},
      {"  ```JSON {\"a\":1}```\n", R"({"a":1})"},
      {"```\n\"{\\\"a\\\":1}\"\n```", R"({"a":1})"},
      {"```json\n{\"a\":1}", nullptr},
      {"```Json\n{\"a\":1}\n```", nullptr},
      {"<tool_call name=\"x\">\n{\"a\":1}\n</tool_call>", R"({"a":1})"},
      {"<tool_call>{\"a\":1}</tool>", nullptr},
      {"{\"a\":\"x\ny\"}", R"({"a":"x\ny"})"},
      {"{\"a\":\"x\ny\",\n\"b\":1}", nullptr},
      {"```json\n{\"a\":\"x\ty\"}\n```", R"({"a":"x\ty"})"},
      {"{\"a\":\"hel", nullptr},
      {"{\"a\":1", nullptr},
      {"{\"a\":[1,2}", nullptr},
      {"not json", nullptr},
  };
  for (const auto& c : cases) {
    const auto r = parse_tool_arguments(c.text);
    if (!c.result) {
      EXPECT_FALSE(r) << c.text << " gave " << r->dump();
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->dump(), c.result) << c.text;
    }
  }
}

// Past the strict reader's bound a tree would overflow the stack when the
// message is later copied or written, so such arguments are malformed.
TEST(ParseToolArguments, NestingPastTheStrictBoundIsMalformed) {
  const std::size_t deep = 60000;
  const std::string deep_array = std::string(deep, '[') + std::string(deep, ']');
  const std::string deep_object = repeat("{\"a\":", deep) + "1" + std::string(deep, '}');
  const std::string cases[] = {
      deep_array,
      deep_object,
      "```json\n" + deep_array + "\n```",
      "<args>" + deep_object + "</args>",
      "{\"a\":\"x\ny\",\"b\":" + deep_array + "}",  // the escaping repair is bounded too
      std::string(base::kMaxJsonDepth + 1, '[') + std::string(base::kMaxJsonDepth + 1, ']'),
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(parse_tool_arguments(text)) << text.substr(0, 40);
    const auto message = truncation_error_message(text);
    ASSERT_TRUE(message) << text.substr(0, 40);
    EXPECT_TRUE(message->starts_with(kMalformed)) << *message;
  }
  const auto error = safely_parse_json(deep_array);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message(), "JSON nested deeper than 512 levels");

  const std::string at_bound = std::string(base::kMaxJsonDepth, '[') + std::string(base::kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_tool_arguments(at_bound));
  EXPECT_FALSE(truncation_error_message(at_bound));
}

TEST(TruncationErrorMessage, ChoosesTheTextAndPreviewsTheEnd) {
  EXPECT_FALSE(truncation_error_message(""));
  EXPECT_FALSE(truncation_error_message(" {\"a\":1} "));
  EXPECT_FALSE(truncation_error_message("\"just a string\""));

  struct Case {
    std::string text;
    std::string_view chosen;
    int chars;
    std::string preview;
  };
  const std::string long_text = repeat("x", 120) + repeat("\u00e9", 80);
  const Case cases[] = {
      {"{\"a\":\"hel", kTruncated, 9, "{\"a\":\"hel"},
      {"{\"a\":\"hel  \n", kTruncated, 9, "{\"a\":\"hel"},
      {"{\"a\":[1", kTruncated, 7, "{\"a\":[1"},
      {"{\"a\":1]}", kTruncated, 8, "{\"a\":1]}"},  // a stray closer counts as cut off
      {"{a:1}", kMalformed, 5, "{a:1}"},
      {long_text, kMalformed, 200, "\u2026" + repeat("\u00e9", 80)},
      {repeat("y", 80), kMalformed, 80, repeat("y", 80)},
      {"[" + repeat("z", 80), kTruncated, 81, "\u2026" + repeat("z", 80)},
  };
  for (const auto& c : cases) {
    const auto m = truncation_error_message(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(*m, fmt::format("{}\nReceived {} characters; cut off at: {}", c.chosen, c.chars, c.preview));
  }
}

TEST(LooksTruncated, FollowsStringsEscapesAndBrackets) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {" \n", false},
      {"plain words", false},
      {"{}", false},
      {"{\"a\":[1,{\"b\":2}]} \n", false},
      {"{\"a\":\"}]\"}", false},
      {R"({"a":"\""})", false},
      {"{", true},
      {"[{]", true},
      {"]", true},
      {"{}}", true},
      {"\"abc", true},
      {"\"abc\\", true},
      {R"({"a":"\"})", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(looks_truncated(text), expected) << text;
}

TEST(RepairTruncatedJson, ClosesStringsAndBracketsInnermostFirst) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a":[1,{"b":"x)", R"({"a":[1,{"b":"x"}]})"},
      {R"({"a":"x\)", R"({"a":"x\\"})"},
      {R"({"a":1])", R"({"a":1]})"},
      {R"({"a":[1]})", R"({"a":[1]})"},
      {"{\"a\":1 ", "{\"a\":1 }"},
      {"", ""},
  };
  for (const auto& [text, repaired] : cases) EXPECT_EQ(repair_truncated_json(text), repaired) << text;
}

TEST(JsonEscapeControlChars, EscapesEveryControlCharacter) {
  EXPECT_EQ(json_escape_control_chars_in_string("a\b\t\n\f\rb"), R"(a\b\t\n\f\rb)");
  EXPECT_EQ(json_escape_control_chars_in_string(std::string("\x00\x01\x0b\x1f", 4)), R"(\u0000\u0001\u000b\u001f)");
  EXPECT_EQ(json_escape_control_chars_in_string("\x7f \u00e9 \"q\""), "\x7f \u00e9 \"q\"");
}

TEST(UnwrapDoubleEncodedObject, UnwrapsUpToThreeParses) {
  const auto level = [](const Json& v) { return Json(v.dump()); };
  const Json object = {{"a", 1}};
  EXPECT_EQ(unwrap_double_encoded_object(level(object)), object);
  EXPECT_EQ(unwrap_double_encoded_object(Json(" \n" + object.dump() + " ")), object);
  EXPECT_EQ(unwrap_double_encoded_object(level(level(level(object)))), object);
  const Json four = level(level(level(level(object))));
  EXPECT_EQ(unwrap_double_encoded_object(four), four);
  for (const Json& kept : {Json(5), Json("[1]"), Json("42"), Json("not json"), Json::array({"{}"}), level(Json("x"))})
    EXPECT_EQ(unwrap_double_encoded_object(kept), kept) << kept.dump();
}

TEST(StripJsonWrapper, FencesAndTags) {
  const std::pair<const char*, const char*> cases[] = {
      {"```json\n{}\n```", "{}"},
      {"```\n {} ```", "{}"},
      {"``` json{}```", "{}"},
      {"``````", ""},
      {"`````", nullptr},
      {"```json {}", nullptr},
      {"<a>{}</a>", "{}"},
      {"<tool_call id=\"1\"> {} </tool_call>", "{}"},
      {"< a>{}</a>", "{}"},
      {"<x-y_1>[]</x-y_1>", "[]"},
      {"<a>{}</b>", nullptr},
      {"<a.b>{}</a.b>", nullptr},
      {"<>{}</>", nullptr},
      {"</a>{}</a>", nullptr},
      {"<a {}", nullptr},
      {"{}", nullptr},
  };
  for (const auto& [text, inner] : cases) {
    const auto r = strip_json_wrapper(text);
    if (!inner) {
      EXPECT_FALSE(r) << text;
    } else {
      ASSERT_TRUE(r) << text;
      EXPECT_EQ(*r, inner) << text;
    }
  }
}

TEST(SafelyParseJson, TriesRepairsInOrder) {
  EXPECT_EQ(safely_parse_json(R"({"a":1)").value(), (Json{{"a", 1}}));
  EXPECT_EQ(safely_parse_json("{\"a\":\"x\ny\"}").value(), (Json{{"a", "x\ny"}}));
  EXPECT_EQ(safely_parse_json("{\"a\":\"x\ny").value(), (Json{{"a", "x\ny"}}));
  const auto bad = safely_parse_json("{nope");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace nuvex::provider_types::json
