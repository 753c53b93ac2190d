#include "provider_types/formats/openai_request.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::formats {
namespace {

namespace fs = std::filesystem;
using base::Json;
using conversation::DocumentContent;
using conversation::Message;
using conversation::MessageContentBlock;
using provider_types::ImageWireFormat;
using provider_types::ModelConfig;
using provider_types::ThinkingPreservationFormat;

Json parse(std::string_view text) { return base::parse_json(text).value(); }

// Expected bodies are written readably; comparing compact texts keeps key
// order and number spelling exact.
std::string compact(std::string_view json_text) { return base::to_compact(parse(json_text)); }

std::string wire(const std::vector<Json>& messages) {
  Json list = Json::array();
  for (const auto& m : messages) list.push_back(m);
  return base::to_compact(list);
}

std::string format(const std::vector<Message>& messages, OpenAiFormatOptions options = {},
                   ImageWireFormat image_format = ImageWireFormat::OpenAi) {
  return wire(format_messages_with_options(messages, image_format, options));
}

OpenAiFormatOptions with_images() {
  return {.emit_reasoning_content = true, .send_images = true, .thinking_format = {}};
}

mcp::CallToolRequestParams call(std::string name, std::optional<std::string_view> arguments) {
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  if (arguments) params.arguments = parse(*arguments);
  return params;
}

mcp::CallToolResult result(std::vector<mcp::Content> content) {
  mcp::CallToolResult r;
  r.content = std::move(content);
  return r;
}

mcp::TextContent text_item(std::string text) { return mcp::TextContent{std::move(text), std::nullopt, std::nullopt}; }
mcp::ImageContent image_item(std::string data) { return mcp::ImageContent{std::move(data), "image/png", {}, {}}; }

Message user(std::string_view text) { return Message::user().with_text(text); }
Message assistant(std::string_view text) { return Message::assistant().with_text(text); }

Message assistant_calling(std::string id, std::string_view thinking = "") {
  Message m = Message::assistant();
  if (!thinking.empty()) m = std::move(m).with_thinking(std::string(thinking), "sig");
  return std::move(m).with_tool_request(std::move(id), call("shell", R"({"cmd":"ls"})"));
}

Message tool_result(std::string id, std::vector<mcp::Content> content) {
  return Message::user().with_tool_response(std::move(id), result(std::move(content)));
}

// ---- message list ----

TEST(OpenAiMessages, UserTextIsOneStringJoinedByLineFeeds) {
  EXPECT_EQ(format({user("hello")}), R"([{"role":"user","content":"hello"}])");
  EXPECT_EQ(format({user("a").with_text("").with_text("b")}), R"([{"role":"user","content":"a\nb"}])");
  EXPECT_EQ(format({Message::user().with_text("")}), "[]");
}

TEST(OpenAiMessages, UserImagesAsPartsOrAsANote) {
  const Message m = user("look").with_image("AAAA", "image/png");
  EXPECT_EQ(format({m}, with_images()), R"([{"role":"user","content":[{"type":"text","text":"look"},)"
                                        R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}])");
  EXPECT_EQ(format({m}, with_images(), ImageWireFormat::Anthropic),
            R"([{"role":"user","content":[{"type":"text","text":"look"},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}}]}])");
  EXPECT_EQ(format({m}), R"([{"role":"user","content":"look\n[image omitted: model does not support vision]"}])");
  // Assistant images are never sent.
  EXPECT_EQ(format({Message::assistant().with_image("AAAA", "image/png")}, with_images()),
            R"([{"role":"assistant","content":"[Image content removed - not supported in assistant messages]"}])");
}

TEST(OpenAiMessages, Documents) {
  auto doc = [](std::string mime, std::optional<std::string> name) {
    return MessageContentBlock(DocumentContent{"UEQ=", std::move(mime), std::move(name)});
  };
  // A PDF forces the array form even without images, in the file form whatever the image form.
  EXPECT_EQ(format({user("read").with_content(doc("application/pdf", std::nullopt))}, {}, ImageWireFormat::Anthropic),
            R"([{"role":"user","content":[{"type":"text","text":"read"},)"
            R"({"type":"file","file":{"filename":"document.pdf","file_data":"data:application/pdf;base64,UEQ="}}]}])");
  EXPECT_EQ(format({Message::user().with_content(doc("image/png", std::nullopt))}),
            R"([{"role":"user","content":"[document (image/png) not sent: )"
            R"(only application/pdf documents can be sent to this provider]"}])");
  EXPECT_EQ(format({Message::user().with_content(doc("application/PDF", "a.pdf"))}),
            R"([{"role":"user","content":"[document \"a.pdf\" (application/PDF) not sent: )"
            R"(only application/pdf documents can be sent to this provider]"}])");
  EXPECT_EQ(format({Message::assistant().with_content(doc("application/pdf", "a.pdf"))}),
            R"([{"role":"assistant","content":"[document \"a.pdf\" (application/pdf) not sent: )"
            R"(documents can only be sent in user messages]"}])");
}

