#pragma once

// A streamed Gemini reply (streamGenerateContent with server-sent events):
// every part the service sends becomes its own partial assistant message,
// all under one message id per reply, and the last usage seen closes the
// stream. Thought signatures are kept on the tool requests they belong to,
// so that the request side can send them back.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/stream.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/usage.hpp"
#include "provider_types/formats/body_lines.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::formats::google {

using base::Json;

// The longest partial JSON text held while it waits for the lines that end
// it; past this it is dropped with a warning, as a line that long would be.
inline constexpr std::size_t kMaxPendingJson = BodyLines::kMaxLine;

// The reply read from the body chunks as they come off the wire, cut
// anywhere. Only "data: " lines (with the space) carry events; a JSON value
// cut over several lines is put back together. Payloads that cannot be read
// are logged and skipped. An "error" event ends the stream with a
// RequestFailed "Google API error (<status>): <message>"; an input error is
// passed on and ends it too. Pulling runs the decoder on the caller's thread.
provider_types::MessageStream response_to_streaming_message(base::Stream<base::Result<std::string>> body);
// With another cap on the pending partial JSON text than kMaxPendingJson.
provider_types::MessageStream response_to_streaming_message(base::Stream<base::Result<std::string>> body,
                                                            std::size_t max_pending);

// The same from a stream of whole lines without their line ends.
provider_types::MessageStream response_to_streaming_message_from_lines(base::Stream<base::Result<std::string>> lines);

// One part of a candidate's content as a block, or nothing for a part
// without text or call. A "thoughtSignature" of the part replaces
// `last_signature`, which a later call without its own signature takes.
std::optional<conversation::MessageContentBlock> process_response_part_impl(const Json& part,
                                                                            std::optional<std::string>& last_signature);

// {"thoughtSignature": signature}.
Json metadata_with_signature(std::string_view signature);

// The counts of the chunk's "usageMetadata"; all absent without one.
conversation::Usage get_usage(const Json& chunk);

}  // namespace nuvex::formats::google
