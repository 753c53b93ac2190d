#pragma once

// Parsing a text that is not needed afterwards, for the readers of large
// messages (a recording or an image sent as base64 in one line). It leaves
// out base/json.hpp: json.cpp includes this header to hold its definition to
// the declaration, and the two must not include each other.

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace nuvex::base {

// `parse_json`, except that the longest string of a large text may keep the
// text's storage instead of being copied out of it. On success `text` is
// left in an unspecified state; on failure it is as it was, for a reader
// that looks at a refused text again.
Result<nlohmann::ordered_json> parse_json_taking(std::string&& text);

}  // namespace nuvex::base
