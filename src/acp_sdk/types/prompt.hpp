#pragma once

// One prompt turn: the user's prompt, why the turn stopped and what it cost,
// and the notification that cancels it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acp_sdk/types/content.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::acp_sdk {

struct PromptRequest {
  std::string session_id;  // "sessionId"
  std::vector<ContentBlock> prompt;
  std::optional<Json> meta;  // "_meta"
  bool operator==(const PromptRequest&) const = default;
};

// "end_turn", "max_tokens", "max_turn_requests", "refusal", "cancelled".
enum class StopReason { EndTurn, MaxTokens, MaxTurnRequests, Refusal, Cancelled };

struct Usage {
  std::uint64_t total_tokens = 0;                    // "totalTokens"
  std::uint64_t input_tokens = 0;                    // "inputTokens"
  std::uint64_t output_tokens = 0;                   // "outputTokens"
  std::optional<std::uint64_t> thought_tokens;       // "thoughtTokens"
  std::optional<std::uint64_t> cached_read_tokens;   // "cachedReadTokens"
  std::optional<std::uint64_t> cached_write_tokens;  // "cachedWriteTokens"
  std::optional<Json> meta;
  bool operator==(const Usage&) const = default;
};

struct PromptResponse {
  StopReason stop_reason = StopReason::EndTurn;  // "stopReason"
  std::optional<Usage> usage;
  std::optional<Json> meta;
  bool operator==(const PromptResponse&) const = default;
};

// "session/cancel": stop the session's running turn.
struct CancelNotification {
  std::string session_id;
  std::optional<Json> meta;
  bool operator==(const CancelNotification&) const = default;
};

Json to_json(const PromptRequest& v);
Result<PromptRequest> from_json(Json& v, Tag<PromptRequest>);
Json to_json(StopReason v);
Result<StopReason> from_json(Json& v, Tag<StopReason>);
Json to_json(const Usage& v);
Result<Usage> from_json(Json& v, Tag<Usage>);
Json to_json(const PromptResponse& v);
Result<PromptResponse> from_json(Json& v, Tag<PromptResponse>);
Json to_json(const CancelNotification& v);
Result<CancelNotification> from_json(Json& v, Tag<CancelNotification>);

}  // namespace nuvex::acp_sdk
