#pragma once

// Reading the lines of an imported text, shared by format detection and the
// transcript converters.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace nuvex::session::import_formats::detail {

using base::Json;

// The lines of `text` split at "\n", a "\r" before it dropped.
std::vector<std::string_view> split_lines(std::string_view text);
// Empty once Unicode white space is trimmed from both ends.
bool is_blank(std::string_view line);

// Every non-blank line that parses as JSON, in file order.
std::vector<Json> read_entries(std::span<const std::string_view> lines);

// The member `key` of an object; null for anything else.
const Json* member(const Json& object, std::string_view key);
// The same when it is a string.
const std::string* string_at(const Json& object, std::string_view key);
// The same on a tree the caller owns, so that its members can be moved out.
Json* member(Json& object, std::string_view key);
std::string* string_at(Json& object, std::string_view key);

}  // namespace nuvex::session::import_formats::detail
