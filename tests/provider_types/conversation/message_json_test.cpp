#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/log.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::conversation {
namespace {

constexpr const char* kVisible = R"({"userVisible":true,"agentVisible":true})";

std::string message_with(std::string_view content, std::string_view metadata = kVisible) {
  return fmt::format(R"({{"id":null,"role":"user","created":0,"content":{},"metadata":{}}})", content, metadata);
}

TEST(MessageJson, WritesTheMinimalUserMessage) {
  const Message m{std::nullopt, Role::User, 0, {mcp::TextContent{"hi", {}, {}}}, {}};
  EXPECT_EQ(base::write_compact(m),
            R"({"id":null,"role":"user","created":0,"content":[{"type":"text","text":"hi"}],)"
            R"("metadata":{"userVisible":true,"agentVisible":true}})");
  EXPECT_EQ(base::write_compact(ToolChainSummary{"ran 2 tools", 2}), R"({"summary":"ran 2 tools","count":2})");
}

TEST(MessageJson, DefaultBuiltRecordsReadBack) {
  // Records built without arguments must still write what the reader accepts.
  Message m = Message::assistant();
  ToolConfirmationRequest request;
  request.id = "c1";
  m.content.push_back(request);
  m.content.push_back(ActionRequired{ToolConfirmationAction{}});
  auto back = base::read_json_text<Message>(base::write_compact(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

// Every block kind and every metadata member, in the written key order.
const std::string kFull = R"({"id":"msg_1","role":"assistant","created":1700000000,"content":[)"
    R"({"type":"text","text":"hello","_meta":{"k":1},"annotations":{"audience":["user"],"priority":0.5}},)"
    R"({"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"},)"
    R"({"type":"document","data":"JVBERi0=","mimeType":"application/pdf","name":"a.pdf"},)"
    R"({"type":"toolRequest","id":"call_1","toolCall":{"status":"success","value":{"name":"dev__shell",)"
    R"("arguments":{"cmd":"ls"}}},"metadata":{"m":1},"_meta":{"nuvex.toolChain.summary":{"summary":"s","count":2}}},)"
    R"({"type":"toolResponse","id":"call_1","toolResult":{"status":"success","value":{"content":[)"
    R"({"type":"text","text":"ok"}],"isError":false}},"metadata":{"r":2}},)"
    R"({"type":"toolConfirmationRequest","id":"c","toolName":"t","arguments":{"a":1},"prompt":"Allow?"},)"
    R"({"type":"actionRequired","data":{"actionType":"toolConfirmation","id":"c","toolName":"t","arguments":{},)"
    R"("prompt":null}},)"
    R"({"type":"actionRequired","data":{"actionType":"elicitation","id":"e","message":"Name?",)"
    R"("requested_schema":{"type":"object"}}},)"
    R"({"type":"actionRequired","data":{"actionType":"elicitationResponse","id":"e","user_data":{"name":"x"},)"
    R"("action":"decline"}},)"
    R"({"type":"actionRequired","data":{"actionType":"toolConfirmationResponse","id":"c","permission":"always_deny"}},)"
    R"({"type":"thinking","thinking":"hmm","signature":""},)"
    R"({"type":"redactedThinking","data":"opaque"},)"
    R"({"type":"systemNotification","notificationType":"inlineMessage","msg":"note","data":{"n":[1,null]}},)"
    R"({"type":"error","kind":"contextLengthExceeded","message":"too long"}],)"
    R"("metadata":{"userVisible":true,"agentVisible":false,"inference":{"provider":"p","requestedModel":"m",)"
    R"("resolvedModel":"m-1","providerSessionId":"s"},"outputTokenLimitReached":true,"steer":true,)"
    R"("turnContext":true,"usage":{"inputTokens":1,"cost":0.25,"costSource":"provider_reported"},)"
    R"("operations":{"B":{},"a":{"z":1,"b":"two"},"é":{}}}})";

TEST(MessageJson, EveryFormGivesOneTreeAndReadsBackEqual) {
  auto m = base::read_json_text<Message>(kFull);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(base::write_compact(*m), kFull);
  ASSERT_EQ(m->content.size(), 14u);

  const Json tree = to_json(*m);
  EXPECT_EQ(tree, *base::parse_json(kFull));
  EXPECT_EQ(*base::parse_json(base::write_pretty(*m)), tree);
  auto yaml_tree = base::yaml_to_json(base::write_yaml(*m));
  ASSERT_TRUE(yaml_tree) << yaml_tree.error().message();
  EXPECT_EQ(*yaml_tree, tree);

  auto from_pretty = base::read_json_text<Message>(base::write_pretty(*m));
  auto from_yaml = base::read_yaml_text<Message>(base::write_yaml(*m));
  auto from_tree = base::read_json_value<Message>(tree);
  ASSERT_TRUE(from_pretty && from_yaml && from_tree);
  EXPECT_EQ(*from_pretty, *m);
  EXPECT_EQ(*from_yaml, *m);
  EXPECT_EQ(*from_tree, *m);
}

TEST(MessageJson, MessageReadRules) {
  struct Case {
    std::string in;
    std::string out_or_error;
    bool ok;
  };
  const std::string empty = message_with("[]");
  const Case cases[] = {
      {R"({"role":"user","created":0,"content":[],"metadata":{"userVisible":true,"agentVisible":true}})", empty, true},
      {R"({"metadata":{"agentVisible":true,"userVisible":true},"content":[],"extra":[1],"created":0,"role":"user",)"
       R"("id":null})",
       empty, true},
      {message_with("[]", R"({"userVisible":false,"agentVisible":true,"outputTokenLimitReached":false,)"
                          R"("steer":false,"inference":null,"usage":null,"operations":null,"unknown":1})"),
       message_with("[]", R"({"userVisible":false,"agentVisible":true})"), true},
      {message_with("[]", R"({"userVisible":true,"agentVisible":true,"operations":{"z":{"b":1,"a":2},"y":{}}})"),
       message_with("[]", R"({"userVisible":true,"agentVisible":true,"operations":{"y":{},"z":{"b":1,"a":2}}})"),
       true},
      {message_with("[]", R"({"userVisible":true,"agentVisible":true,"steer":null})"),
       "invalid type: null, expected a boolean", false},
      {message_with("[]", R"({"userVisible":true,"agentVisible":true,"turnContext":null})"),
       "invalid type: null, expected a boolean", false},
      {message_with("[]", R"({"userVisible":true,"agentVisible":true,"outputTokenLimitReached":null})"),
       "invalid type: null, expected a boolean", false},
      {message_with("[]", R"({"userVisible":null,"agentVisible":true})"), "invalid type: null, expected a boolean",
       false},
      {message_with("[]", R"({"userVisible":true})"), "missing field `agentVisible`", false},
      {message_with("[]", R"({"userVisible":true,"agentVisible":true,"operations":{"op":1}})"),
       "invalid type: integer `1`, expected a map", false},
      {message_with("[]", R"({"userVisible":true,"agentVisible":true,"inference":{"provider":"p"}})"),
       "missing field `requestedModel`", false},
      {R"({"created":0,"content":[],"metadata":{}})", "missing field `role`", false},
      {R"({"role":"user","content":[],"metadata":{}})", "missing field `created`", false},
      {R"({"role":"user","created":0,"metadata":{}})", "missing field `content`", false},
      {R"({"role":"user","created":0,"content":[]})", "missing field `metadata`", false},
      {R"({"role":"system","created":0,"content":[],"metadata":{}})",
       "unknown variant `system`, expected one of `user`, `assistant`", false},
      {R"({"role":"user","created":1.5,"content":[],"metadata":{}})",
       "invalid type: floating point `1.5`, expected i64", false},
      {R"({"role":"user","created":0,"content":{},"metadata":{}})", "invalid type: map, expected a sequence", false},
      {R"({"role":"user","role":"user","created":0,"content":[],"metadata":{}})", "duplicate field `role`", false},
      {R"({"role":"user","created":0,"content":[{"type":"text","text":"a","text":"b"}],"metadata":{}})",
       "duplicate field `text`", false},
      {R"([])", "invalid type: sequence, expected struct Message", false},
  };
  for (const auto& c : cases) {
    auto r = base::read_json_text<Message>(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(base::write_compact(*r), c.out_or_error) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.out_or_error) << c.in;
    }
  }
}

TEST(MessageJson, ContentReadRules) {
  struct Case {
    const char* in;
    std::string out_or_error;
    bool ok;
  };
  const std::string prefix = "Failed to deserialize MessageContent: ";
  const Case cases[] = {
      {R"([{"text":"x","extra":1,"_meta":null,"type":"text"}])", R"([{"type":"text","text":"x"}])", true},
      {R"([{"type":"text","text":"a"},{"type":"conversationCompacted","msg":"x"},{"type":"reasoning","text":"why"},)"
       R"({"type":"reasoning"},{"type":"reasoning","text":7},{"type":"text","text":"b"},{"type":"conversationCompacted"}])",
       R"([{"type":"text","text":"a"},{"type":"thinking","thinking":"why","signature":""},{"type":"text","text":"b"}])",
       true},
      {R"([{"type":"toolConfirmationRequest","id":"a","toolName":"t","arguments":{}}])",
       R"([{"type":"toolConfirmationRequest","id":"a","toolName":"t","arguments":{},"prompt":null}])", true},
      {R"([{"type":"error","kind":"rateLimited","message":"m"},{"type":"error","kind":"other","message":"m"},)"
       R"({"type":"error","kind":"authentication","message":"m"}])",
       R"([{"type":"error","kind":"other","message":"m"},{"type":"error","kind":"other","message":"m"},)"
       R"({"type":"error","kind":"authentication","message":"m"}])",
       true},
      {R"([{"type":"actionRequired","data":{"id":"e","user_data":null,"actionType":"elicitationResponse"}}])",
       R"([{"type":"actionRequired","data":{"actionType":"elicitationResponse","id":"e","user_data":null,)"
       R"("action":"accept"}}])",
       true},
      {R"([{"type":"toolRequest","id":"1","toolCall":{"status":"success","value":{"name":"t"}},"_meta":null,)"
       R"("metadata":null}])",
       R"([{"type":"toolRequest","id":"1","toolCall":{"status":"success","value":{"name":"t"}}}])", true},
      {R"([{"type":"audio","data":"x","mimeType":"audio/wav"}])",
       prefix + "unknown variant `audio`, expected one of `text`, `image`, `document`, `toolRequest`, "
                "`toolResponse`, `toolConfirmationRequest`, `actionRequired`, `thinking`, `redactedThinking`, "
                "`systemNotification`, `error`",
       false},
      {R"([{"type":"thinking","thinking":"t"}])", prefix + "missing field `signature`", false},
      {R"([{"text":"x"}])", prefix + "missing field `type`", false},
      {R"([{"type":null,"text":"x"}])", prefix + "invalid type: null, expected variant identifier", false},
      {R"(["x"])", prefix + R"(invalid type: string "x", expected internally tagged enum MessageContent)", false},
      {R"([{"type":"toolConfirmationRequest","id":"a","toolName":"t","arguments":null}])",
       prefix + "invalid type: null, expected a map", false},
      {R"([{"type":"actionRequired","data":{"actionType":"approval","id":"a"}}])",
       prefix + "unknown variant `approval`, expected one of `toolConfirmation`, `elicitation`, "
                "`elicitationResponse`, `toolConfirmationResponse`",
       false},
      {R"([{"type":"actionRequired","data":{"id":"a"}}])", prefix + "missing field `actionType`", false},
      {R"([{"type":"actionRequired","data":{"actionType":"elicitation","id":"a","message":"m","requestedSchema":{}}}])",
       prefix + "missing field `requested_schema`", false},
      {R"([{"type":"actionRequired","data":{"actionType":"toolConfirmationResponse","id":"a","permission":"allow"}}])",
       prefix + "unknown variant `allow`, expected one of `always_allow`, `allow_once`, `cancel`, `deny_once`, "
                "`always_deny`",
       false},
      {R"([{"type":"actionRequired","data":{"actionType":"elicitationResponse","id":"a","user_data":1,"action":"ok"}}])",
       prefix + "unknown variant `ok`, expected one of `accept`, `decline`, `cancel`", false},
      {R"([{"type":"systemNotification","notificationType":"toast","msg":"m"}])",
       prefix + "unknown variant `toast`, expected one of `thinkingMessage`, `progressMessage`, `inlineMessage`, "
                "`creditsExhausted`",
       false},
      {R"([{"type":"toolResponse","id":"1","toolResult":{"content":[],"isError":false}}])",
       prefix + "data did not match any variant of untagged enum ResultFormat", false},
      {R"([{"type":"toolRequest","id":"1","toolCall":{"status":"error","value":{"name":"t"}}}])",
       prefix + "Expected status 'success', got 'error'", false},
      {R"([{"type":"toolRequest","id":"1"}])", prefix + "missing field `toolCall`", false},
  };
  for (const auto& c : cases) {
    auto r = base::read_json_text<Message>(message_with(c.in));
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(base::write_compact(*r), message_with(c.out_or_error)) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.out_or_error) << c.in;
    }
  }
}

TEST(MessageJson, SanitisesTextBlocksWithALogRecord) {
  struct Case {
    std::string in;
    std::string out;
    const char* removed_count;  // nullptr: no record
  };
  const Case cases[] = {
      {"a\U000E0041b", "ab", "4"},
      {"e\u0301", "\u00e9", "1"},
      {"\u0958", "\u0915\u093c", "0"},  // normalisation lengthens this one
      {"plain", "plain", nullptr},
      {"caf\u00e9", "caf\u00e9", nullptr},
  };
  for (const auto& c : cases) {
    Json content = Json::array({{{"type", "text"}, {"text", c.in}}});
    base::log::Capture logs;
    auto blocks = deserialize_sanitized_content(content);
    ASSERT_TRUE(blocks);
    EXPECT_EQ(blocks->at(0).as<mcp::TextContent>()->text, c.out);
    if (!c.removed_count) {
      EXPECT_TRUE(logs.records().empty()) << c.in;
      continue;
    }
    ASSERT_EQ(logs.records().size(), 1u) << c.in;
    const auto& rec = logs.records()[0];
    EXPECT_EQ(rec.level, base::log::Level::Info);
    EXPECT_EQ(rec.message, "Unicode Tags sanitized during Message deserialization");
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(rec.fields, (Fields{{"original", c.in}, {"sanitized", c.out}, {"removed_count", c.removed_count}}));
  }
}

TEST(MessageJson, SanitisesOnlyTextsAndToolResults) {
  const std::string tagged = "x\U000E0041";
  Json content = Json::array({
      {{"type", "toolResponse"},
       {"id", tagged},
       {"toolResult",
        {{"status", "success"}, {"value", {{"content", Json::array({{{"type", "text"}, {"text", tagged}}})}}}}}},
      {{"type", "toolRequest"},
       {"id", "1"},
       {"toolCall", {{"status", "success"}, {"value", {{"name", tagged}, {"arguments", {{"a", tagged}}}}}}}},
      {{"type", "thinking"}, {"thinking", tagged}, {"signature", tagged}},
      {{"type", "document"}, {"data", tagged}, {"mimeType", "text/plain"}, {"name", tagged}},
  });
  const std::string before = base::to_compact(content);
  base::log::Capture logs;
  auto blocks = deserialize_sanitized_content(content);
  ASSERT_TRUE(blocks);
  std::string after;
  for (const auto& b : *blocks) after += (after.empty() ? "[" : ",") + base::write_compact(b);
  after += "]";
  std::string expected = before;
  // Only the text inside the tool result loses its tag character.
  const std::string escaped_tagged = base::to_compact(Json(tagged));
  const auto at = expected.find(R"("text":)" + escaped_tagged);
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, 7 + escaped_tagged.size(), R"("text":"x")");
  EXPECT_EQ(after, expected);
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace nuvex::conversation
