#include "provider_types/formats/openai_responses_records.hpp"

#include <algorithm>

#include "base/record_codec.hpp"

namespace nuvex::formats {

namespace codec = base::codec;

namespace {

using B = ResponseContentBlock;
using P = ContentBlockPart;
using E = ResponsesStreamEvent;
using Message = ResponseOutputItem::Message;
using MessageInfo = ResponseOutputItemInfo::Message;

// Replies come from servers of every make, so each record reports the first
// failing field of its table whatever the order of the reply.
constexpr auto kSummaryTextFields =
    codec::record<SummaryText>("SummaryText", codec::required("text", &SummaryText::text))
        .objects_only()
        .in_table_order();

constexpr auto kReasoningInfoFields =
    codec::record<ResponseReasoningInfo>("ResponseReasoningInfo",
                                         codec::optional("effort", &ResponseReasoningInfo::effort),
                                         codec::optional("summary", &ResponseReasoningInfo::summary))
        .objects_only()
        .in_table_order();

constexpr auto kInputTokensDetailsFields =
    codec::record<InputTokensDetails>("InputTokensDetails",
                                      codec::optional("cached_tokens", &InputTokensDetails::cached_tokens),
                                      codec::optional("cache_write_tokens", &InputTokensDetails::cache_write_tokens))
        .objects_only()
        .in_table_order();

constexpr auto kUsageFields =
    codec::record<ResponseUsage>("ResponseUsage", codec::required("input_tokens", &ResponseUsage::input_tokens),
                                 codec::required("output_tokens", &ResponseUsage::output_tokens),
                                 codec::required("total_tokens", &ResponseUsage::total_tokens),
                                 codec::optional("input_tokens_details", &ResponseUsage::input_tokens_details))
        .objects_only()
        .in_table_order();

constexpr auto kIncompleteDetailsFields =
    codec::record<ResponseIncompleteDetails>("ResponseIncompleteDetails",
                                             codec::optional("reason", &ResponseIncompleteDetails::reason))
        .objects_only()
        .in_table_order();

constexpr auto kOutputTextFields =
    codec::record<B::OutputText>("OutputText", codec::required("text", &B::OutputText::text),
                                 codec::optional("annotations", &B::OutputText::annotations))
        .objects_only()
        .in_table_order();

constexpr auto kRefusalFields = codec::record<B::Refusal>("Refusal", codec::required("refusal", &B::Refusal::refusal))
                                    .objects_only()
                                    .in_table_order();

constexpr auto kReasoningTextFields =
    codec::record<B::ReasoningText>("ReasoningText", codec::required("text", &B::ReasoningText::text))
        .objects_only()
        .in_table_order();

// The input is any value, null included.
constexpr auto kToolCallFields = codec::record<B::ToolCall>("ToolCall", codec::required("id", &B::ToolCall::id),
                                                            codec::required("name", &B::ToolCall::name),
                                                            codec::required("input", &B::ToolCall::input))
                                     .objects_only()
                                     .in_table_order();

constexpr auto kPartOutputTextFields =
    codec::record<P::OutputText>("OutputText", codec::required("text", &P::OutputText::text),
                                 codec::optional("annotations", &P::OutputText::annotations),
                                 codec::optional("logprobs", &P::OutputText::logprobs))
        .objects_only()
        .in_table_order();

constexpr auto kPartToolCallFields = codec::record<P::ToolCall>("ToolCall", codec::required("id", &P::ToolCall::id),
                                                                codec::required("name", &P::ToolCall::name),
                                                                codec::required("arguments", &P::ToolCall::arguments))
                                         .objects_only()
                                         .in_table_order();

constexpr auto kReasoningItemFields =
    codec::record<ReasoningItem>("ReasoningItem", codec::optional("id", &ReasoningItem::id),
                                 codec::defaulted("summary", &ReasoningItem::summary))
        .objects_only()
        .in_table_order();

constexpr auto kFunctionCallFields =
    codec::record<FunctionCallItem>(
        "FunctionCallItem", codec::optional("id", &FunctionCallItem::id),
        codec::optional("status", &FunctionCallItem::status), codec::optional("call_id", &FunctionCallItem::call_id),
        codec::required("name", &FunctionCallItem::name), codec::required("arguments", &FunctionCallItem::arguments))
        .objects_only()
        .in_table_order();

template <class M>
constexpr auto kMessageFields = codec::record<M>("Message", codec::optional("id", &M::id),
                                                 codec::optional("status", &M::status),
                                                 codec::required("role", &M::role),
                                                 codec::required("content", &M::content))
                                    .objects_only()
                                    .in_table_order();

constexpr auto kResponseFields =
    codec::record<ResponsesApiResponse>("ResponsesApiResponse", codec::required("id", &ResponsesApiResponse::id),
                                        codec::required("object", &ResponsesApiResponse::object),
                                        codec::required("created_at", &ResponsesApiResponse::created_at),
                                        codec::required("status", &ResponsesApiResponse::status),
                                        codec::required("model", &ResponsesApiResponse::model),
                                        codec::required("output", &ResponsesApiResponse::output),
                                        codec::optional("reasoning", &ResponsesApiResponse::reasoning),
                                        codec::optional("usage", &ResponsesApiResponse::usage))
        .objects_only()
        .in_table_order();

constexpr auto kMetadataFields =
    codec::record<ResponseMetadata>(
        "ResponseMetadata", codec::required("id", &ResponseMetadata::id),
        codec::required("object", &ResponseMetadata::object),
        codec::required("created_at", &ResponseMetadata::created_at),
        codec::required("status", &ResponseMetadata::status), codec::required("model", &ResponseMetadata::model),
        codec::defaulted("output", &ResponseMetadata::output), codec::optional("usage", &ResponseMetadata::usage),
        codec::optional("reasoning", &ResponseMetadata::reasoning),
        codec::optional("incomplete_details", &ResponseMetadata::incomplete_details))
        .objects_only()
        .in_table_order();

// The events carrying a response snapshot, a whole output item or one content
// part share their shapes.
template <class T>
constexpr auto kSnapshotEventFields = codec::record<T>("ResponseEvent",
                                                       codec::required("sequence_number", &T::sequence_number),
                                                       codec::required("response", &T::response))
                                          .objects_only()
                                          .in_table_order();

template <class T>
constexpr auto kItemEventFields = codec::record<T>("ItemEvent", codec::required("sequence_number", &T::sequence_number),
                                                   codec::required("output_index", &T::output_index),
                                                   codec::required("item", &T::item))
                                      .objects_only()
                                      .in_table_order();

template <class T>
constexpr auto kPartEventFields = codec::record<T>("PartEvent", codec::required("sequence_number", &T::sequence_number),
                                                   codec::required("item_id", &T::item_id),
                                                   codec::required("output_index", &T::output_index),
                                                   codec::required("content_index", &T::content_index),
                                                   codec::required("part", &T::part))
                                      .objects_only()
                                      .in_table_order();

constexpr auto kOutputTextDeltaFields =
    codec::record<E::OutputTextDelta>("OutputTextDelta",
                                      codec::required("sequence_number", &E::OutputTextDelta::sequence_number),
                                      codec::required("item_id", &E::OutputTextDelta::item_id),
                                      codec::required("output_index", &E::OutputTextDelta::output_index),
                                      codec::required("content_index", &E::OutputTextDelta::content_index),
                                      codec::required("delta", &E::OutputTextDelta::delta),
                                      codec::optional("logprobs", &E::OutputTextDelta::logprobs),
                                      codec::optional("obfuscation", &E::OutputTextDelta::obfuscation))
        .objects_only()
        .in_table_order();

constexpr auto kOutputTextDoneFields =
    codec::record<E::OutputTextDone>(
        "OutputTextDone", codec::required("sequence_number", &E::OutputTextDone::sequence_number),
        codec::required("item_id", &E::OutputTextDone::item_id),
        codec::required("output_index", &E::OutputTextDone::output_index),
        codec::required("content_index", &E::OutputTextDone::content_index),
        codec::required("text", &E::OutputTextDone::text), codec::optional("logprobs", &E::OutputTextDone::logprobs))
        .objects_only()
        .in_table_order();

// The error is any value, null included.
constexpr auto kResponseFailedFields =
    codec::record<E::ResponseFailed>("ResponseFailed",
                                     codec::required("sequence_number", &E::ResponseFailed::sequence_number),
                                     codec::required("error", &E::ResponseFailed::error))
        .objects_only()
        .in_table_order();

constexpr auto kArgumentsDeltaFields =
    codec::record<E::FunctionCallArgumentsDelta>(
        "FunctionCallArgumentsDelta",
        codec::required("sequence_number", &E::FunctionCallArgumentsDelta::sequence_number),
        codec::required("item_id", &E::FunctionCallArgumentsDelta::item_id),
        codec::required("output_index", &E::FunctionCallArgumentsDelta::output_index),
        codec::required("delta", &E::FunctionCallArgumentsDelta::delta),
        codec::optional("obfuscation", &E::FunctionCallArgumentsDelta::obfuscation))
        .objects_only()
        .in_table_order();

constexpr auto kArgumentsDoneFields =
    codec::record<E::FunctionCallArgumentsDone>(
        "FunctionCallArgumentsDone", codec::required("sequence_number", &E::FunctionCallArgumentsDone::sequence_number),
        codec::required("item_id", &E::FunctionCallArgumentsDone::item_id),
        codec::required("output_index", &E::FunctionCallArgumentsDone::output_index),
        codec::required("arguments", &E::FunctionCallArgumentsDone::arguments))
        .objects_only()
        .in_table_order();

constexpr auto kRefusalDeltaFields =
    codec::record<E::RefusalDelta>("RefusalDelta",
                                   codec::required("sequence_number", &E::RefusalDelta::sequence_number),
                                   codec::required("item_id", &E::RefusalDelta::item_id),
                                   codec::required("output_index", &E::RefusalDelta::output_index),
                                   codec::required("content_index", &E::RefusalDelta::content_index),
                                   codec::required("delta", &E::RefusalDelta::delta))
        .objects_only()
        .in_table_order();

constexpr auto kRefusalDoneFields =
    codec::record<E::RefusalDone>("RefusalDone", codec::required("sequence_number", &E::RefusalDone::sequence_number),
                                  codec::required("item_id", &E::RefusalDone::item_id),
                                  codec::required("output_index", &E::RefusalDone::output_index),
                                  codec::required("content_index", &E::RefusalDone::content_index),
                                  codec::required("refusal", &E::RefusalDone::refusal))
        .objects_only()
        .in_table_order();

constexpr auto kErrorFields =
    codec::record<E::Error>("Error", codec::required("error", &E::Error::error)).objects_only().in_table_order();

constexpr auto kKeepaliveFields =
    codec::record<E::Keepalive>("Keepalive", codec::optional("sequence_number", &E::Keepalive::sequence_number))
        .objects_only()
        .in_table_order();

constexpr auto kContentBlocks = codec::tagged<ResponseContentBlock>(
    "type", "ResponseContentBlock", codec::alternative<B::OutputText>("output_text"),
    codec::alternative<B::Refusal>("refusal"), codec::alternative<B::ReasoningText>("reasoning_text"),
    codec::alternative<B::ToolCall>("tool_call"));

constexpr auto kContentParts = codec::tagged<ContentBlockPart>(
    "type", "ContentBlockPart", codec::alternative<P::OutputText>("output_text"),
    codec::alternative<P::Refusal>("refusal"), codec::alternative<P::ReasoningText>("reasoning_text"),
    codec::alternative<P::ToolCall>("tool_call"));

constexpr auto kOutputItems = codec::tagged<ResponseOutputItem>(
    "type", "ResponseOutputItem", codec::alternative<ReasoningItem>("reasoning"),
    codec::alternative<Message>("message"), codec::alternative<FunctionCallItem>("function_call"));

constexpr auto kOutputItemInfos = codec::tagged<ResponseOutputItemInfo>(
    "type", "ResponseOutputItemInfo", codec::alternative<ReasoningItem>("reasoning"),
    codec::alternative<MessageInfo>("message"), codec::alternative<FunctionCallItem>("function_call"));

constexpr auto kEvents = codec::tagged<ResponsesStreamEvent>(
    "type", "ResponsesStreamEvent", codec::alternative<E::ResponseCreated>("response.created"),
    codec::alternative<E::ResponseInProgress>("response.in_progress"),
    codec::alternative<E::OutputItemAdded>("response.output_item.added"),
    codec::alternative<E::ContentBlockPartAdded>("response.content_part.added"),
    codec::alternative<E::OutputTextDelta>("response.output_text.delta"),
    codec::alternative<E::OutputItemDone>("response.output_item.done"),
    codec::alternative<E::ContentBlockPartDone>("response.content_part.done"),
    codec::alternative<E::OutputTextDone>("response.output_text.done"),
    codec::alternative<E::ResponseCompleted>("response.completed"),
    codec::alternative<E::ResponseIncomplete>("response.incomplete"),
    codec::alternative<E::ResponseFailed>("response.failed"),
    codec::alternative<E::FunctionCallArgumentsDelta>("response.function_call_arguments.delta"),
    codec::alternative<E::FunctionCallArgumentsDone>("response.function_call_arguments.done"),
    codec::alternative<E::RefusalDelta>("response.refusal.delta"),
    codec::alternative<E::RefusalDone>("response.refusal.done"), codec::alternative<E::Error>("error"),
    codec::alternative<E::Keepalive>("keepalive"));

}  // namespace

// The alternatives of the tagged records, found by argument-dependent lookup
// from their kind tables.
static Result<B::OutputText> from_json(Json& v, Tag<B::OutputText>) { return codec::read(kOutputTextFields, v); }
static Result<B::Refusal> from_json(Json& v, Tag<B::Refusal>) { return codec::read(kRefusalFields, v); }
static Result<B::ReasoningText> from_json(Json& v, Tag<B::ReasoningText>) {
  return codec::read(kReasoningTextFields, v);
}
static Result<B::ToolCall> from_json(Json& v, Tag<B::ToolCall>) { return codec::read(kToolCallFields, v); }
static Result<P::OutputText> from_json(Json& v, Tag<P::OutputText>) { return codec::read(kPartOutputTextFields, v); }
static Result<P::ToolCall> from_json(Json& v, Tag<P::ToolCall>) { return codec::read(kPartToolCallFields, v); }
static Result<ReasoningItem> from_json(Json& v, Tag<ReasoningItem>) { return codec::read(kReasoningItemFields, v); }
static Result<FunctionCallItem> from_json(Json& v, Tag<FunctionCallItem>) {
  return codec::read(kFunctionCallFields, v);
}
static Result<Message> from_json(Json& v, Tag<Message>) { return codec::read(kMessageFields<Message>, v); }
static Result<MessageInfo> from_json(Json& v, Tag<MessageInfo>) { return codec::read(kMessageFields<MessageInfo>, v); }
static Result<E::ResponseCreated> from_json(Json& v, Tag<E::ResponseCreated>) {
  return codec::read(kSnapshotEventFields<E::ResponseCreated>, v);
}
static Result<E::ResponseInProgress> from_json(Json& v, Tag<E::ResponseInProgress>) {
  return codec::read(kSnapshotEventFields<E::ResponseInProgress>, v);
}
static Result<E::ResponseCompleted> from_json(Json& v, Tag<E::ResponseCompleted>) {
  return codec::read(kSnapshotEventFields<E::ResponseCompleted>, v);
}
static Result<E::ResponseIncomplete> from_json(Json& v, Tag<E::ResponseIncomplete>) {
  return codec::read(kSnapshotEventFields<E::ResponseIncomplete>, v);
}
static Result<E::OutputItemAdded> from_json(Json& v, Tag<E::OutputItemAdded>) {
  return codec::read(kItemEventFields<E::OutputItemAdded>, v);
}
static Result<E::OutputItemDone> from_json(Json& v, Tag<E::OutputItemDone>) {
  return codec::read(kItemEventFields<E::OutputItemDone>, v);
}
static Result<E::ContentBlockPartAdded> from_json(Json& v, Tag<E::ContentBlockPartAdded>) {
  return codec::read(kPartEventFields<E::ContentBlockPartAdded>, v);
}
static Result<E::ContentBlockPartDone> from_json(Json& v, Tag<E::ContentBlockPartDone>) {
  return codec::read(kPartEventFields<E::ContentBlockPartDone>, v);
}
static Result<E::OutputTextDelta> from_json(Json& v, Tag<E::OutputTextDelta>) {
  return codec::read(kOutputTextDeltaFields, v);
}
static Result<E::OutputTextDone> from_json(Json& v, Tag<E::OutputTextDone>) {
  return codec::read(kOutputTextDoneFields, v);
}
static Result<E::ResponseFailed> from_json(Json& v, Tag<E::ResponseFailed>) {
  return codec::read(kResponseFailedFields, v);
}
static Result<E::FunctionCallArgumentsDelta> from_json(Json& v, Tag<E::FunctionCallArgumentsDelta>) {
  return codec::read(kArgumentsDeltaFields, v);
}
static Result<E::FunctionCallArgumentsDone> from_json(Json& v, Tag<E::FunctionCallArgumentsDone>) {
  return codec::read(kArgumentsDoneFields, v);
}
static Result<E::RefusalDelta> from_json(Json& v, Tag<E::RefusalDelta>) { return codec::read(kRefusalDeltaFields, v); }
static Result<E::RefusalDone> from_json(Json& v, Tag<E::RefusalDone>) { return codec::read(kRefusalDoneFields, v); }
static Result<E::Error> from_json(Json& v, Tag<E::Error>) { return codec::read(kErrorFields, v); }
static Result<E::Keepalive> from_json(Json& v, Tag<E::Keepalive>) { return codec::read(kKeepaliveFields, v); }

Result<SummaryText> from_json(Json& v, Tag<SummaryText>) { return codec::read(kSummaryTextFields, v); }
Result<ResponseReasoningInfo> from_json(Json& v, Tag<ResponseReasoningInfo>) {
  return codec::read(kReasoningInfoFields, v);
}
Result<InputTokensDetails> from_json(Json& v, Tag<InputTokensDetails>) {
  return codec::read(kInputTokensDetailsFields, v);
}
Result<ResponseUsage> from_json(Json& v, Tag<ResponseUsage>) { return codec::read(kUsageFields, v); }
Result<ResponseIncompleteDetails> from_json(Json& v, Tag<ResponseIncompleteDetails>) {
  return codec::read(kIncompleteDetailsFields, v);
}
Result<ResponseContentBlock> from_json(Json& v, Tag<ResponseContentBlock>) {
  return codec::read_union(kContentBlocks, v);
}
Result<ContentBlockPart> from_json(Json& v, Tag<ContentBlockPart>) { return codec::read_union(kContentParts, v); }
Result<ResponseOutputItem> from_json(Json& v, Tag<ResponseOutputItem>) { return codec::read_union(kOutputItems, v); }
Result<ResponseOutputItemInfo> from_json(Json& v, Tag<ResponseOutputItemInfo>) {
  return codec::read_union(kOutputItemInfos, v);
}
Result<ResponsesApiResponse> from_json(Json& v, Tag<ResponsesApiResponse>) { return codec::read(kResponseFields, v); }
Result<ResponseMetadata> from_json(Json& v, Tag<ResponseMetadata>) { return codec::read(kMetadataFields, v); }

bool ResponsesStreamEvent::is_known_type(std::string_view type) {
  return std::ranges::find(kEvents.tags, type) != kEvents.tags.end();
}

Result<ResponsesStreamEvent> from_json(Json& v, Tag<ResponsesStreamEvent>) { return codec::read_union(kEvents, v); }

}  // namespace nuvex::formats
