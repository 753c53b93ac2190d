#pragma once

// The records a Responses API reply is read into: the whole reply, and the
// events of a streamed one. They are only ever read. Readers ignore keys they
// do not list, read null of an optional key as absent, and refuse output
// items and content blocks of kinds not listed here, which fails the whole
// record holding them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/record.hpp"

namespace nuvex::formats {

using base::Json;
using base::Result;
using base::Tag;

struct SummaryText {
  std::string text;
  bool operator==(const SummaryText&) const = default;
};

struct ResponseReasoningInfo {
  std::optional<std::string> effort;
  std::optional<std::string> summary;
  bool operator==(const ResponseReasoningInfo&) const = default;
};

struct InputTokensDetails {
  std::optional<std::int32_t> cached_tokens;
  std::optional<std::int32_t> cache_write_tokens;
  bool operator==(const InputTokensDetails&) const = default;
};

struct ResponseUsage {
  std::int32_t input_tokens = 0;
  std::int32_t output_tokens = 0;
  std::int32_t total_tokens = 0;
  std::optional<InputTokensDetails> input_tokens_details;
  bool operator==(const ResponseUsage&) const = default;
};

struct ResponseIncompleteDetails {
  std::optional<std::string> reason;
  bool operator==(const ResponseIncompleteDetails&) const = default;
};

// One entry of a whole reply's message content, tagged by "type".
struct ResponseContentBlock {
  struct OutputText {  // "output_text"
    std::string text;
    std::optional<std::vector<Json>> annotations;
    bool operator==(const OutputText&) const = default;
  };
  struct Refusal {  // "refusal"
    std::string refusal;
    bool operator==(const Refusal&) const = default;
  };
  struct ReasoningText {  // "reasoning_text"
    std::string text;
    bool operator==(const ReasoningText&) const = default;
  };
  struct ToolCall {  // "tool_call"
    std::string id;
    std::string name;
    Json input;  // any value, null included
    bool operator==(const ToolCall&) const = default;
  };

  std::variant<OutputText, Refusal, ReasoningText, ToolCall> value;
  bool operator==(const ResponseContentBlock&) const = default;
};

// One part of a streamed message item, tagged by "type". Unlike the whole
// reply's block, a tool call carries its arguments as unparsed text.
struct ContentBlockPart {
  struct OutputText {  // "output_text"
    std::string text;
    std::optional<std::vector<Json>> annotations;
    std::optional<std::vector<Json>> logprobs;
    bool operator==(const OutputText&) const = default;
  };
  using Refusal = ResponseContentBlock::Refusal;              // "refusal"
  using ReasoningText = ResponseContentBlock::ReasoningText;  // "reasoning_text"
  struct ToolCall {                                           // "tool_call"
    std::string id;
    std::string name;
    std::string arguments;
    bool operator==(const ToolCall&) const = default;
  };

  std::variant<OutputText, Refusal, ReasoningText, ToolCall> value;
  bool operator==(const ContentBlockPart&) const = default;
};

struct ReasoningItem {
  std::optional<std::string> id;
  std::vector<SummaryText> summary;  // missing reads as empty
  bool operator==(const ReasoningItem&) const = default;
};

struct FunctionCallItem {
  std::optional<std::string> id;
  std::optional<std::string> status;
  std::optional<std::string> call_id;
  std::string name;
  std::string arguments;  // JSON text, parsed only on conversion
  bool operator==(const FunctionCallItem&) const = default;
};

// An output item, tagged by "type": "reasoning", "message", "function_call".
// `Content` is the kind of a message's parts: blocks of a whole reply, parts
// of a streamed one.
template <class Content>
struct OutputItem {
  using Reasoning = ReasoningItem;
  struct Message {
    std::optional<std::string> id;
    std::optional<std::string> status;
    std::string role;
    std::vector<Content> content;
    bool operator==(const Message&) const = default;
  };
  using FunctionCall = FunctionCallItem;

