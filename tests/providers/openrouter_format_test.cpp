#include "providers/openrouter_format.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/json.hpp"
#include "provider_types/formats/openai_request.hpp"

namespace nuvex::providers::openrouter_format {
namespace {

using base::Json;
using conversation::Message;
using provider_types::ModelConfig;
using provider_types::ThinkingEffort;

Json parse(std::string_view text) { return base::parse_json(text).value(); }

// ---- the "reasoning" object ----

struct ReasoningCase {
  const char* name;
  std::optional<ThinkingEffort> effort;
  bool reasoning_model;
  const char* body;
  const char* expected;
  bool enabled_false = false;
};

TEST(ApplyReasoningConfig, WritesTheReasoningObjectByEffortModelAndBuilderField) {
  const std::vector<ReasoningCase> cases = {
      {"no effort keeps the builder's field", std::nullopt, true, R"({"model":"m","reasoning_effort":"high"})",
       R"({"model":"m","reasoning_effort":"high"})"},
      {"high on another model adds nothing", ThinkingEffort::High, false, R"({"model":"m"})", R"({"model":"m"})"},
      {"max on a reasoning model", ThinkingEffort::Max, true, R"({"model":"m"})",
       R"({"model":"m","reasoning":{"effort":"xhigh"}})"},
      {"low on a reasoning model", ThinkingEffort::Low, true, R"({})", R"({"reasoning":{"effort":"low"}})"},
      {"medium on a reasoning model", ThinkingEffort::Medium, true, R"({})", R"({"reasoning":{"effort":"medium"}})"},
      {"off on a reasoning model", ThinkingEffort::Off, true, R"({"model":"m"})",
       R"({"model":"m","reasoning":{"enabled":false}})", true},
      {"off on another model", ThinkingEffort::Off, false, R"({"model":"m"})", R"({"model":"m"})"},
      {"an existing reasoning object wins", ThinkingEffort::High, true,
       R"({"reasoning":{"max_tokens":2000},"reasoning_effort":"high"})", R"({"reasoning":{"max_tokens":2000}})"},
      {"the builder's text moves for any model", ThinkingEffort::High, false, R"({"reasoning_effort":"medium"})",
       R"({"reasoning":{"effort":"medium"}})"},
      {"the builder's text moves with off on a reasoning model", ThinkingEffort::Off, true,
       R"({"reasoning_effort":"low"})", R"({"reasoning":{"effort":"low"}})"},
      {"the builder's text is dropped with off on another model", ThinkingEffort::Off, false,
       R"({"reasoning_effort":"low"})", R"({})"},
      {"a builder field that is no text counts as absent", ThinkingEffort::High, false, R"({"reasoning_effort":3})",
       R"({})"},
      {"a body that is no object", ThinkingEffort::Off, true, R"([1])", R"([1])"},
  };
  for (const auto& c : cases) {
    ModelConfig config("some-model");
    config.reasoning = c.reasoning_model;
    if (c.effort) config = std::move(config).with_thinking_effort(*c.effort);
    Json body = parse(c.body);
    EXPECT_EQ(apply_reasoning_config(body, config), c.enabled_false) << c.name;
    EXPECT_EQ(base::to_compact(body), base::to_compact(parse(c.expected))) << c.name;
  }
}

TEST(ApplyReasoningConfig, AnUnreadableEffortCountsAsNone) {
  ModelConfig config("some-model");
  config.reasoning = true;
  Json params = parse(R"({"thinking_effort":7})");
  config.request_params = std::move(params.get_ref<provider_types::JsonMap&>());
  Json body = parse(R"({"reasoning_effort":"high"})");
  EXPECT_FALSE(apply_reasoning_config(body, config));
  EXPECT_EQ(base::to_compact(body), R"({"reasoning_effort":"high"})");
}

// ---- reasoning details ----

Json details(std::string_view tag) { return Json::array({Json{{"type", "reasoning.text"}, {"text", tag}}}); }

conversation::ToolCall call(std::string name) {
  return mcp::CallToolRequestParams{{}, std::move(name), Json::object(), {}, {}};
}

Message tool_call_with_details(std::string_view tag) {
  return Message::assistant().with_tool_request_with_metadata(std::string("call_") + std::string(tag), call("shell"),
                                                              Json{{"reasoning_details", details(tag)}}, std::nullopt);
}

std::vector<Json> assistant_details(const Json& body) {
  std::vector<Json> out;
  for (const auto& m : body["messages"])
    if (m["role"] == "assistant") out.push_back(m.contains("reasoning_details") ? m["reasoning_details"] : Json());
  return out;
}

// Pairing by position only holds if the request builder writes one assistant
// message per selected one, so the conversations go through it.
Json built_body(const std::vector<Message>& messages) {
  return formats::create_request(ModelConfig("google/gemini-2.5-pro"), "system", messages, {},
                                 provider_types::ImageWireFormat::OpenAi, true)
      .value();
}

TEST(AddReasoningDetails, OnlyTheAssistantMessageThatCarriedDetailsGetsThem) {
  const std::vector<Message> messages = {
      Message::user().with_text("hi"),
      Message::assistant().with_text("first"),
      Message::user().with_text("again"),
      tool_call_with_details("second"),
      Message::user().with_tool_response("call_second", mcp::CallToolResult{}),
      Message::assistant().with_text("third"),
  };
  Json body = built_body(messages);
  add_reasoning_details_to_request(body, messages);
  EXPECT_EQ(assistant_details(body), (std::vector<Json>{Json(), details("second"), Json()}));
}

TEST(AddReasoningDetails, MessagesTheBuilderLeavesOutTakeNoPosition) {
  Message hidden = tool_call_with_details("hidden");
  hidden.metadata.agent_visible = false;
  const std::vector<Message> messages = {
      Message::user().with_text("hi"),
      Message::assistant().with_text(""),
      hidden,
      Message::assistant().with_tool_request("bad", std::unexpected(mcp::ErrorData{-32602, "no such tool", {}})),
      Message::user().with_text("again"),
      tool_call_with_details("kept"),
  };
  Json body = built_body(messages);
  add_reasoning_details_to_request(body, messages);
  const auto found = assistant_details(body);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front(), details("kept"));
}

TEST(AddReasoningDetails, TakesTheFirstListEvenFromAFailedCallAndReplacesWhatIsThere) {
  const Message message =
      Message::assistant()
          .with_text("thinking aloud")
          .with_tool_request_with_metadata("a", std::unexpected(mcp::ErrorData{-1, "x", {}}),
                                           Json{{"reasoning_details", "not a list"}}, std::nullopt)
          .with_tool_request_with_metadata("b", std::unexpected(mcp::ErrorData{-1, "y", {}}),
                                           Json{{"reasoning_details", details("b")}}, std::nullopt)
          .with_tool_request_with_metadata("c", call("shell"), Json{{"reasoning_details", details("c")}}, std::nullopt);
  Json body = parse(R"({"messages":[{"role":"assistant","reasoning_details":"old"}]})");
  add_reasoning_details_to_request(body, std::vector<Message>{message});
  EXPECT_EQ(body["messages"][0]["reasoning_details"], details("b"));
}

TEST(AddReasoningDetails, LeavesBodiesWithoutAMessageListAlone) {
  const std::vector<Message> messages = {tool_call_with_details("x")};
  for (const char* text : {R"({"messages":{}})", R"({"model":"m"})", R"([{"role":"assistant"}])"}) {
    Json body = parse(text);
    add_reasoning_details_to_request(body, messages);
    EXPECT_EQ(base::to_compact(body), base::to_compact(parse(text))) << text;
  }
}

// ---- "$ref" keys ----

TEST(DecodeUnit, ReadsLiteralCharactersAndOneCharacterEscapes) {
  struct Case {
    std::string text;
    std::size_t pos;
    std::optional<DecodedUnit> expected;
  };
  const std::vector<Case> cases = {
      {"a", 0, DecodedUnit{U'a', 1}},
      {"x\\u0024", 1, DecodedUnit{U'$', 7}},
      {"\\u00e9!", 0, DecodedUnit{U'\u00E9', 6}},
      {"\xC3\xA9", 0, DecodedUnit{U'\u00E9', 2}},
      {"\xC3\xA9", 1, std::nullopt},
      {"\\u+024", 0, DecodedUnit{U'$', 6}},
      {"\\u+24x", 0, std::nullopt},
      {"\\uD800", 0, std::nullopt},
      {"\\u00G1", 0, std::nullopt},
      {"\\u12", 0, std::nullopt},
      {"\\u00e\xC3\xA9", 0, std::nullopt},
      {"\\x", 0, DecodedUnit{U'\\', 1}},
      {"ab", 2, std::nullopt},
      {"ab", 7, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_unit(c.text, c.pos), c.expected) << c.text << " at " << c.pos;
}

TEST(StartsWithEscapedBackslash, CountsTheBackslashesBefore) {
  EXPECT_FALSE(starts_with_escaped_backslash("\\u", 0));
  EXPECT_TRUE(starts_with_escaped_backslash("\\\\u", 1));
  EXPECT_FALSE(starts_with_escaped_backslash("\\\\\\u", 2));
  EXPECT_FALSE(starts_with_escaped_backslash("a\\", 0)) << "not a backslash";
  EXPECT_FALSE(starts_with_escaped_backslash("a", 4));
}

TEST(CollectSafeKeyCandidates, TakesTheStemWithItsNumber) {
  std::unordered_set<std::string> set;
  collect_safe_key_candidates("dollar_ref dollar_ref_12x dollar_ref_ dollar_refdollar_ref_3", set);
  EXPECT_EQ(set, (std::unordered_set<std::string>{"dollar_ref", "dollar_ref_12", "dollar_ref_3"}));
}

std::string note(std::string_view placeholder) {
  return "[OpenRouter/Gemini compatibility: interpret `" + std::string(placeholder) +
         "` as the JSON Schema key formed by `$` followed by `ref`.]\n";
}

Json with_tool_texts(const std::vector<std::string>& texts) {
  Json body = {{"model", "google/gemini-2.5-pro"}, {"messages", Json::array()}};
  for (const auto& t : texts) body["messages"].push_back({{"role", "tool"}, {"tool_call_id", "c"}, {"content", t}});
  return body;
}

std::string escaped_text(const std::string& text) {
  Json body = with_tool_texts({text});
  escape_dollar_ref_keys(body);
  return body["messages"][0]["content"].get<std::string>();
}

TEST(EscapeDollarRefKeys, ReplacesKeysLiteralOrEscaped) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string p = "dollar_ref";
  const std::vector<Case> cases = {
      {R"({"$ref": "#/a"})", note(p) + R"({"dollar_ref": "#/a"})"},
      {R"({"$refs": 1, "$ref_id": 2, "$ref9": 3})", R"({"$refs": 1, "$ref_id": 2, "$ref9": 3})"},
      {R"({"\u0024ref": "#/a"})", note(p) + R"({"dollar_ref": "#/a"})"},
      {R"({"\u0024r\u0065\u0066": 1})", note(p) + R"({"dollar_ref": 1})"},
      {R"({"\\u0024ref": "#/a"})", R"({"\\u0024ref": "#/a"})"},
      {R"({"\\\u0024ref": 1})", note(p) + R"({"\\dollar_ref": 1})"},
      {R"(\$ref)", note(p) + R"(\dollar_ref)"},
      {"$ref", note(p) + p},
      {"$ref.x $ref \xC3\xA9$ref\xC3\xA9", note(p) + "dollar_ref.x dollar_ref \xC3\xA9"
                                                     "dollar_ref\xC3\xA9"},
      {R"($ref$ref\u0024ref\u12)", note(p) + "dollar_refdollar_refdollar_ref\\u12"},
      {R"($re\u0066\u005f)", R"($re\u0066\u005f)"},
      {"$re", "$re"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped_text(c.text), c.expected) << c.text;
}

TEST(EscapeDollarRefKeys, PicksAPlaceholderNoToolTextHolds) {
  struct Case {
    std::vector<std::string> texts;
    std::string placeholder;
  };
  const std::vector<Case> cases = {
      {{R"({"$ref":1, "dollar_ref":2})"}, "dollar_ref_2"},
      {{R"({"$ref":1})", "dollar_ref dollar_ref_2"}, "dollar_ref_3"},
      {{R"({"$ref":1, "dollar_ref_2":2})"}, "dollar_ref"},
      {{R"({"$ref":1})", R"(dollar\u005fref)"}, "dollar_ref_2"},
  };
  for (const auto& c : cases) {
    Json body = with_tool_texts(c.texts);
    escape_dollar_ref_keys(body);
    const auto first = body["messages"][0]["content"].get<std::string>();
    EXPECT_TRUE(first.starts_with(note(c.placeholder))) << first;
    EXPECT_NE(first.find("{\"" + c.placeholder + "\":1"), std::string::npos) << first;
  }
}

TEST(EscapeDollarRefKeys, TouchesOnlyTextsOfToolMessages) {
  const Json body = parse(R"({"messages":[
    {"role":"system","content":"$ref"},
    {"role":"user","content":"{\"$ref\":1}"},
    {"role":"assistant","content":"$ref"},
    {"role":"tool","content":[{"type":"text","text":"{\"$ref\":1}"}]},
    {"role":"tool","content":"no key here"},
    {"role":"tool","content":"{\"$ref\":1}"}
  ],"tools":[{"type":"function","function":{"name":"t","parameters":{"$ref":"#/x"}}}]})");
  Json escaped = body;
  escape_dollar_ref_keys(escaped);
  Json expected = body;
  expected["messages"][5]["content"] = note("dollar_ref") + R"({"dollar_ref":1})";
  EXPECT_EQ(base::to_compact(escaped), base::to_compact(expected));
}

TEST(EscapeDollarRefKeys, LeavesBodiesWithoutToolTextsAsTheyAre) {
  for (const char* text : {R"({"messages":[{"role":"user","content":"$ref"}]})", R"({"messages":"$ref"})",
                           R"({"model":"m"})", R"("$ref")"}) {
    Json body = parse(text);
    escape_dollar_ref_keys(body);
    EXPECT_EQ(base::to_compact(body), base::to_compact(parse(text))) << text;
  }
}

}  // namespace
}  // namespace nuvex::providers::openrouter_format
