#include "provider_types/formats/anthropic_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvex::formats::anthropic {
namespace {

using base::Json;
using conversation::DocumentContent;
using conversation::InferenceMetadata;
using conversation::Message;

Json parse(std::string_view text) { return base::parse_json(text).value(); }
// Expected bodies are written readably; comparing compact texts keeps key
// order exact.
std::string compact(std::string_view json_text) { return base::to_compact(parse(json_text)); }

std::string format(const std::vector<Message>& messages, const AnthropicFormatOptions& options) {
  Json list = Json::array();
  for (auto& m : format_messages_with_options(messages, options)) list.push_back(std::move(m));
  return base::to_compact(list);
}

// Options with caching off unless `cached`, changed by `set`.
template <class F>
AnthropicFormatOptions opts(F set, bool cached = false) {
  AnthropicFormatOptions o;
  o.disable_prompt_cache = !cached;
  set(o);
  return o;
}
AnthropicFormatOptions no_cache() {
  return opts([](auto&) {});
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

mcp::TextContent text_item(std::string text) { return {std::move(text), std::nullopt, std::nullopt}; }
mcp::ImageContent image_item(std::string mime) { return {"IMG", std::move(mime), {}, {}}; }
mcp::EmbeddedResource blob_item(std::optional<std::string> mime) {
  return {mcp::BlobResourceContents{"file:///b", std::move(mime), "QkxPQg==", std::nullopt}, {}, {}};
}

Message user(std::string_view text) { return Message::user().with_text(text); }
Message assistant(std::string_view text) { return Message::assistant().with_text(text); }
Message tool_result(std::vector<mcp::Content> content) {
  return Message::user().with_tool_response("t1", result(std::move(content)));
}
Message thinking_from(std::string requested, std::optional<std::string> resolved) {
  return Message::assistant()
      .with_thinking("pondered", "sig")
      .with_text("answer")
      .with_inference(InferenceMetadata{"anthropic", std::move(requested), std::move(resolved), std::nullopt});
}

struct Case {
  const char* name;
  std::vector<Message> messages;
  AnthropicFormatOptions options;
  const char* expected;
};

TEST(AnthropicMessages, Table) {
  const Message thinking_only = Message::assistant().with_thinking("t", "sig").with_redacted_thinking("opaque");
  const Message unsigned_thinking = Message::assistant().with_thinking("t", "").with_thinking("", "").with_text("a");
  const auto this_model = opts([](auto& o) { o.thinking_model = "claude-x"; });
  const std::vector<Case> cases = {
      {"nothing to send becomes Ignore, with its marker",
       {},
       {},
       R"([{"role":"user","content":[{"type":"text","text":"Ignore","cache_control":{"type":"ephemeral"}}]}])"},
      {"Ignore without caching",
       {Message::user().with_text(" \n ")},
       no_cache(),
       R"([{"role":"user","content":[{"type":"text","text":"Ignore"}]}])"},
      {"blank text dropped, surrounding spaces kept",
       {user("  \n").with_text(" hi ")},
       no_cache(),
       R"([{"role":"user","content":[{"type":"text","text":" hi "}]}])"},
      {"markers on the last two user turns only; a dropped turn does not count",
       {user("u1"), assistant("a1"), user("u2"), assistant("a2"), user("u3"), Message::user().with_text(" ")},
       {},
       R"([{"role":"user","content":[{"type":"text","text":"u1"}]},
           {"role":"assistant","content":[{"type":"text","text":"a1"}]},
           {"role":"user","content":[{"type":"text","text":"u2","cache_control":{"type":"ephemeral"}}]},
           {"role":"assistant","content":[{"type":"text","text":"a2"}]},
           {"role":"user","content":[{"type":"text","text":"u3","cache_control":{"type":"ephemeral"}}]}])"},
      {"one-hour lifetime on the markers",
       {user("u1"), user("u2")},
       opts([](auto& o) { o.cache_ttl = CacheTtl::OneHour; }, true),
       R"([{"role":"user","content":[{"type":"text","text":"u1","cache_control":{"type":"ephemeral","ttl":"1h"}}]},
           {"role":"user","content":[{"type":"text","text":"u2","cache_control":{"type":"ephemeral","ttl":"1h"}}]}])"},
      {"five minutes is never written",
       {user("u")},
       opts([](auto& o) { o.cache_ttl = CacheTtl::FiveMinutes; }, true),
       R"([{"role":"user","content":[{"type":"text","text":"u","cache_control":{"type":"ephemeral"}}]}])"},
      {"signed thinking and redacted thinking replayed",
       {thinking_only},
       no_cache(),
       R"([{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"sig"},
           {"type":"redacted_thinking","data":"opaque"}]}])"},
      {"unsigned thinking dropped by default",
       {unsigned_thinking},
       no_cache(),
       R"([{"role":"assistant","content":[{"type":"text","text":"a"}]}])"},
      {"unsigned thinking kept when asked, but never empty",
       {unsigned_thinking},
       opts([](auto& o) { o.preserve_unsigned_thinking = true; }),
       R"([{"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"a"}]}])"},
      {"thinking disabled drops every reasoning block",
       {thinking_only, user("u")},
       opts([](auto& o) { o.thinking_disabled = true; }),
       R"([{"role":"user","content":[{"type":"text","text":"u"}]}])"},
      {"stripped history drops reasoning whatever else is set",
       {thinking_only, user("u")},
       opts([](auto& o) {
         o.preserve_unsigned_thinking = true;
         o.strip_thinking_history = true;
       }),
       R"([{"role":"user","content":[{"type":"text","text":"u"}]}])"},
      {"reasoning of another model dropped",
       {thinking_from("claude-y", "claude-y-1")},
       this_model,
       R"([{"role":"assistant","content":[{"type":"text","text":"answer"}]}])"},
      {"reasoning of the requested model replayed",
       {thinking_from("claude-x", "claude-x-1")},
       this_model,
       R"([{"role":"assistant","content":[{"type":"thinking","thinking":"pondered","signature":"sig"},
           {"type":"text","text":"answer"}]}])"},
      {"reasoning of the resolved model replayed",
       {thinking_from("alias", "claude-x")},
       this_model,
       R"([{"role":"assistant","content":[{"type":"thinking","thinking":"pondered","signature":"sig"},
           {"type":"text","text":"answer"}]}])"},
      {"reasoning naming no model replayed",
       {thinking_from("", std::nullopt)},
       this_model,
       R"([{"role":"assistant","content":[{"type":"thinking","thinking":"pondered","signature":"sig"},
           {"type":"text","text":"answer"}]}])"},
      {"images of any type; documents only PDFs from the user",
       {Message::user()
            .with_image("AAAA", "image/svg+xml")
            .with_content(DocumentContent{"UEQ=", "application/pdf", "a.pdf"})
            .with_content(DocumentContent{"UEQ=", "text/plain", std::nullopt}),
        Message::assistant().with_content(DocumentContent{"UEQ=", "application/pdf", "b.pdf"})},
       no_cache(),
       R"([{"role":"user","content":[
             {"type":"image","source":{"type":"base64","media_type":"image/svg+xml","data":"AAAA"}},
             {"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"UEQ="},"title":"a.pdf"},
             {"type":"text","text":"[document (text/plain) not sent: only application/pdf documents can be sent to this provider]"}]},
           {"role":"assistant","content":[
             {"type":"text","text":"[document \"b.pdf\" (application/pdf) not sent: documents can only be sent in user messages]"}]}])"},
      {"tool uses: arguments, none, and an unparseable call under its id",
       {Message::assistant()
            .with_tool_request("c1", call("shell", R"({"cmd":"ls"})"))
            .with_tool_request("c2", call("noargs", std::nullopt))
            .with_tool_request("c3", std::unexpected(mcp::ErrorData{-32602, "bad", {}}))},
       no_cache(),
       R"([{"role":"assistant","content":[
             {"type":"tool_use","id":"c1","name":"shell","input":{"cmd":"ls"}},
             {"type":"tool_use","id":"c2","name":"noargs","input":{}},
             {"type":"tool_use","id":"c3","name":"unparseable_tool_call","input":{}}]}])"},
      {"tool error",
       {Message::user().with_tool_response("t1", std::unexpected(mcp::ErrorData{-1, "x", parse(R"({"k":1})")}))},
       no_cache(),
       R"j([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"Error: -1: x({\"k\":1})",
           "is_error":true}]}])j"},
      {"texts join with line feeds, the empty one included",
       {tool_result({text_item("a"), text_item("")})},
       no_cache(),
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a\n"}]}])"},
      {"no items give an empty text",
       {tool_result({})},
       no_cache(),
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":""}]}])"},
      {"an image the service cannot take becomes a note",
       {tool_result({text_item("a"), image_item("image/svg+xml")})},
       no_cache(),
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a\n[Image: image/svg+xml]"}]}])"},
      {"media makes an array that leaves the empty text out",
       {tool_result({text_item("a"), text_item(""), image_item("image/png"), blob_item("image/webp"),
                     blob_item("application/pdf"), blob_item("application/zip"), blob_item(std::nullopt),
                     mcp::AudioContent{"AA", "audio/wav", {}, {}}})},
       no_cache(),
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[
             {"type":"text","text":"a"},
             {"type":"image","source":{"type":"base64","media_type":"image/png","data":"IMG"}},
             {"type":"image","source":{"type":"base64","media_type":"image/webp","data":"QkxPQg=="}},
             {"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"QkxPQg=="}},
             {"type":"text","text":"BLOB"},
             {"type":"text","text":"BLOB"}]}]}])"},
      {"the marker goes on a tool result too",
       {tool_result({text_item("out")})},
       {},
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"out",
           "cache_control":{"type":"ephemeral"}}]}])"},
      {"agent-local blocks dropped, same roles not merged",
       {Message::user()
            .with_system_notification(conversation::SystemNotificationType::InlineMessage, "note")
            .with_error("oops")
            .with_content(conversation::ToolConfirmationRequest{"c1", "shell", Json::object(), {}})
            .with_text("kept"),
        user("again")},
       no_cache(),
       R"([{"role":"user","content":[{"type":"text","text":"kept"}]},
           {"role":"user","content":[{"type":"text","text":"again"}]}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(format(c.messages, c.options), compact(c.expected)) << c.name;
}

TEST(AnthropicOptions, ParsingAndMarkers) {
  EXPECT_EQ(parse_cache_ttl("1H").value(), CacheTtl::OneHour);
  EXPECT_EQ(parse_cache_ttl("5m").value(), CacheTtl::FiveMinutes);
  EXPECT_EQ(parse_cache_ttl("10M").error().message(), "unknown CacheTtl: '10m'");
  EXPECT_EQ(parse_prefix_mismatch_behavior("Drop_Block").value(), PrefixMismatchBehavior::DropBlock);
  EXPECT_EQ(parse_prefix_mismatch_behavior("ERROR").value(), PrefixMismatchBehavior::Error);
  EXPECT_EQ(parse_prefix_mismatch_behavior("OFF").error().message(), "unknown PrefixMismatchBehavior: 'off'");
  EXPECT_EQ(base::to_compact(AnthropicFormatOptions{}.cache_control()), R"({"type":"ephemeral"})");
  EXPECT_EQ(base::to_compact(opts([](auto& o) { o.cache_ttl = CacheTtl::OneHour; }).cache_control()),
            R"({"type":"ephemeral","ttl":"1h"})");
}

}  // namespace
}  // namespace nuvex::formats::anthropic