TEST(OpenAiMessages, ToolCalls) {
  const Json metadata = parse(R"({"thought_signature":"s1","type":"custom"})");
  const Message m =
      Message::assistant()
          .with_tool_request_with_metadata("c1", call("shell.run", R"({"b":1,"a":[1, 2]})"), metadata, std::nullopt)
          .with_tool_request("c2", call("noargs", std::nullopt))
          .with_tool_request_with_metadata("c3", std::unexpected(mcp::ErrorData{-32602, "bad", {}}), metadata,
                                           std::nullopt);
  EXPECT_EQ(format({m}), compact(R"([{"role": "assistant", "tool_calls": [
      {"id": "c1", "type": "custom", "function": {"name": "shell_run", "arguments": "{\"b\":1,\"a\":[1,2]}"},
       "thought_signature": "s1"},
      {"id": "c2", "type": "function", "function": {"name": "noargs", "arguments": "{}"}},
      {"id": "c3", "type": "function", "function": {"name": "unparseable_tool_call", "arguments": "{}"}}],
    "content": null}])"));
  // Text and tool calls: the calls come before the content.
  EXPECT_EQ(format({assistant("doing it").with_tool_request("c1", call("x", "{}"))}),
            R"([{"role":"assistant","tool_calls":[{"id":"c1","type":"function",)"
            R"("function":{"name":"x","arguments":"{}"}}],"content":"doing it"}])");
}

TEST(OpenAiMessages, ToolResponsesBecomeToolMessagesWithImagesAfterThem) {
  mcp::EmbeddedResource resource{mcp::TextResourceContents{"file:///a", std::nullopt, "res", std::nullopt}, {}, {}};
  mcp::AudioContent audio{"AA", "audio/wav", {}, {}};
  const Message m = Message::user()
                        .with_tool_response("c1", result({text_item("a"), image_item("IMG"), resource}))
                        .with_tool_response("c2", result({text_item("a"), text_item("b"), audio}))
                        .with_tool_response("c3", std::unexpected(mcp::ErrorData{-32603, "boom", {}}))
                        .with_tool_response("c4", std::unexpected(mcp::ErrorData{-1, "x", parse(R"({"k":[1]})")}))
                        .with_tool_response("c5", result({}));
  const std::string tail = R"j(
      {"role": "tool", "content": "a b ", "tool_call_id": "c2"},
      {"role": "tool", "content": "The tool call returned the following error:\n-32603: boom", "tool_call_id": "c3"},
      {"role": "tool", "content": "The tool call returned the following error:\n-1: x({\"k\":[1]})", "tool_call_id": "c4"},
      {"role": "tool", "content": "", "tool_call_id": "c5"})j";
  EXPECT_EQ(format({m}, with_images()), compact(R"([
      {"role": "tool", "content": "a This tool result included an image that is uploaded in the next message. res",
       "tool_call_id": "c1"},)" + tail + R"(,
      {"role": "user", "content": [{"type": "image_url", "image_url": {"url": "data:image/png;base64,IMG"}}]}])"));
  EXPECT_EQ(format({m}), compact(R"([
      {"role": "tool",
       "content": "a This tool result included an image that was omitted as the model does not support vision. res",
       "tool_call_id": "c1"},)" + tail +
                                 "]"));
}

TEST(OpenAiMessages, UserTextWithTheToolMessagesOfTheSameMessageAfterIt) {
  const Message m = tool_result("c1", {text_item("out")}).with_text("next please");
  EXPECT_EQ(format({m}),
            R"([{"role":"user","content":"next please"},{"role":"tool","content":"out","tool_call_id":"c1"}])");
}

