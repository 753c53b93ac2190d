#include "protocol_types/custom_notifications.hpp"

#include "base/record_codec.hpp"

namespace nuvex::protocol_types {

namespace codec = base::codec;

namespace {

constexpr auto kSessionUsageUpdate = codec::record<SessionUsageUpdate>(
    "SessionUsageUpdate", codec::required("used", &SessionUsageUpdate::used),
    codec::required("contextLimit", &SessionUsageUpdate::context_limit),
    codec::required("accumulatedInputTokens", &SessionUsageUpdate::accumulated_input_tokens),
    codec::required("accumulatedOutputTokens", &SessionUsageUpdate::accumulated_output_tokens),
    codec::optional("accumulatedCost", &SessionUsageUpdate::accumulated_cost));

constexpr auto kStatusKinds = codec::choices<StatusMessage::Kind>(
    {{"notice", StatusMessage::Kind::Notice}, {"progress", StatusMessage::Kind::Progress}});

constexpr auto kStatusMessageUpdate =
    codec::record<StatusMessageUpdate>("StatusMessageUpdate", codec::required("status", &StatusMessageUpdate::status));

constexpr auto kCostSources = codec::choices<CostSourceData>(
    {{"provider_reported", CostSourceData::ProviderReported}, {"estimated", CostSourceData::Estimated}});

constexpr auto kMessageUsageData = codec::record<MessageUsageData>(
    "MessageUsageData", codec::optional("inputTokens", &MessageUsageData::input_tokens),
    codec::optional("outputTokens", &MessageUsageData::output_tokens),
    codec::optional("totalTokens", &MessageUsageData::total_tokens),
    codec::optional("cacheReadTokens", &MessageUsageData::cache_read_tokens),
    codec::optional("cacheWriteTokens", &MessageUsageData::cache_write_tokens),
    codec::optional("cost", &MessageUsageData::cost), codec::optional("costSource", &MessageUsageData::cost_source),
    codec::optional("elapsedMs", &MessageUsageData::elapsed_ms),
    codec::optional("timeToFirstTokenMs", &MessageUsageData::time_to_first_token_ms),
    codec::required("isCompaction", &MessageUsageData::is_compaction));

constexpr auto kMessageUsageUpdate = codec::record<MessageUsageUpdate>(
    "MessageUsageUpdate", codec::optional("messageId", &MessageUsageUpdate::message_id),
    codec::required("usage", &MessageUsageUpdate::usage));

constexpr auto kOutcomes = codec::choices<LiveVoiceInteractionOutcome>(
    {{"stopped", LiveVoiceInteractionOutcome::Stopped}, {"failed", LiveVoiceInteractionOutcome::Failed}});

constexpr auto kLiveVoiceInteractionEndedUpdate = codec::record<LiveVoiceInteractionEndedUpdate>(
    "LiveVoiceInteractionEndedUpdate",
    codec::required("interactionId", &LiveVoiceInteractionEndedUpdate::interaction_id),
    codec::required("outcome", &LiveVoiceInteractionEndedUpdate::outcome));

constexpr auto kSessionUpdates = codec::tagged<NuvexSessionUpdate>(
    "sessionUpdate", "NuvexSessionUpdate", codec::alternative<SessionUsageUpdate>("usage_update"),
    codec::alternative<StatusMessageUpdate>("status_message"), codec::alternative<MessageUsageUpdate>("message_usage"),
    codec::alternative<LiveVoiceInteractionEndedUpdate>("live_voice_interaction_ended"));

constexpr auto kNuvexSessionNotification = codec::record<NuvexSessionNotification>(
    "NuvexSessionNotification", codec::required("sessionId", &NuvexSessionNotification::session_id),
    codec::required("update", &NuvexSessionNotification::update));

constexpr auto kProviderDeviceCodeNotification = codec::record<ProviderDeviceCodeNotification>(
    "ProviderDeviceCodeNotification", codec::required("providerId", &ProviderDeviceCodeNotification::provider_id),
    codec::required("userCode", &ProviderDeviceCodeNotification::user_code),
    codec::required("verificationUri", &ProviderDeviceCodeNotification::verification_uri),
    codec::required("expiresIn", &ProviderDeviceCodeNotification::expires_in));

}  // namespace

Json to_json(const SessionUsageUpdate& record) { return codec::write(kSessionUsageUpdate, record); }

// A union of two kinds that share their one field: the tag, then "message".
Json to_json(const StatusMessage& record) {
  Json out = Json::object();
  out["type"] = codec::write_choice(kStatusKinds, record.kind);
  out["message"] = record.message;
  return out;
}

Json to_json(const StatusMessageUpdate& record) { return codec::write(kStatusMessageUpdate, record); }
Json to_json(CostSourceData value) { return codec::write_choice(kCostSources, value); }
Json to_json(const MessageUsageData& record) { return codec::write(kMessageUsageData, record); }
Json to_json(const MessageUsageUpdate& record) { return codec::write(kMessageUsageUpdate, record); }
Json to_json(LiveVoiceInteractionOutcome value) { return codec::write_choice(kOutcomes, value); }
Json to_json(const LiveVoiceInteractionEndedUpdate& record) {
  return codec::write(kLiveVoiceInteractionEndedUpdate, record);
}
Json to_json(const NuvexSessionUpdate& update) { return codec::write_union(kSessionUpdates, update); }
Json to_json(const NuvexSessionNotification& record) { return codec::write(kNuvexSessionNotification, record); }
Json to_json(const ProviderDeviceCodeNotification& record) {
  return codec::write(kProviderDeviceCodeNotification, record);
}

OutgoingNotification NuvexSessionNotification::to_notification() const {
  return {std::string(kNuvexSessionUpdateMethod), to_json(*this)};
}

OutgoingNotification ProviderDeviceCodeNotification::to_notification() const {
  return {std::string(kProviderDeviceCodeMethod), to_json(*this)};
}

}  // namespace nuvex::protocol_types
