#pragma once

// The streamed reply of an Ollama server: a Chat Completions stream whose
// text may hold tool calls written as tags (ollama_text_tools.hpp).
//
// Text streams on as it comes until the reply's text so far holds the
// opening of a function tag; from there on text is held back, and when the
// stream ends the held text is read for calls. A piece of text that ends in
// what may be the start of that opening waits for the next piece, so a tag
// cut between two chunks is held back whole. Messages with anything but text
// (native tool calls, reasoning) and items without a message pass on at once.
//
// At the end of a reply with held-back text:
//   - with at least one call: one assistant message without id, holding the
//     part of the leading text the caller has not been given yet, then the
//     tool requests;
//   - with none: the held-back text as one text message with a generated id.
// Either carries the newest usage when that rode on a held-back message (the
// turn adds usages up, so none may come twice and the newest must come), and
// the output-limit flag of any held-back message.
//
// Errors of the body and of the decoder are passed on and end the stream
// without the closing message. A pull with a cancelled token returns nothing,
// as the decoder below does, and makes nothing of the held text.

#include <string>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::formats::ollama {

// The reply from the body chunks as they come off the wire, cut anywhere.
provider_types::MessageStream response_to_streaming_message(base::Stream<base::Result<std::string>> body);

// The same from a stream of whole lines without their line ends.
provider_types::MessageStream response_to_streaming_message_from_lines(base::Stream<base::Result<std::string>> lines);

}  // namespace nuvex::formats::ollama