TEST(OpenAiMessages, SkippedKindsAndVisibilityFlags) {
  conversation::MessageMetadata hidden;
  hidden.agent_visible = false;
  hidden.user_visible = false;
  const Message m = Message::user()
                        .with_redacted_thinking("opaque")
                        .with_system_notification(conversation::SystemNotificationType::InlineMessage, "note")
                        .with_error("oops")
                        .with_content(conversation::ToolConfirmationRequest{"c1", "shell", Json::object(), {}})
                        .with_text("kept")
                        .with_metadata(hidden);
  EXPECT_EQ(format({m}), R"([{"role":"user","content":"kept"}])");
}

class OpenAiUserImagePath : public ::testing::Test {
 protected:
  const fakes::TempDir temp_{"nuvex-oreq"};
  const fs::path dir_ = temp_.path();
};

TEST_F(OpenAiUserImagePath, ImageFileNamedInTextIsAttachedWhenImagesAreSent) {
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "body";
  const std::string path = (dir_ / "shot.png").string();
  std::ofstream(path, std::ios::binary) << bytes;
  const std::string text = "see " + path;
  const std::string text_json = base::to_compact(Json(text));
  EXPECT_EQ(format({user(text)}, with_images()),
            R"([{"role":"user","content":[{"type":"text","text":)" + text_json +
                R"(},{"type":"image_url","image_url":{"url":"data:image/png;base64,)" + base::base64_encode(bytes) +
                R"("}}]}])");
  EXPECT_EQ(format({user(text)}), R"([{"role":"user","content":)" + text_json + "}]");

  // Found but too large to load: the text alone.
  const std::string big = (dir_ / "big.png").string();
  std::ofstream(big, std::ios::binary) << bytes;
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(provider_types::images::kMaxImageBytes + 1)), 0);
  const std::string big_text = "see " + big;
  EXPECT_EQ(format({user(big_text)}, with_images()),
            R"([{"role":"user","content":)" + base::to_compact(Json(big_text)) + "}]");
}

TEST(OpenAiMessages, ReasoningOnlyTurnRidesOnTheNextAssistantMessage) {
  const Message thought = Message::assistant().with_thinking("R1", "sig");
  EXPECT_EQ(format({user("q"), thought, assistant("answer")}),
            R"([{"role":"user","content":"q"},{"role":"assistant","content":"answer","reasoning_content":"R1"}])");
  // Repeated text is not doubled when the pending text is joined with the message's own.
  const Message own = assistant("answer").with_thinking("R1 and more", "");
  EXPECT_EQ(format({thought, own}), R"([{"role":"assistant","content":"answer","reasoning_content":"R1 and more"}])");
  const Message tail = assistant("answer").with_thinking("1", "");
  EXPECT_EQ(format({thought, tail}), R"([{"role":"assistant","content":"answer","reasoning_content":"R1"}])");
  const Message other = assistant("answer").with_thinking("X", "");
  EXPECT_EQ(format({thought, thought, other}),
            R"([{"role":"assistant","content":"answer","reasoning_content":"R1R1X"}])");
  // A user message in between drops it.
  EXPECT_EQ(format({thought, user("q"), assistant("answer")}),
            R"([{"role":"user","content":"q"},{"role":"assistant","content":"answer"}])");
  // Switched off, reasoning is never sent.
  const OpenAiFormatOptions off{.emit_reasoning_content = false, .send_images = false, .thinking_format = {}};
  EXPECT_EQ(format({thought, assistant("answer").with_thinking("R2", "")}, off),
            R"([{"role":"assistant","content":"answer"}])");
}

TEST(OpenAiMessages, ToolCallTurnWithoutReasoningRepeatsTheLastOne) {
  const Message first = assistant("plan").with_thinking("R", "");
  const std::string call_c1 =
      R"({"id":"c1","type":"function","function":{"name":"shell","arguments":"{\"cmd\":\"ls\"}"}})";
  EXPECT_EQ(format({first, assistant_calling("c1")}),
            R"([{"role":"assistant","content":"plan","reasoning_content":"R"},)"
            R"({"role":"assistant","tool_calls":[)" +
                call_c1 + R"(],"content":null,"reasoning_content":"R"}])");
  EXPECT_EQ(format({first, user("q"), assistant_calling("c1")}),
            R"([{"role":"assistant","content":"plan","reasoning_content":"R"},{"role":"user","content":"q"},)"
            R"({"role":"assistant","tool_calls":[)" +
                call_c1 + R"(],"content":null}])");
  // A message without reasoning and without tool calls resets what is repeated.
  EXPECT_EQ(format({first, assistant("plain"), assistant_calling("c1")}),
            R"([{"role":"assistant","content":"plan","reasoning_content":"R"},{"role":"assistant","content":"plain"},)"
            R"({"role":"assistant","tool_calls":[)" +
                call_c1 + R"(],"content":null}])");
}

