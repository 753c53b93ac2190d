#include "acp_sdk/types/prompt.hpp"

#include "base/record_codec.hpp"

namespace nuvex::acp_sdk {

namespace codec = base::codec;

namespace {

constexpr auto kStopReasons = codec::choices<StopReason>({{"end_turn", StopReason::EndTurn},
                                                          {"max_tokens", StopReason::MaxTokens},
                                                          {"max_turn_requests", StopReason::MaxTurnRequests},
                                                          {"refusal", StopReason::Refusal},
                                                          {"cancelled", StopReason::Cancelled}});

constexpr auto kPromptRequest = codec::record<PromptRequest>(
    "PromptRequest", codec::required("sessionId", &PromptRequest::session_id),
    codec::required("prompt", &PromptRequest::prompt), codec::optional("_meta", &PromptRequest::meta));

constexpr auto kUsage = codec::record<Usage>(
    "Usage", codec::required("totalTokens", &Usage::total_tokens), codec::required("inputTokens", &Usage::input_tokens),
    codec::required("outputTokens", &Usage::output_tokens), codec::optional("thoughtTokens", &Usage::thought_tokens),
    codec::optional("cachedReadTokens", &Usage::cached_read_tokens),
    codec::optional("cachedWriteTokens", &Usage::cached_write_tokens), codec::optional("_meta", &Usage::meta));

constexpr auto kPromptResponse = codec::record<PromptResponse>(
    "PromptResponse", codec::required("stopReason", &PromptResponse::stop_reason),
    codec::optional("usage", &PromptResponse::usage), codec::optional("_meta", &PromptResponse::meta));

constexpr auto kCancelNotification = codec::record<CancelNotification>(
    "CancelNotification", codec::required("sessionId", &CancelNotification::session_id),
    codec::optional("_meta", &CancelNotification::meta));

}  // namespace

Json to_json(StopReason v) { return codec::write_choice(kStopReasons, v); }
Result<StopReason> from_json(Json& v, Tag<StopReason>) { return codec::read_choice(kStopReasons, v); }
Json to_json(const PromptRequest& v) { return codec::write(kPromptRequest, v); }
Result<PromptRequest> from_json(Json& v, Tag<PromptRequest>) { return codec::read(kPromptRequest, v); }
Json to_json(const Usage& v) { return codec::write(kUsage, v); }
Result<Usage> from_json(Json& v, Tag<Usage>) { return codec::read(kUsage, v); }
Json to_json(const PromptResponse& v) { return codec::write(kPromptResponse, v); }
Result<PromptResponse> from_json(Json& v, Tag<PromptResponse>) { return codec::read(kPromptResponse, v); }
Json to_json(const CancelNotification& v) { return codec::write(kCancelNotification, v); }
Result<CancelNotification> from_json(Json& v, Tag<CancelNotification>) { return codec::read(kCancelNotification, v); }

}  // namespace nuvex::acp_sdk
