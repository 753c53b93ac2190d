#pragma once

// Turning what the Responses API sends back into conversation records: a
// whole reply into one assistant message and its usage, and the output items
// of a streamed reply into the blocks of its final message. Everything the
// model sends is cleaned of Unicode tag characters on the way in: texts meant
// to be read are also brought to NFC (`sanitize_unicode_tags`), identifiers,
// names and argument strings only lose the tags (`strip_unicode_tags`).

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/usage.hpp"
#include "provider_types/formats/openai_reply.hpp"
#include "provider_types/formats/openai_responses_records.hpp"

namespace nuvex::formats {

// Tool-call ids already given out in one reply.
using SeenToolIds = std::unordered_set<std::string>;

base::Result<conversation::Message> responses_api_to_message(const ResponsesApiResponse& response);

// Counts are copied, never derived from one another; all absent without usage.
conversation::Usage get_responses_usage(const ResponsesApiResponse& response);
conversation::Usage get_responses_usage(const std::optional<ResponseUsage>& usage);

// The blocks of a streamed reply's final message, built from its output
// items. Answer text that already went out as deltas (`text_streamed`) is not
// repeated.
base::Result<std::vector<conversation::MessageContentBlock>> process_streaming_output_items(
    const std::vector<ResponseOutputItemInfo>& items, bool text_streamed);

// The summaries joined by line feeds as a thinking block; nothing when that
// text is empty.
std::optional<conversation::MessageContentBlock> reasoning_from_summary(const std::vector<SummaryText>& summary);

// The id without tag characters, recorded in `seen`; fails when it was
// already there.
base::Result<std::string> sanitize_tool_request_id(std::string_view id, SeenToolIds& seen);

// The argument text of a function call as a cleaned JSON value. Text that is
// not JSON is repaired where it can be; nothing means no repair made sense of
// it. Fails only on a key that is repeated once cleaned.
base::Result<std::optional<Json>> parse_tool_arguments(std::string_view arguments);

// Strings and keys without tag characters, at every depth; fails when two
// keys of one object become equal.
base::Result<Json> sanitize_tool_arguments(Json value);

// A reply that stopped because it reached its output-token limit.
bool response_reached_output_token_limit(std::string_view status,
                                         const std::optional<ResponseIncompleteDetails>& details);

// The empty assistant message that marks a reply cut at the output-token
// limit, the same for both APIs.
using openai::output_token_limit_marker;

}  // namespace nuvex::formats
