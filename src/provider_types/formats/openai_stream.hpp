#pragma once

// A streamed Chat Completions reply: the chunk records, the reading of one
// server-sent "data:" line (including the error objects gateways send in the
// middle of a 200 stream), and the reader that gathers text, reasoning and
// tool-call fragments into partial assistant messages.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/record.hpp"
#include "base/stream.hpp"
#include "provider_types/conversation/usage.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::formats::openai {

using base::Json;
using base::Result;
using base::Tag;

struct ContentBlockPart {
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> thought_signature;  // "thoughtSignature"
  bool operator==(const ContentBlockPart&) const = default;
};

// Plain text, or parts that may carry a thought signature.
using DeltaContentBlock = std::variant<std::string, std::vector<ContentBlockPart>>;

struct DeltaToolCallFunction {
  std::optional<std::string> name;
  std::string arguments;  // absent or null reads as empty
  bool operator==(const DeltaToolCallFunction&) const = default;
};

struct DeltaToolCall {
  std::optional<std::string> id;
  std::optional<std::string> type;
  DeltaToolCallFunction function;
  std::optional<std::int32_t> index;
  // Every other key, in order of appearance.
  Json extra = Json::object();
  bool operator==(const DeltaToolCall&) const = default;
};

struct Delta {
  std::optional<DeltaContentBlock> content;
  std::optional<std::string> role;
  std::optional<std::vector<DeltaToolCall>> tool_calls;
  std::optional<Json> reasoning_details;  // an array
  std::optional<std::string> reasoning;
  std::optional<std::string> reasoning_content;

  // "reasoning_content", else "reasoning"; empty texts count as absent.
  std::optional<std::string_view> reasoning_text() const;
  bool operator==(const Delta&) const = default;
};

struct StreamingChoice {
  Delta delta;
  std::optional<std::int32_t> index;
  // Null and the empty text both read as absent: some servers send "" on
  // every chunk but the last.
  std::optional<std::string> finish_reason;
  bool operator==(const StreamingChoice&) const = default;
};

struct StreamingChunk {
  std::vector<StreamingChoice> choices;
  std::optional<std::int64_t> created;
  std::optional<std::string> id;
  std::optional<Json> usage;
  std::optional<std::string> model;
  bool operator==(const StreamingChunk&) const = default;
};

Result<ContentBlockPart> from_json(Json&, Tag<ContentBlockPart>);
Result<DeltaContentBlock> from_json(Json&, Tag<DeltaContentBlock>);
Result<DeltaToolCallFunction> from_json(Json&, Tag<DeltaToolCallFunction>);
Result<DeltaToolCall> from_json(Json&, Tag<DeltaToolCall>);
Result<Delta> from_json(Json&, Tag<Delta>);
Result<StreamingChoice> from_json(Json&, Tag<StreamingChoice>);
Result<StreamingChunk> from_json(Json&, Tag<StreamingChunk>);

// The trimmed payload of a "data:" line ("data: " and "data:" alike).
std::optional<std::string_view> strip_data_prefix(std::string_view line);

// A chunk; nothing for an object that is neither a chunk nor an error report
// (keep-alives, progress notes); a NetworkError ("Stream decode error: ...")
// for a payload that cannot be read; a ServerError for an error object.
provider_types::ProviderResult<std::optional<StreamingChunk>> parse_streaming_chunk(std::string_view data);

// The readable text of an error value a gateway put in the stream; arrays
// are joined with "; ", and the text is cut at 500 characters.
std::optional<std::string> stream_error_text(const Json& value);
// One element of such a value.
std::optional<std::string> stream_error_text_one(const Json& value);

// (text, thought signature). The parts form joins its text parts and takes
// the first signature among them; its empty text counts as no text.
std::pair<std::optional<std::string>, std::optional<std::string>> extract_content_and_signature(
    std::optional<DeltaContentBlock> content);

// The chunk's usage, only when it counts output tokens and a model name is
// known (the chunk's, else `last_model`).
std::optional<conversation::ProviderUsage> extract_usage_with_output_tokens(const StreamingChunk& chunk,
                                                                            std::optional<std::string_view> last_model);

// The reply read from the body chunks as they come off the wire, cut
// anywhere (StreamingResponse::body). Each line is decoded where it lies in
// its chunk; only a line split across chunks is copied. An input error is
// passed on (as the ProviderError it carries, else a stream decode error)
// and ends the stream. Pulling runs the decoder on the caller's thread.
provider_types::MessageStream response_to_streaming_message(base::Stream<base::Result<std::string>> body);

// The same from a stream of whole lines without their line ends.
provider_types::MessageStream response_to_streaming_message_from_lines(base::Stream<base::Result<std::string>> lines);

}  // namespace nuvex::formats::openai
