#include "provider_types/conversation/tool_envelope.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/log.hpp"

namespace nuvex::conversation {
namespace {

Json parse(std::string_view text) { return *base::parse_json(text); }

constexpr const char* kNoShape = "data did not match any variant of untagged enum ResultFormat";

TEST(ToolCallEnvelope, ReadsEveryShape) {
  struct Case {
    const char* in;
    const char* call;  // the parameters as written, or the failure text
    bool ok;
  };
  const Case cases[] = {
      {R"({"status":"success","value":{"name":"shell","arguments":{"cmd":"ls"}}})",
       R"({"name":"shell","arguments":{"cmd":"ls"}})", true},
      {R"({"status":"success","value":{"name":"shell"}})", R"({"name":"shell"})", true},
      {R"({"status":"success","value":{"name":"shell","arguments":null}})", R"({"name":"shell"})", true},
      {R"({"value":{"_meta":{"m":1},"name":"s","requestState":"r"},"extra":1,"status":"success"})",
       R"({"_meta":{"m":1},"name":"s","requestState":"r"})", true},
      // Arguments that are not an object are wrapped, never parsed.
      {R"({"status":"success","value":{"name":"s","arguments":"{\"a\":1}"}})",
       R"({"name":"s","arguments":{"value":"{\"a\":1}"}})", true},
      {R"({"status":"success","value":{"name":"s","arguments":42}})", R"({"name":"s","arguments":{"value":42}})",
       true},
      {R"({"status":"success","value":{"name":"s","arguments":[1,2]}})",
       R"({"name":"s","arguments":{"value":[1,2]}})", true},
      // The older shape drops what the current one would have kept.
      {R"({"status":"success","value":{"_meta":{"m":1},"name":"s","arguments":false}})",
       R"({"name":"s","arguments":{"value":false}})", true},
      {R"({"status":"error","value":{"name":"shell"}})", "Expected status 'success', got 'error'", false},
      {R"({"status":"error","value":{"name":"s","arguments":1},"error":"x"})", "Expected status 'success', got 'error'",
       false},
      {R"({"status":"success","error":"boom"})", "Expected status 'error', got 'success'", false},
      {R"({"status":"failed","value":{"nope":1},"error":"boom"})", "Expected status 'error', got 'failed'", false},
      {R"({"status":1,"value":{"name":"s"}})", kNoShape, false},
      {R"({"status":"success","value":{"arguments":{}}})", kNoShape, false},
      {R"({"status":"error","error":5})", kNoShape, false},
      {R"({"name":"shell","arguments":{}})", kNoShape, false},
      {R"("shell")", kNoShape, false},
  };
  for (const auto& c : cases) {
    Json v = parse(c.in);
    auto r = read_tool_call_envelope(v);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      ASSERT_TRUE(r->has_value()) << c.in;
      EXPECT_EQ(base::write_compact(**r), c.call) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.call) << c.in;
    }
  }
}

TEST(ToolCallEnvelope, StoredErrorReadsAsInternalError) {
  Json v = parse(R"({"error":"anything at all","status":"error"})");
  auto r = read_tool_call_envelope(v);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error(), (mcp::ErrorData{-32603, "anything at all", std::nullopt}));
}

TEST(ToolResultEnvelope, ReadsEveryShape) {
  struct Case {
    const char* in;
    const char* result;  // the result as written, or the failure text
    bool ok;
  };
  const Case cases[] = {
      {R"({"status":"success","value":{"content":[{"type":"text","text":"a"}],"isError":true}})",
       R"({"content":[{"type":"text","text":"a"}],"isError":true})", true},
      {R"({"status":"success","value":[{"type":"text","text":"done"}]})",
       R"({"resultType":"complete","content":[{"type":"text","text":"done"}],"isError":false})", true},
      {R"({"status":"success","value":[]})", R"({"resultType":"complete","content":[],"isError":false})", true},
      {R"({"status":"error","value":{"content":[]}})", "Expected status 'success', got 'error'", false},
      {R"({"status":"error","value":[]})", "Expected status 'success', got 'error'", false},
      {R"({"status":"success","error":"e"})", "Expected status 'error', got 'success'", false},
      // A value that fails both success shapes leaves the error shape.
      {R"({"status":"success","value":{"isError":false},"error":"e"})", "Expected status 'error', got 'success'",
       false},
      {R"({"content":[{"type":"text","text":"a"}],"isError":false})", kNoShape, false},
      {R"({"status":true,"value":[]})", kNoShape, false},
      {R"({"status":"success","value":[{"type":"video"}]})", kNoShape, false},
  };
  for (const auto& c : cases) {
    Json v = parse(c.in);
    auto r = read_tool_result_envelope(v);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      ASSERT_TRUE(r->has_value()) << c.in;
      EXPECT_EQ(base::write_compact(**r), c.result) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.result) << c.in;
    }
  }
}