TEST(OpenAiMessages, SplitToolCallTurnsWithTheSameReasoningMerge) {
  const std::vector<Message> stored = {
      assistant_calling("c1", "R"),     tool_result("c1", {text_item("one"), image_item("IMG")}),
      assistant_calling("c2", "R"),     tool_result("c2", {text_item("two")}),
      assistant_calling("c3", "other"), tool_result("c3", {text_item("three")}),
  };
  const std::string shell_call =
      R"({"type": "function", "function": {"name": "shell", "arguments": "{\"cmd\":\"ls\"}"}})";
  auto with_id = [&](std::string_view id) { return R"({"id": ")" + std::string(id) + R"(", )" + shell_call.substr(1); };
  EXPECT_EQ(format(stored, with_images()), compact(R"([
      {"role": "assistant", "tool_calls": [)" + with_id("c1") +
                                                   "," + with_id("c2") + R"(],
       "content": null, "reasoning_content": "R"},
      {"role": "tool", "content": "one This tool result included an image that is uploaded in the next message.",
       "tool_call_id": "c1"},
      {"role": "user", "content": [{"type": "image_url", "image_url": {"url": "data:image/png;base64,IMG"}}]},
      {"role": "tool", "content": "two", "tool_call_id": "c2"},
      {"role": "assistant", "tool_calls": [)" + with_id("c3") +
                                                   R"(], "content": null, "reasoning_content": "other"},
      {"role": "tool", "content": "three", "tool_call_id": "c3"}])"));

  // A second turn with text of its own stays a message of its own.
  const std::vector<Message> with_text = {
      assistant_calling("c1", "R"), tool_result("c1", {text_item("one")}),
      assistant("more").with_thinking("R", "").with_tool_request("c2", call("shell", R"({"cmd":"ls"})"))};
  EXPECT_EQ(format(with_text), compact(R"([
      {"role": "assistant", "tool_calls": [)" +
                                       with_id("c1") + R"(], "content": null, "reasoning_content": "R"},
      {"role": "tool", "content": "one", "tool_call_id": "c1"},
      {"role": "assistant", "tool_calls": [)" +
                                       with_id("c2") + R"(], "content": "more", "reasoning_content": "R"}])"));
}

TEST(OpenAiMessages, ReasoningMovedIntoTheContent) {
  const Message hi = assistant("Hi").with_thinking("R", "");
  auto fmt_with = [](ThinkingPreservationFormat f) {
    return OpenAiFormatOptions{.emit_reasoning_content = true, .send_images = false, .thinking_format = f};
  };
  EXPECT_EQ(format({hi}, fmt_with(ThinkingPreservationFormat::ContentXml)),
            R"([{"role":"assistant","content":"<think>\nR\n</think>\n\nHi"}])");
  EXPECT_EQ(format({hi}, fmt_with(ThinkingPreservationFormat::ContentPrepend)),
            R"([{"role":"assistant","content":"R\n\nHi"}])");
  EXPECT_EQ(format({hi}, fmt_with(ThinkingPreservationFormat::ReasoningContent)),
            R"([{"role":"assistant","content":"Hi","reasoning_content":"R"}])");
  EXPECT_EQ(format({assistant_calling("c1", "R")}, fmt_with(ThinkingPreservationFormat::ContentXml)),
            R"([{"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"shell",)"
            R"("arguments":"{\"cmd\":\"ls\"}"}}],"content":"<think>\nR\n</think>"}])");
  // An array content gets the reasoning as its first part.
  Message with_pdf = Message::user().with_content(DocumentContent{"UEQ=", "application/pdf", std::nullopt});
  with_pdf.content.insert(with_pdf.content.begin(), MessageContentBlock::thinking("R ", ""));
  EXPECT_EQ(format({with_pdf}, fmt_with(ThinkingPreservationFormat::ContentPrepend)),
            R"([{"role":"user","content":[{"type":"text","text":"R \n\n"},{"type":"file","file":)"
            R"({"filename":"document.pdf","file_data":"data:application/pdf;base64,UEQ="}}]}])");
}

// ---- request body ----

