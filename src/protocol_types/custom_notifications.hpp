#pragma once

// The notifications the agent sends to the client besides the standard ACP
// ones: per-session updates (usage totals, status lines, the usage of one
// message, the end of a live-voice interaction) and the device code of a
// provider sign-in. They are only ever written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/record.hpp"

namespace nuvex::protocol_types {

using base::Json;

inline constexpr std::string_view kNuvexSessionUpdateMethod = "_nuvex/unstable/session/update";
inline constexpr std::string_view kProviderDeviceCodeMethod = "_nuvex/unstable/providers/authentication/device-code";

// A JSON-RPC notification ready to send: the method and its params.
struct OutgoingNotification {
  std::string method{};
  Json params{};
  bool operator==(const OutgoingNotification&) const = default;
};

struct SessionUsageUpdate {
  std::uint64_t used = 0;
  std::uint64_t context_limit = 0;
  std::uint64_t accumulated_input_tokens = 0;
  std::uint64_t accumulated_output_tokens = 0;
  // US dollars; absent when no price is known.
  std::optional<double> accumulated_cost{};
  bool operator==(const SessionUsageUpdate&) const = default;
};

struct StatusMessage {
  enum class Kind { Notice, Progress };
  Kind kind = Kind::Notice;
  std::string message{};
  bool operator==(const StatusMessage&) const = default;
};

struct StatusMessageUpdate {
  StatusMessage status{};
  bool operator==(const StatusMessageUpdate&) const = default;
};

enum class CostSourceData { ProviderReported, Estimated };

struct MessageUsageData {
  std::optional<std::int32_t> input_tokens{};
  std::optional<std::int32_t> output_tokens{};
  std::optional<std::int32_t> total_tokens{};
  std::optional<std::int32_t> cache_read_tokens{};
  std::optional<std::int32_t> cache_write_tokens{};
  std::optional<double> cost{};
  std::optional<CostSourceData> cost_source{};
  std::optional<std::uint64_t> elapsed_ms{};
  std::optional<std::uint64_t> time_to_first_token_ms{};
  bool is_compaction = false;
  bool operator==(const MessageUsageData&) const = default;
};

struct MessageUsageUpdate {
  std::optional<std::string> message_id{};
  MessageUsageData usage{};
  bool operator==(const MessageUsageUpdate&) const = default;
};

enum class LiveVoiceInteractionOutcome { Stopped, Failed };

struct LiveVoiceInteractionEndedUpdate {
  std::string interaction_id{};
  LiveVoiceInteractionOutcome outcome = LiveVoiceInteractionOutcome::Stopped;
  bool operator==(const LiveVoiceInteractionEndedUpdate&) const = default;
};

// Tagged by "sessionUpdate": "usage_update", "status_message",
// "message_usage", "live_voice_interaction_ended".
using NuvexSessionUpdate =
    std::variant<SessionUsageUpdate, StatusMessageUpdate, MessageUsageUpdate, LiveVoiceInteractionEndedUpdate>;

struct NuvexSessionNotification {
  std::string session_id{};
  NuvexSessionUpdate update{};
  bool operator==(const NuvexSessionNotification&) const = default;

  OutgoingNotification to_notification() const;
};

struct ProviderDeviceCodeNotification {
  std::string provider_id{};
  std::string user_code{};
  std::string verification_uri{};
  // Seconds until the code expires.
  std::uint64_t expires_in = 0;
  bool operator==(const ProviderDeviceCodeNotification&) const = default;

  OutgoingNotification to_notification() const;
};

Json to_json(const SessionUsageUpdate& record);
Json to_json(const StatusMessage& record);
Json to_json(const StatusMessageUpdate& record);
Json to_json(CostSourceData value);
Json to_json(const MessageUsageData& record);
Json to_json(const MessageUsageUpdate& record);
Json to_json(LiveVoiceInteractionOutcome value);
Json to_json(const LiveVoiceInteractionEndedUpdate& record);
// The tag first, then the payload's fields.
Json to_json(const NuvexSessionUpdate& update);
Json to_json(const NuvexSessionNotification& record);
Json to_json(const ProviderDeviceCodeNotification& record);

}  // namespace nuvex::protocol_types