TEST(ToolEnvelope, WritesSuccessAndFoldsErrors) {
  const ToolCall call = mcp::CallToolRequestParams{{}, "shell", Json{{"cmd", "ls"}}, {}, {}};
  EXPECT_EQ(base::to_compact(write_tool_envelope(call)),
            R"({"status":"success","value":{"name":"shell","arguments":{"cmd":"ls"}}})");
  const ToolResult result = mcp::CallToolResult{{}, {mcp::TextContent{"ok", {}, {}}}, {}, {}, {}};
  EXPECT_EQ(base::to_compact(write_tool_envelope(result)),
            R"({"status":"success","value":{"content":[{"type":"text","text":"ok"}]}})");

  // The code is read back off the stored text and data stays folded into the
  // message, so a loaded error written again gives the same text: saving a
  // session twice must not stack a second "<code>: " in front.
  struct Case {
    mcp::ErrorData error;
    const char* stored;
    mcp::ErrorData read_back;
  };
  const Case cases[] = {
      {{-32602, "invalid", {}}, R"({"status":"error","error":"-32602: invalid"})", {-32602, "invalid", {}}},
      {{1, "m", Json{{"a", 1}}}, R"j({"status":"error","error":"1: m({\"a\":1})"})j", {1, R"(m({"a":1}))", {}}},
      {{-32603, "-32603: twice", {}}, R"({"status":"error","error":"-32603: -32603: twice"})",
       {-32603, "-32603: twice", {}}},
  };
  for (const auto& c : cases) {
    const ToolCall failed_call(std::unexpect, c.error);
    const ToolResult failed_result(std::unexpect, c.error);
    Json call_json = write_tool_envelope(failed_call);
    Json result_json = write_tool_envelope(failed_result);
    EXPECT_EQ(base::to_compact(call_json), c.stored);
    EXPECT_EQ(base::to_compact(result_json), c.stored);
    auto call_back = read_tool_call_envelope(call_json);
    auto result_back = read_tool_result_envelope(result_json);
    ASSERT_TRUE(call_back && result_back);
    EXPECT_EQ(*call_back, ToolCall(std::unexpect, c.read_back));
    EXPECT_EQ(*result_back, ToolResult(std::unexpect, c.read_back));
    EXPECT_EQ(base::to_compact(write_tool_envelope(*result_back)), c.stored);
  }

  // Texts that do not start with a code get the protocol's generic one.
  for (const char* text : {"boom", "12 monkeys", "-: x", "99999999999: too big", ": empty"}) {
    Json stored = {{"status", "error"}, {"error", text}};
    auto back = read_tool_result_envelope(stored);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, ToolResult(std::unexpect, mcp::ErrorData{-32603, text, std::nullopt})) << text;
  }
}

TEST(ToolEnvelope, IntoCallToolRequestParam) {
  struct Case {
    Json arguments;
    std::optional<Json> expected;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {Json{{"a", 1}}, Json{{"a", 1}}},
      {Json::object(), Json::object()},
      {Json("{\"a\":1}"), Json{{"value", "{\"a\":1}"}}},
      {Json(true), Json{{"value", true}}},
      {Json(1.5), Json{{"value", 1.5}}},
      {Json::array({1}), Json{{"value", Json::array({1})}}},
  };
  for (const auto& c : cases) {
    auto p = ToolCallWithValueArguments{"t", c.arguments}.into_call_tool_request_param();
    EXPECT_EQ(p, (mcp::CallToolRequestParams{{}, "t", c.expected, {}, {}})) << c.arguments.dump();
  }
}