ModelConfig config(std::string name) {
  ModelConfig c;  // not through the name constructor, which moves an effort suffix away
  c.model_name = std::move(name);
  return c;
}

ModelConfig with_params(ModelConfig c, std::string_view params) {
  c.request_params = std::move(parse(params).get_ref<provider_types::JsonMap&>());
  return c;
}

mcp::Tool tool(std::string name, std::string_view schema) {
  mcp::Tool t;
  t.name = std::move(name);
  t.description = "d";
  t.input_schema = parse(schema);
  return t;
}

std::string body(const ModelConfig& c, const std::vector<Message>& messages = {},
                 const std::vector<mcp::Tool>& tools = {}, bool stream = false) {
  auto b = create_request(c, "sys", messages, tools, ImageWireFormat::OpenAi, stream);
  EXPECT_TRUE(b) << b.error().message();
  return b ? base::to_compact(*b) : "";
}

TEST(OpenAiRequest, ReasoningModelWithEffortSuffix) {
  ModelConfig c = config("gpt-5-high");
  c.temperature = 0.7f;
  c.max_tokens = 1000;
  const std::vector<mcp::Tool> tools = {tool("read", R"({"properties":{"path":{"type":["string","null"]}}})")};
  EXPECT_EQ(body(c, {user("hi")}, tools), compact(R"({
      "model": "gpt-5",
      "messages": [{"role": "developer", "content": "sys"}, {"role": "user", "content": "hi"}],
      "reasoning_effort": "high",
      "tools": [{"type": "function", "function": {"name": "read", "description": "d",
                 "parameters": {"properties": {"path": {"type": "string"}}, "type": "object", "required": []},
                 "strict": false}}],
      "max_completion_tokens": 1000})"));

  EXPECT_EQ(body(with_params(config("gpt-5-high"), R"({"thinking_effort":"low"})")),
            R"({"model":"gpt-5","messages":[{"role":"developer","content":"sys"}],"reasoning_effort":"low"})");
  EXPECT_EQ(body(with_params(config("gpt-5-pro"), R"({"thinking_effort":"off"})")),
            R"({"model":"gpt-5-pro","messages":[{"role":"developer","content":"sys"}]})");
  // An effort that does not parse counts as none: the suffix decides.
  EXPECT_EQ(body(with_params(config("o3-HIGH"), R"({"thinking_effort":"extreme"})")),
            R"({"model":"o3","messages":[{"role":"developer","content":"sys"}],"reasoning_effort":"high"})");
  EXPECT_EQ(body(config("o1")), R"({"model":"o1","messages":[{"role":"developer","content":"sys"}]})");
}

TEST(OpenAiRequest, OtherModelsTakeTemperatureAndMaxTokens) {
  ModelConfig c = with_params(config("gpt-4o"), R"({"thinking_effort":"high"})");
  c.temperature = 0.5f;
  c.max_tokens = 1000;
  EXPECT_EQ(body(c), R"({"model":"gpt-4o","messages":[{"role":"system","content":"sys"}],)"
                     R"("temperature":0.5,"max_tokens":1000})");
  // The float is widened as it is, not as the decimal it was typed as.
  c.temperature = 0.7f;
  EXPECT_EQ(body(c), R"({"model":"gpt-4o","messages":[{"role":"system","content":"sys"}],)"
                     R"("temperature":0.699999988079071,"max_tokens":1000})");
  c.temperature = std::numeric_limits<float>::quiet_NaN();
  auto b = create_request(c, "sys", {}, {}, ImageWireFormat::OpenAi, false);
  ASSERT_TRUE(b);
  EXPECT_TRUE((*b)["temperature"].is_null());

  ModelConfig fast = config("grok-4-fast-reasoning");
  fast.temperature = 0.25f;
  EXPECT_EQ(body(with_params(fast, R"({"thinking_effort":"high"})")),
            R"({"model":"grok-4-fast-reasoning","messages":[{"role":"system","content":"sys"}],"temperature":0.25})");
}

TEST(OpenAiRequest, XaiEffortModels) {
  ModelConfig c = with_params(config("grok-4.3"), R"({"thinking_effort":"off"})");
  c.temperature = 0.5f;
  c.max_tokens = 64;
  EXPECT_EQ(body(c), R"({"model":"grok-4.3","messages":[{"role":"system","content":"sys"}],)"
                     R"("reasoning_effort":"none","max_tokens":64})");
  c.request_params.reset();
  EXPECT_EQ(body(c), R"({"model":"grok-4.3","messages":[{"role":"system","content":"sys"}],"max_tokens":64})");
  EXPECT_EQ(body(with_params(config("grok-3-mini"), R"({"thinking_effort":"medium"})")),
            R"({"model":"grok-3-mini","messages":[{"role":"system","content":"sys"}],"reasoning_effort":"high"})");
}

