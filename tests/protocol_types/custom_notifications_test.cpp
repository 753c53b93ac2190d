#include "protocol_types/custom_notifications.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/record.hpp"
#include "protocol_types/custom_requests/empty_response.hpp"
#include "protocol_types/custom_requests/tools.hpp"

namespace nuvex::protocol_types {
namespace {

std::string update_text(const NuvexSessionUpdate& update) { return base::to_compact(to_json(update)); }

TEST(CustomNotifications, SessionUpdatesWriteTheTagFirstAndLeaveOutOnlyWhatMayBeLeftOut) {
  struct Case {
    NuvexSessionUpdate update;
    const char* json;
  };
  const std::vector<Case> cases = {
      {StatusMessageUpdate{{StatusMessage::Kind::Progress, "Indexing"}},
       R"({"sessionUpdate":"status_message","status":{"type":"progress","message":"Indexing"}})"},
      {StatusMessageUpdate{{StatusMessage::Kind::Notice, "Done"}},
       R"({"sessionUpdate":"status_message","status":{"type":"notice","message":"Done"}})"},
      // Every absent usage field is left out; "isCompaction" never is.
      {MessageUsageUpdate{.message_id = std::nullopt, .usage = {.output_tokens = 12}},
       R"({"sessionUpdate":"message_usage","usage":{"outputTokens":12,"isCompaction":false}})"},
      {MessageUsageUpdate{"m1", {1, 2, 3, 4, 5, 0.25, CostSourceData::Estimated, 900, 120, true}},
       R"({"sessionUpdate":"message_usage","messageId":"m1","usage":{"inputTokens":1,"outputTokens":2,)"
       R"("totalTokens":3,"cacheReadTokens":4,"cacheWriteTokens":5,"cost":0.25,"costSource":"estimated",)"
       R"("elapsedMs":900,"timeToFirstTokenMs":120,"isCompaction":true}})"},
      {SessionUsageUpdate{100, 200000, 70, 30, std::nullopt},
       R"({"sessionUpdate":"usage_update","used":100,"contextLimit":200000,"accumulatedInputTokens":70,)"
       R"("accumulatedOutputTokens":30})"},
      {SessionUsageUpdate{1, 2, 3, 4, 0.5},
       R"({"sessionUpdate":"usage_update","used":1,"contextLimit":2,"accumulatedInputTokens":3,)"
       R"("accumulatedOutputTokens":4,"accumulatedCost":0.5})"},
      {LiveVoiceInteractionEndedUpdate{"i1", LiveVoiceInteractionOutcome::Failed},
       R"({"sessionUpdate":"live_voice_interaction_ended","interactionId":"i1","outcome":"failed"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_text(c.update), c.json);

  MessageUsageUpdate provider_cost{.usage = {.cost_source = CostSourceData::ProviderReported}};
  EXPECT_EQ(update_text(provider_cost),
            R"({"sessionUpdate":"message_usage","usage":{"costSource":"provider_reported","isCompaction":false}})");
}

TEST(CustomNotifications, EachRecordBecomesItsOwnNotification) {
  NuvexSessionNotification session{"s1", StatusMessageUpdate{{StatusMessage::Kind::Notice, "hi"}}};
  auto sent = session.to_notification();
  EXPECT_EQ(sent.method, "_nuvex/unstable/session/update");
  EXPECT_EQ(
      base::to_compact(sent.params),
      R"({"sessionId":"s1","update":{"sessionUpdate":"status_message","status":{"type":"notice","message":"hi"}}})");

  ProviderDeviceCodeNotification code{"github", "ABCD-1234", "https://example.test/device", 900};
  auto device = code.to_notification();
  EXPECT_EQ(device.method, "_nuvex/unstable/providers/authentication/device-code");
  EXPECT_EQ(base::to_compact(device.params),
            R"({"providerId":"github","userCode":"ABCD-1234","verificationUri":"https://example.test/device",)"
            R"("expiresIn":900})");
}

TEST(EmptyResponses, AreWrittenAsAnEmptyObjectAndReadFromAnyObject) {
  EXPECT_EQ(base::write_compact(EmptyResponse{}), "{}");
  EXPECT_EQ(base::write_compact(SetToolPermissionsResponse{}), "{}");
  for (const char* text : {"{}", R"({"foo":1})", "[]"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(base::read_json_text<EmptyResponse>(text));
  }
  auto refused = base::read_json_text<EmptyResponse>(R"("x")");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_message(), R"(invalid type: string "x", expected struct EmptyResponse)");
}

}  // namespace
}  // namespace nuvex::protocol_types
