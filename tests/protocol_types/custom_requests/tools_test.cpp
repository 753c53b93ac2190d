#include "protocol_types/custom_requests/tools.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol_types/custom_requests/golden.hpp"

namespace nuvex::protocol_types {
namespace {

using golden::refusal;
using golden::round_trip;
using golden::written;

TEST(ToolRecords, RequestsReadWithTheirDefaultsAndWriteBack) {
  struct Case {
    std::string (*check)(std::string_view);
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      // Absent arguments read as null and are not written back.
      {round_trip<NuvexToolCallRequest>, R"({"sessionId":"s","extensionName":"dev","name":"shell"})",
       R"({"sessionId":"s","extensionName":"dev","name":"shell"})"},
      {round_trip<NuvexToolCallRequest>,
       R"({"name":"shell","arguments":{"cmd":"ls"},"sessionId":"s","extensionName":"dev"})",
       R"({"sessionId":"s","extensionName":"dev","name":"shell","arguments":{"cmd":"ls"}})"},
      {round_trip<SetToolPermissionsRequest>, R"({"toolPermissions":[]})", R"({"toolPermissions":[]})"},
      {round_trip<SetToolPermissionsRequest>, R"({"toolPermissions":[{"toolName":"t","permission":"never_allow"}]})",
       R"({"toolPermissions":[{"toolName":"t","permission":"never_allow"}]})"},
      // A choice also reads from an object naming it.
      {round_trip<ToolPermissionEntry>, R"({"toolName":"t","permission":{"ask_before":null}})",
       R"({"toolName":"t","permission":"ask_before"})"},
      {round_trip<GetToolsRequest>, R"({"sessionId":"s","foo":1})", R"({"sessionId":"s"})"},
      {round_trip<GetToolsRequest>, R"(["s","dev"])", R"({"sessionId":"s","extensionName":"dev"})"},
      {round_trip<ListPromptsRequest>, R"({"anything":[1,2]})", "{}"},
      {round_trip<AppsListRequest>, "{}", "{}"},
      {round_trip<ReadResourceRequest>, R"({"sessionId":"s","uri":"file:///a","extensionName":"e"})",
       R"({"sessionId":"s","uri":"file:///a","extensionName":"e"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.in), c.out) << c.in;
}

TEST(ToolRecords, BadRequestsAreRefusedWithTheReadersText) {
  struct Case {
    std::string (*check)(std::string_view);
    const char* in;
    const char* message;
  };
  const std::vector<Case> cases = {
      {refusal<SetToolPermissionsRequest>, "{}", "missing field `toolPermissions`"},
      {refusal<ToolPermissionEntry>, R"({"toolName":"t","permission":"allow"})",
       "unknown variant `allow`, expected one of `always_allow`, `ask_before`, `never_allow`"},
      {refusal<GetPromptRequest>, R"("prompt")", R"(invalid type: string "prompt", expected struct GetPromptRequest)"},
      {refusal<GetPromptRequest>, "null", "invalid type: null, expected struct GetPromptRequest"},
      {refusal<SavePromptRequest>, R"(["name"])",
       "invalid length 1, expected struct SavePromptRequest with 2 elements"},
      {refusal<NuvexToolCallRequest>, R"({"sessionId":"s","extensionName":"e"})", "missing field `name`"},
      {refusal<AppsDeleteRequest>, R"({"name":"a","name":"b"})", "duplicate field `name`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.in), c.message) << c.in;
}

TEST(ToolRecords, ResponsesLeaveOutOnlyTheirOptionalKeys) {
  ToolListItem bare{"shell", "Run", {"cmd"}, std::nullopt, Json{{"type", "object"}}, std::nullopt};
  EXPECT_EQ(
      written(bare),
      R"({"name":"shell","description":"Run","parameters":["cmd"],"permission":null,"inputSchema":{"type":"object"}})");
  ToolListItem full{"shell", "Run", {}, ToolPermissionLevel::AlwaysAllow, Json::object(), Json{{"type", "string"}}};
  EXPECT_EQ(written(full), R"({"name":"shell","description":"Run","parameters":[],"permission":"always_allow",)"
                           R"("inputSchema":{},"outputSchema":{"type":"string"}})");

  NuvexToolCallResponse plain{.content = {Json{{"type", "text"}, {"text", "ok"}}}};
  EXPECT_EQ(written(plain), R"({"content":[{"type":"text","text":"ok"}],"isError":false})");
  NuvexToolCallResponse rich{{}, Json{{"n", 1}}, true, Json{{"k", "v"}}};
  EXPECT_EQ(written(rich), R"({"content":[],"structuredContent":{"n":1},"isError":true,"_meta":{"k":"v"}})");

  EXPECT_EQ(written(PromptTemplateEntry{"system", "d", "default", std::nullopt, false}),
            R"({"name":"system","description":"d","defaultContent":"default","isCustomized":false})");
  EXPECT_EQ(written(GetPromptResponse{"system", "mine", "default", true}),
            R"({"name":"system","content":"mine","defaultContent":"default","isCustomized":true})");
  EXPECT_EQ(written(AppsImportResponse{"app", "Imported"}), R"({"name":"app","message":"Imported"})");
  EXPECT_EQ(written(ReadResourceResponse{Json{{"contents", Json::array()}}}), R"({"result":{"contents":[]}})");
}

}  // namespace
}  // namespace nuvex::protocol_types