  std::variant<Reasoning, Message, FunctionCall> value;
  bool operator==(const OutputItem&) const = default;
};

using ResponseOutputItem = OutputItem<ResponseContentBlock>;
using ResponseOutputItemInfo = OutputItem<ContentBlockPart>;

// A whole, non-streamed reply.
struct ResponsesApiResponse {
  std::string id;
  std::string object;
  std::int64_t created_at = 0;
  std::string status;
  std::string model;
  std::vector<ResponseOutputItem> output;
  std::optional<ResponseReasoningInfo> reasoning;
  std::optional<ResponseUsage> usage;
  bool operator==(const ResponsesApiResponse&) const = default;
};

// The response snapshot that the "response.*" events carry.
struct ResponseMetadata {
  std::string id;
  std::string object;
  std::int64_t created_at = 0;
  std::string status;
  std::string model;
  std::vector<ResponseOutputItemInfo> output;  // missing reads as empty
  std::optional<ResponseUsage> usage;
  std::optional<ResponseReasoningInfo> reasoning;
  std::optional<ResponseIncompleteDetails> incomplete_details;
  bool operator==(const ResponseMetadata&) const = default;
};

// One event of a streamed reply, tagged by "type" (the tag is given beside
// each variant).
struct ResponsesStreamEvent {
  struct ResponseCreated {  // "response.created"
    std::int32_t sequence_number = 0;
    ResponseMetadata response;
  };
  struct ResponseInProgress {  // "response.in_progress"
    std::int32_t sequence_number = 0;
    ResponseMetadata response;
  };
  struct OutputItemAdded {  // "response.output_item.added"
    std::int32_t sequence_number = 0;
    std::int32_t output_index = 0;
    ResponseOutputItemInfo item;
  };
  struct ContentBlockPartAdded {  // "response.content_part.added"
    std::int32_t sequence_number = 0;
    std::string item_id;
    std::int32_t output_index = 0;
    std::int32_t content_index = 0;
    ContentBlockPart part;
  };
  struct OutputTextDelta {  // "response.output_text.delta"
    std::int32_t sequence_number = 0;
    std::string item_id;
    std::int32_t output_index = 0;
    std::int32_t content_index = 0;
    std::string delta;
    std::optional<std::vector<Json>> logprobs;
    std::optional<std::string> obfuscation;
  };
  struct OutputItemDone {  // "response.output_item.done"
    std::int32_t sequence_number = 0;
    std::int32_t output_index = 0;
    ResponseOutputItemInfo item;
  };
  struct ContentBlockPartDone {  // "response.content_part.done"
    std::int32_t sequence_number = 0;
    std::string item_id;
    std::int32_t output_index = 0;
    std::int32_t content_index = 0;
    ContentBlockPart part;
  };
  struct OutputTextDone {  // "response.output_text.done"
    std::int32_t sequence_number = 0;
    std::string item_id;
    std::int32_t output_index = 0;
    std::int32_t content_index = 0;
    std::string text;
    std::optional<std::vector<Json>> logprobs;
  };
  struct ResponseCompleted {  // "response.completed"
    std::int32_t sequence_number = 0;
    ResponseMetadata response;
  };
  struct ResponseIncomplete {  // "response.incomplete"
    std::int32_t sequence_number = 0;
    ResponseMetadata response;
  };
  struct ResponseFailed {  // "response.failed"
    std::int32_t sequence_number = 0;
    Json error;
  };
  struct FunctionCallArgumentsDelta {  // "response.function_call_arguments.delta"
    std::int32_t sequence_number = 0;
    std::string item_id;
    std::int32_t output_index = 0;
    std::string delta;
    std::optional<std::string> obfuscation;
  };
  struct FunctionCallArgumentsDone {  // "response.function_call_arguments.done"
    std::int32_t sequence_number = 0;
    std::string item_id;
    std::int32_t output_index = 0;
    std::string arguments;
  };
  struct RefusalDelta {  // "response.refusal.delta"
    std::int32_t sequence_number = 0;
    std::string item_id;
    std::int32_t output_index = 0;
    std::int32_t content_index = 0;
    std::string delta;
  };
  struct RefusalDone {  // "response.refusal.done"
    std::int32_t sequence_number = 0;
    std::string item_id;
    std::int32_t output_index = 0;
    std::int32_t content_index = 0;
    std::string refusal;
  };
  struct Error {  // "error"
    Json error;
  };
  struct Keepalive {  // "keepalive"
    std::optional<std::int32_t> sequence_number;
  };

  using Value = std::variant<ResponseCreated, ResponseInProgress, OutputItemAdded, ContentBlockPartAdded,
                             OutputTextDelta, OutputItemDone, ContentBlockPartDone, OutputTextDone, ResponseCompleted,
                             ResponseIncomplete, ResponseFailed, FunctionCallArgumentsDelta, FunctionCallArgumentsDone,
                             RefusalDelta, RefusalDone, Error, Keepalive>;
  Value value;

  // Whether `type` is the tag of one of the variants.
  static bool is_known_type(std::string_view type);
};

// Each reader consumes the value it is given (texts are moved out).
Result<SummaryText> from_json(Json& v, Tag<SummaryText>);
Result<ResponseReasoningInfo> from_json(Json& v, Tag<ResponseReasoningInfo>);
Result<InputTokensDetails> from_json(Json& v, Tag<InputTokensDetails>);
Result<ResponseUsage> from_json(Json& v, Tag<ResponseUsage>);
Result<ResponseIncompleteDetails> from_json(Json& v, Tag<ResponseIncompleteDetails>);
Result<ResponseContentBlock> from_json(Json& v, Tag<ResponseContentBlock>);
Result<ContentBlockPart> from_json(Json& v, Tag<ContentBlockPart>);
Result<ResponseOutputItem> from_json(Json& v, Tag<ResponseOutputItem>);
Result<ResponseOutputItemInfo> from_json(Json& v, Tag<ResponseOutputItemInfo>);
Result<ResponsesApiResponse> from_json(Json& v, Tag<ResponsesApiResponse>);
Result<ResponseMetadata> from_json(Json& v, Tag<ResponseMetadata>);
Result<ResponsesStreamEvent> from_json(Json& v, Tag<ResponsesStreamEvent>);

}  // namespace nuvex::formats