// "a" followed by the tag character U+E0041.
constexpr const char* kTagged = "a\U000E0041";

mcp::Content blob(std::string_view bytes) {
  return mcp::EmbeddedResource{mcp::BlobResourceContents{"u", {}, base::base64_encode(bytes), {}}, {}, {}};
}

TEST(SanitizeToolResult, CleansEveryTextAndNothingElse) {
  const mcp::Content untouched_image = mcp::ImageContent{kTagged, "image/png", {}, {}};
  const mcp::Content untouched_link = mcp::ResourceLink{"u", kTagged, {}, {}, {}, {}, {}, {}, {}};
  const mcp::Content clean_blob = blob("caf\u00e9");
  const mcp::Content not_utf8_blob = blob("\xff\xfe\U000E0041");
  mcp::CallToolResult in{{},
                         {mcp::TextContent{kTagged, {}, {}},
                          mcp::EmbeddedResource{mcp::TextResourceContents{"u", {}, "e\u0301", {}}, {}, {}},
                          blob(kTagged), clean_blob, not_utf8_blob,
                          mcp::EmbeddedResource{mcp::BlobResourceContents{"u", {}, "not base64 \U000E0041", {}}, {}, {}},
                          untouched_image, untouched_link},
                         Json{{"s", kTagged}},
                         true,
                         Json{{"m", kTagged}}};
  base::log::Capture logs;
  ToolResult out = sanitize_tool_result(ToolResult(in));
  ASSERT_TRUE(out);
  const auto& c = out->content;
  EXPECT_EQ(std::get<mcp::TextContent>(c[0]).text, "a");
  EXPECT_EQ(std::get<mcp::TextResourceContents>(std::get<mcp::EmbeddedResource>(c[1]).resource).text, "\u00e9");
  EXPECT_EQ(c[2], blob("a"));
  EXPECT_EQ(c[3], clean_blob);
  EXPECT_EQ(c[4], not_utf8_blob);
  EXPECT_EQ(std::get<mcp::BlobResourceContents>(std::get<mcp::EmbeddedResource>(c[5]).resource).blob, "not base64 ");
  EXPECT_EQ(c[6], untouched_image);
  EXPECT_EQ(c[7], untouched_link);
  EXPECT_EQ(out->structured_content, in.structured_content);
  EXPECT_EQ(out->meta, in.meta);
  EXPECT_EQ(out->is_error, true);
  EXPECT_TRUE(logs.records().empty());

  ToolResult error(std::unexpect, mcp::ErrorData{-32000, kTagged, Json{{"d", kTagged}}});
  sanitize_tool_result_in_place(error);
  EXPECT_EQ(error.error(), (mcp::ErrorData{-32000, "a", Json{{"d", kTagged}}}));
}

TEST(SanitizeToolResult, EnvelopeReadSanitisesWithoutLogging) {
  base::log::Capture logs;
  Json v = {{"status", "success"}, {"value", Json::array({{{"type", "text"}, {"text", kTagged}}})}};
  auto r = read_tool_result_envelope(v);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(std::get<mcp::TextContent>((*r)->content[0]).text, "a");
  Json e = {{"status", "error"}, {"error", kTagged}};
  auto err = read_tool_result_envelope(e);
  ASSERT_TRUE(err && !err->has_value());
  EXPECT_EQ(err->error().message, "a");
  EXPECT_TRUE(logs.records().empty());

  // Calls are stored as given.
  Json call = {{"status", "success"}, {"value", {{"name", kTagged}, {"arguments", {{"x", kTagged}}}}}};
  auto c = read_tool_call_envelope(call);
  ASSERT_TRUE(c && c->has_value());
  EXPECT_EQ((*c)->name, kTagged);
}

}  // namespace
}  // namespace nuvex::conversation
