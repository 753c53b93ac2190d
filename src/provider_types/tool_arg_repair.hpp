#pragma once

// Reading the argument text of a model's tool call. Models wrap the JSON in
// code fences or tags, leave raw line breaks in strings, encode the object
// as a JSON string, or stop mid-way at their output limit. Those mistakes are
// repaired here, except the last: a text that looks cut off is reported
// (`truncation_error_message`), never completed by guessing and run.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace nuvex::provider_types::json {

using base::Json;
using base::Result;

// The arguments as a JSON value, or nothing when no repair makes sense of
// them. An empty text is an empty object.
std::optional<Json> parse_tool_arguments(std::string_view text);

// Why `parse_tool_arguments` gave nothing, with the length and the end of
// the text; nothing for an empty text or one that parses.
std::optional<std::string> truncation_error_message(std::string_view text);

// An open string, a dangling escape, unclosed brackets, or a closer that
// does not match its opener.
bool looks_truncated(std::string_view text);

// Closes an open string and every open bracket; a balanced text comes back
// unchanged.
std::string repair_truncated_json(std::string_view text);

// Escapes every character below U+0020, wherever it stands.
std::string json_escape_control_chars_in_string(std::string_view text);

// A JSON string holding an object (possibly encoded twice more) becomes
// that object; every other value comes back as given.
Json unwrap_double_encoded_object(Json value);

// The text inside a Markdown code fence or a matching XML-like tag around
// the (already trimmed) text.
std::optional<std::string_view> strip_json_wrapper(std::string_view trimmed);

// Parses the text as given, closed, escaped, then escaped and closed; the
// error of the last attempt when none parses.
Result<Json> safely_parse_json(std::string_view text);

}  // namespace nuvex::provider_types::json
