#include "protocol_types/custom_requests/session.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol_types/custom_requests/golden.hpp"

namespace nuvex::protocol_types {
namespace {

using golden::refusal;
using golden::round_trip;
using golden::written;

TEST(SessionRecords, RequestsReadWithTheirDefaults) {
  struct Case {
    std::string (*check)(std::string_view);
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {round_trip<ExportSessionRequest>, R"({"sessionId":"s1"})", R"({"sessionId":"s1","format":"json"})"},
      {round_trip<ExportSessionRequest>, R"({"sessionId":"s1","format":"markdown"})",
       R"({"sessionId":"s1","format":"markdown"})"},
      {round_trip<SetSessionSystemPromptRequest>, R"({"sessionId":"s1","text":"Be brief"})",
       R"({"sessionId":"s1","mode":"append","text":"Be brief"})"},
      {round_trip<SetSessionSystemPromptRequest>, R"({"text":"x","key":"k","mode":"set","sessionId":"s1"})",
       R"({"sessionId":"s1","mode":"set","key":"k","text":"x"})"},
      {round_trip<SteerSessionRequest>, R"({"sessionId":"s1","expectedRunId":"r1"})",
       R"({"sessionId":"s1","prompt":[],"expectedRunId":"r1"})"},
      {round_trip<SteerSessionRequest>,
       R"({"sessionId":"s1","prompt":[{"type":"text","text":"also this"}],"expectedRunId":"r1"})",
       R"({"sessionId":"s1","prompt":[{"type":"text","text":"also this"}],"expectedRunId":"r1"})"},
      {round_trip<TruncateSessionConversationRequest>, R"({"sessionId":"s","truncateFrom":-3})",
       R"({"sessionId":"s","truncateFrom":-3})"},
      {round_trip<LiveVoiceAvailabilityRequest>, "{}", "{}"},
      {round_trip<LiveVoiceStartRequest>, R"({"sessionId":"s","offerSdp":"v=0","_meta":{"a":1}})",
       R"({"sessionId":"s","offerSdp":"v=0","_meta":{"a":1}})"},
      {round_trip<UpdateSessionProjectRequest>, R"({"sessionId":"s","projectId":null})", R"({"sessionId":"s"})"},
      {round_trip<RenameSessionRequest>, R"(["s","New name"])", R"({"sessionId":"s","title":"New name"})"},
      {round_trip<RemoveSessionExtensionRequest>, R"({"sessionId":"s","extensionKey":"dev","extra":true})",
       R"({"sessionId":"s","extensionKey":"dev"})"},
      {round_trip<AddSessionExtensionRequest>, R"({"sessionId":"s","extension":{"type":"builtin","name":"memory"}})",
       R"({"sessionId":"s","extension":{"type":"builtin","name":"memory"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.in), c.out) << c.in;
}

TEST(SessionRecords, BadRequestsAreRefusedWithTheReadersText) {
  struct Case {
    std::string (*check)(std::string_view);
    const char* in;
    const char* message;
  };
  const std::vector<Case> cases = {
      {refusal<SteerSessionRequest>, R"({"sessionId":"s1"})", "missing field `expectedRunId`"},
      {refusal<TruncateSessionConversationRequest>, R"({"sessionId":"s","truncateFrom":"3"})",
       R"(invalid type: string "3", expected i64)"},
      {refusal<ExportSessionRequest>, R"({"sessionId":"s","format":"pdf"})",
       "unknown variant `pdf`, expected one of `json`, `markdown`"},
      {refusal<RenameSessionRequest>, R"(["s"])",
       "invalid length 1, expected struct RenameSessionRequest with 2 elements"},
      {refusal<GetSessionInfoRequest>, "7", "invalid type: integer `7`, expected struct GetSessionInfoRequest"},
      {refusal<ImportSessionRequest>, R"({"input":null})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.in), c.message) << c.in;
}

TEST(SessionRecords, ResponsesWriteNullOnlyWhereTheyMust) {
  EXPECT_EQ(written(ImportSessionResponse{"s", std::nullopt, std::nullopt, 3}),
            R"({"sessionId":"s","title":null,"updatedAt":null,"messageCount":3})");
  EXPECT_EQ(written(ImportSessionResponse{"s", "T", "2026-01-01T00:00:00Z", 0}),
            R"({"sessionId":"s","title":"T","updatedAt":"2026-01-01T00:00:00Z","messageCount":0})");
  EXPECT_EQ(written(SteerSessionResponse{"r", "m"}), R"({"runId":"r","messageId":"m"})");
  EXPECT_EQ(written(LiveVoiceAvailabilityResponse{LiveVoiceStatus::Ready, "ok"}),
            R"({"status":"ready","message":"ok"})");
  EXPECT_EQ(written(LiveVoiceStartResponse{"i", "v=0"}), R"({"interactionId":"i","answerSdp":"v=0"})");
  EXPECT_EQ(written(ExportSessionResponse{"{}"}), R"({"data":"{}"})");
  EXPECT_EQ(round_trip<GetSessionInfoResponse>(R"({"session":{"sessionId":"s","cwd":"/w","updatedAt":"t"}})"),
            R"({"session":{"sessionId":"s","cwd":"/w","updatedAt":"t"}})");
  EXPECT_EQ(round_trip<GetSessionExtensionsResponse>(
                R"({"extensions":[{"extension":{"type":"platform","name":"todo"},"extensionKey":"todo"}]})"),
            R"({"extensions":[{"extension":{"type":"platform","name":"todo"},"extensionKey":"todo"}]})");
}

TEST(SessionRecords, LogFormsHideTheExtensionServersSecrets) {
  auto request = base::read_json_text<AddSessionExtensionRequest>(
      R"({"sessionId":"s","extension":{"type":"mcp","server":{"name":"gh","command":"gh-mcp","args":[],)"
      R"("env":[{"name":"GITHUB_TOKEN","value":"ghp_1"},{"name":"HOST","value":"h"}]}}})");
  ASSERT_TRUE(request) << request.error().full_message();
  const std::string log = base::to_compact(to_log_json(*request));
  EXPECT_EQ(log.find("ghp_1"), std::string::npos) << log;
  EXPECT_NE(log.find(R"({"name":"GITHUB_TOKEN","value":"***"})"), std::string::npos) << log;
  EXPECT_NE(log.find(R"({"name":"HOST","value":"***"})"), std::string::npos) << log;

  GetSessionExtensionsResponse listed{{SessionExtensionEntry{request->extension, "gh"}}};
  EXPECT_EQ(base::to_compact(to_log_json(listed)).find("ghp_1"), std::string::npos);
}

}  // namespace
}  // namespace nuvex::protocol_types