TEST(OpenAiRequest, StreamAndRequestParameters) {
  ModelConfig c = with_params(config("gpt-4o"), R"({"seed":7,"max_tokens":50,"stream":false,"model":"x",
      "thinking_effort":"high","messages":[],"cache_ttl":"1h","stream_options":{},"emit_clear_thinking":true,
      "disable_prompt_cache":true,"preserve_thinking_context":true,"preserve_unsigned_thinking":true,
      "tools":[{"custom":1}],"temperature":1})");
  c.temperature = 0.5f;
  c.max_tokens = 1000;
  EXPECT_EQ(body(c, {}, {tool("t", "{}")}, true), compact(R"({
      "model": "gpt-4o",
      "messages": [{"role": "system", "content": "sys"}],
      "tools": [{"custom": 1}],
      "temperature": 1,
      "max_tokens": 50,
      "stream": true,
      "stream_options": {"include_usage": true},
      "seed": 7})"));
}

TEST(OpenAiRequest, Refusals) {
  for (std::string name : {"o1-mini", "o1-mini-2024-09-12", "O1-Mini-high"}) {
    auto b = create_request(config(name), "sys", {}, {}, ImageWireFormat::OpenAi, false);
    ASSERT_FALSE(b) << name;
    EXPECT_EQ(b.error().message(),
              "o1-mini model is not currently supported since nuvex uses tool calling and o1-mini does not support "
              "it. Please use o1 or o3 models instead.");
  }
  // Only the configured name is checked, not the names passed in.
  EXPECT_TRUE(create_request_for_model_with_options(config("deploy"), "o1-mini", "o1-mini", "", {}, {},
                                                    ImageWireFormat::OpenAi, false, {}));

  const std::vector<mcp::Tool> tools = {tool("t", "{}"), tool("t", "{}")};
  auto dup = create_request(config("gpt-4o"), "sys", {}, tools, ImageWireFormat::OpenAi, false);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "Duplicate tool name: t");
}

TEST(OpenAiRequest, EmptyInputsStillSendTheSystemMessage) {
  auto b = create_request(config("gpt-4o"), "", {}, {}, ImageWireFormat::OpenAi, false);
  ASSERT_TRUE(b);
  EXPECT_EQ(base::to_compact(*b), R"({"model":"gpt-4o","messages":[{"role":"system","content":""}]})");
}

TEST(OpenAiRequest, SentAndClassifiedNamesMayDiffer) {
  ModelConfig c = config("my-deployment");
  c.temperature = 0.5f;
  c.max_tokens = 10;
  auto b = create_request_for_model_with_options(c, "my-deployment", "azure/gpt-5-mini-LOW", "sys", {}, {},
                                                 ImageWireFormat::OpenAi, false, {});
  ASSERT_TRUE(b);
  EXPECT_EQ(base::to_compact(*b), R"({"model":"my-deployment","messages":[{"role":"developer","content":"sys"}],)"
                                  R"("reasoning_effort":"low","max_completion_tokens":10})");
}

TEST(OpenAiRequest, DefaultOptionsSendImagesOnlyToVisionModelsAndReasoningAlways) {
  const std::vector<Message> messages = {Message::user().with_image("AAAA", "image/png"),
                                         assistant("ok").with_thinking("R", "")};
  ModelConfig c = config("gpt-4o");
  EXPECT_EQ(body(c, messages), R"({"model":"gpt-4o","messages":[{"role":"system","content":"sys"},)"
                               R"({"role":"user","content":"[image omitted: model does not support vision]"},)"
                               R"({"role":"assistant","content":"ok","reasoning_content":"R"}]})");
  c.supports_vision = true;
  EXPECT_EQ(body(c, messages), R"({"model":"gpt-4o","messages":[{"role":"system","content":"sys"},)"
                               R"({"role":"user","content":[{"type":"image_url","image_url":)"
                               R"({"url":"data:image/png;base64,AAAA"}}]},)"
                               R"({"role":"assistant","content":"ok","reasoning_content":"R"}]})");
}

}  // namespace
}  // namespace nuvex::formats
