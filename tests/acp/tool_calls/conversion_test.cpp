#include "acp/tool_calls/conversion.hpp"

#include <gtest/gtest.h>

#include <string>

#include "acp_sdk/types/session_update.hpp"

namespace nuvex::acp::tool_calls {
namespace {

using acp_sdk::ToolCallStatus;
using conversation::Message;
using conversation::ToolRequest;
using conversation::ToolResponse;

ToolRequest request(std::string name, std::optional<Json> arguments, std::string id = "call_1") {
  mcp::CallToolRequestParams call;
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  ToolRequest r;
  r.id = std::move(id);
  r.tool_call = std::move(call);
  return r;
}

ToolResponse response(conversation::ToolResult result) {
  ToolResponse r;
  r.id = "call_1";
  r.tool_result = std::move(result);
  return r;
}

ToolResponse failed(std::string message) {
  return response(std::unexpected(mcp::ErrorData{-32603, std::move(message), std::nullopt}));
}

mcp::TextContent text(std::string value) {
  mcp::TextContent t;
  t.text = std::move(value);
  return t;
}

mcp::CallToolResult text_result(std::string value, std::optional<Json> meta = std::nullopt) {
  mcp::CallToolResult r;
  r.content.push_back(text(std::move(value)));
  r.meta = std::move(meta);
  return r;
}

std::string to_text(const ToolCallUpdateFields& f) {
  return base::to_compact(acp_sdk::to_json(make_tool_call_update("id", f)));
}

TEST(ToolTitle, DefaultTitles) {
  const std::string sixty(60, 'a');
  const std::string sixty_one(61, 'b');
  const struct {
    const char* tool;
    std::optional<Json> args;
    std::string expected;
  } cases[] = {
      {"docs__search_files", Json{{"path", "/a/b.rs"}}, "docs: search files · /a/b.rs"},
      {"shell", Json{{"path", "x"}, {"command", "ls -la"}}, "shell · ls -la"},
      {"developer__shell", Json{{"path", "x"}, {"command", "ls"}}, "developer: shell · ls"},
      {"files__stat", Json{{"path", "x"}, {"command", "ls -la"}}, "files: stat · x"},
      {"a__b__c", std::nullopt, "a: b  c"},
      {"t", Json{{"path", ""}, {"file", "f"}}, "t · f"},
      {"t", Json{{"path", nullptr}}, "t · null"},
      {"t", Json{{"path", 42}}, "t · 42"},
      {"t", Json::array({"path"}), "t"},
      {"t", Json{{"other", "x"}}, "t"},
      {"t", Json{{"path", sixty}}, "t · " + sixty},
      {"t", Json{{"path", sixty_one}}, "t · " + std::string(54, 'b') + "...…"},
      {"t", Json{{"path", "one\n"}}, "t · one"},
      {"t", Json{{"path", "one\r\ntwo"}}, "t · one…"},
      // Characters, not bytes, for the cut: 58 two-byte letters.
      {"t",
       Json{{"path",
             [] {
               std::string s;
               for (int i = 0; i < 58; ++i) s += "é";
               return s;
             }()}},
       "t · " +
           [] {
             std::string s;
             for (int i = 0; i < 54; ++i) s += "é";
             return s;
           }() +
           "...…"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_tool_title(c.tool, c.args), c.expected) << c.tool;
}

TEST(ToolCallConversion, AnnouncedCallCarriesToolAndMessageMeta) {
  Message message = Message::assistant().with_id("msg_9");
  message.created = 100;
  message.metadata.steer = true;
  ToolRequest req = request("developer__shell", Json{{"command", "echo hi"}});
  req.meta = Json{{"nuvex.toolSummary.title", "Say hi"}};

  auto call = build_initial_tool_call_with_message_meta(req, message, false);
  EXPECT_EQ(base::to_compact(acp_sdk::to_json(call)),
            R"({"toolCallId":"call_1","title":"developer: shell · echo hi","kind":"other",)"
            R"("status":"pending","rawInput":{"command":"echo hi"},"_meta":{"nuvex":{"toolCall":{"toolName":)"
            R"("developer__shell","extensionName":"developer"},"created":100,"messageId":"msg_9","steer":true}}})");
  EXPECT_EQ(build_initial_tool_call_with_message_meta(req, message, true).title, "Say hi");

  // A plain name has no extension part to report.
  auto plain = build_initial_tool_call_with_message_meta(request("shell", std::nullopt), message, false);
  EXPECT_EQ(base::to_compact(plain.meta->at("nuvex").at("toolCall")), R"({"toolName":"shell"})");
  EXPECT_FALSE(plain.raw_input);

  ToolRequest broken;
  broken.id = "call_2";
  broken.tool_call = std::unexpected(mcp::ErrorData{-32602, "bad json", std::nullopt});
  auto error_call = build_initial_tool_call_with_message_meta(broken, message, true);
  EXPECT_EQ(error_call.title, "error");
  EXPECT_EQ(error_call.status, ToolCallStatus::Pending);
  EXPECT_FALSE(error_call.raw_input);
  EXPECT_EQ(base::to_compact(*error_call.meta), R"({"nuvex":{"created":100,"messageId":"msg_9","steer":true}})");
}

TEST(ToolCallConversion, CompletingUpdateFromResponse) {
  const Json structured = Json{{"n", 1}};
  auto aware = text_result("shown already", Json{{"_nuvex/acp-aware", true}});
  aware.structured_content = structured;
  auto aware_error = aware;
  aware_error.is_error = true;
  auto aware_false = text_result("x", Json{{"_nuvex/acp-aware", "true"}});
  auto located = text_result(
      "ok", Json{{"tool_locations",
                  Json::array({Json{{"path", "/p"}, {"line", 3}}, Json{{"path", "/q"}, {"line", 4294967296LL}},
                               Json{{"path", "/r"}, {"line", -1}}, Json{{"path", "/s"}, {"line", 2.5}},
                               Json{{"line", 1}}, Json("junk")})}});
  auto empty_locations = text_result("ok", Json{{"tool_locations", Json::array({Json{{"line", 1}}})}});
  mcp::CallToolResult mixed;
  mcp::ImageContent image;
  image.data = "AA==";
  image.mime_type = "image/png";
  mcp::AudioContent audio;
  audio.data = "AA==";
  audio.mime_type = "audio/wav";
  mcp::EmbeddedResource text_resource;
  text_resource.resource = mcp::TextResourceContents{"file:///a", std::nullopt, "body", std::nullopt};
  mcp::EmbeddedResource blob_resource;
  blob_resource.resource = mcp::BlobResourceContents{"file:///b", "x/y", "QQ==", std::nullopt};
  mcp::ResourceLink link;
  link.uri = "file:///c";
  link.name = "c";
  mixed.content = {image, audio, text_resource, blob_resource, link};
  const ToolRequest write = request("developer__write", Json{{"path", "/w"}});
  const ToolRequest read_line = request("developer__read", Json{{"path", "/r"}, {"line", 7}});
  const ToolRequest read_no_line = request("developer__read", Json{{"path", "/r"}, {"line", -2}});
  const ToolRequest other_ext = request("docs__write", Json{{"path", "/w"}});
  const ToolRequest shell = request("developer__shell", Json{{"path", "/w"}});

  const struct {
    const char* name;
    ToolResponse response;
    const ToolRequest* request;
    bool replay;
    const char* expected;
  } cases[] = {
      {"live acp-aware", response(aware), nullptr, false,
       R"({"toolCallId":"id","status":"completed","rawOutput":{"n":1}})"},
      {"replayed acp-aware: content, no locations", response(aware), &write, true,
       R"({"toolCallId":"id","status":"completed","content":[{"type":"content","content":{"type":"text","text":"shown already"}}],"rawOutput":{"n":1}})"},
      {"acp-aware error", response(aware_error), nullptr, false,
       R"({"toolCallId":"id","status":"failed","content":[{"type":"content","content":{"type":"text","text":"shown already"}}],"rawOutput":{"n":1}})"},
      {"acp-aware not a boolean", response(aware_false), nullptr, false,
       R"({"toolCallId":"id","status":"completed","content":[{"type":"content","content":{"type":"text","text":"x"}}]})"},
      {"reported locations", response(located), &write, false,
       R"({"toolCallId":"id","status":"completed","content":[{"type":"content","content":{"type":"text","text":"ok"}}],)"
       R"("locations":[{"path":"/p","line":3},{"path":"/q"},{"path":"/r"},{"path":"/s"}]})"},
      {"no usable location falls back", response(empty_locations), &write, false,
       R"({"toolCallId":"id","status":"completed","content":[{"type":"content","content":{"type":"text","text":"ok"}}],)"
       R"("locations":[{"path":"/w","line":1}]})"},
      {"error response keeps the write location", failed("denied"), &write, false,
       R"({"toolCallId":"id","status":"failed","content":[{"type":"content","content":{"type":"text","text":"denied"}}],)"
       R"("locations":[{"path":"/w","line":1}]})"},
      {"read with a line", response(text_result("ok")), &read_line, false,
       R"({"toolCallId":"id","status":"completed","content":[{"type":"content","content":{"type":"text","text":"ok"}}],)"
       R"("locations":[{"path":"/r","line":7}]})"},
      {"read with a bad line", response(text_result("ok")), &read_no_line, false,
       R"({"toolCallId":"id","status":"completed","content":[{"type":"content","content":{"type":"text","text":"ok"}}],)"
       R"("locations":[{"path":"/r"}]})"},
      {"not the developer extension", response(text_result("ok")), &other_ext, false,
       R"({"toolCallId":"id","status":"completed","content":[{"type":"content","content":{"type":"text","text":"ok"}}]})"},
      {"developer tool without location", response(text_result("ok")), &shell, false,
       R"({"toolCallId":"id","status":"completed","content":[{"type":"content","content":{"type":"text","text":"ok"}}]})"},
      {"content kinds", response(mixed), nullptr, false,
       R"({"toolCallId":"id","status":"completed","content":[{"type":"content","content":{"type":"image","data":"AA==","mimeType":"image/png"}},)"
       R"({"type":"content","content":{"type":"resource","resource":{"text":"body","uri":"file:///a"}}},)"
       R"({"type":"content","content":{"type":"resource","resource":{"blob":"QQ==","mimeType":"x/y","uri":"file:///b"}}}]})"},
      {"empty content is still set", response(mcp::CallToolResult{}), nullptr, false,
       R"({"toolCallId":"id","status":"completed","content":[]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_text(tool_call_update_fields_from_response(c.response, c.request, c.replay)), c.expected) << c.name;
}

TEST(ToolCallConversion, TrustedMetaPermissionUpdateMarkerAndAudience) {
  EXPECT_FALSE(trusted_update_meta(response(text_result("ok", Json{{"other", 1}}))));
  EXPECT_FALSE(trusted_update_meta(failed("x")));
  auto null_meta = trusted_update_meta(response(text_result("ok", Json{{"__nuvex_tool_update_meta", nullptr}})));
  ASSERT_TRUE(null_meta);
  EXPECT_EQ(base::to_compact(*null_meta), R"({"nuvex":null})");
  EXPECT_EQ(base::to_compact(*trusted_update_meta(
                response(text_result("ok", Json{{"__nuvex_tool_update_meta", Json{{"mcpApp", 1}}}})))),
            R"({"nuvex":{"mcpApp":1}})");

  auto update = build_permission_tool_call_update("t1", "developer__shell", Json{{"command", "rm -rf x"}}, "Run it?");
  EXPECT_EQ(
      base::to_compact(acp_sdk::to_json(update)),
      R"({"toolCallId":"t1","kind":"other","status":"pending","title":"developer: shell · rm -rf x",)"
      R"("content":[{"type":"content","content":{"type":"text","text":"Run it?"}}],"rawInput":{"command":"rm -rf x"}})");
  auto bare = build_permission_tool_call_update("t2", "x", Json::array({1}), std::nullopt);
  EXPECT_FALSE(bare.content);
  EXPECT_EQ(bare.raw_input, Json::array({1}));
  EXPECT_FALSE(bare.meta);

  auto marked = AcpAwareToolMeta::with_acp_aware_meta(text_result("ok", Json{{"keep", 1}}));
  EXPECT_EQ(base::to_compact(*marked.meta), R"({"_nuvex/acp-aware":true})");

  EXPECT_EQ(mcp_audience_annotations({acp_sdk::Role::User, acp_sdk::Role::Assistant, acp_sdk::Role::User}),
            (std::vector<mcp::Role>{mcp::Role::User, mcp::Role::Assistant, mcp::Role::User}));
}

}  // namespace
}  // namespace nuvex::acp::tool_calls
