#pragma once

// A streamed Anthropic Messages reply read into the agent's provider stream.
// Text arrives as many small assistant messages under the reply's id, so the
// conversation merges them; reasoning, redacted reasoning and tool calls
// arrive as one message each once complete; the usage comes last. Tool calls
// with broken or cut-off arguments become tool requests carrying an error, so
// the model hears what went wrong; an output-limit stop is flagged on an
// empty message; a refusal ends the stream with a provider error.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/stream.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::formats::anthropic {

using base::Json;

// The event's "index" when it is an integer (a negative one included),
// reduced to its low 32 bits; nothing when it is missing, not an integer, or
// above the signed 64-bit range.
std::optional<std::int32_t> block_index(const Json& data);

// The reply read from the body chunks as they come off the wire, cut
// anywhere (StreamingResponse::body). Lines that are no "data:" line, that do
// not parse, or that carry an event this reader does not know are skipped;
// only an input error (passed on as the ProviderError it carries, else a
// stream decode error) or a refusal ends the stream early. Pulling runs the
// decoder on the caller's thread.
provider_types::MessageStream response_to_streaming_message(base::Stream<base::Result<std::string>> body);

// The same from a stream of whole lines without their line ends.
provider_types::MessageStream response_to_streaming_message_from_lines(base::Stream<base::Result<std::string>> lines);

}  // namespace nuvex::formats::anthropic
