#pragma once

// Reading a streamed Responses API reply (server-sent events) into partial
// messages. Text deltas go out one by one as they arrive; reasoning, tool
// calls and text that was never streamed are gathered into one final message
// that travels with the usage of the call.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/stream.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/usage.hpp"
#include "provider_types/formats/openai_responses_records.hpp"

namespace nuvex::formats {

using ResponsesStreamChunk =
    std::pair<std::optional<conversation::Message>, std::optional<conversation::ProviderUsage>>;
// An error carries a ProviderError where the failure is the provider's (a
// decode error, a failed response); the caller maps the others.
using ResponsesStreamItem = base::Result<ResponsesStreamChunk>;

// `body` is the reply body in chunks cut anywhere, lines ending in "\n" or
// "\r\n". The result is lazy: a chunk is read only when the consumer asks for
// the next item. It ends after the final message, after "[DONE]" (nothing
// further is read), or after the first error.
base::Stream<ResponsesStreamItem> responses_api_to_streaming_message(base::Stream<base::Result<std::string>> body);

// The field name of an event-stream line: the text before the first ":", or
// the whole line without one. Nothing when it holds anything but ASCII
// letters, digits, "-" and "_".
std::optional<std::string_view> sse_field_name(std::string_view line);

// One event payload. Nothing for a payload whose "type" is missing, not a
// string or not an event this reader knows: such events are skipped. A
// payload that is not JSON, or a known event that fails to read, is a stream
// decode error.
base::Result<std::optional<ResponsesStreamEvent>> parse_responses_stream_event(std::string_view payload);

}  // namespace nuvex::formats
