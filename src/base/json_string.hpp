#pragma once

// Writing one string into a JSON text without a tree node around it, for the
// writers of large answers (a session's export in one string). It leaves out
// base/json.hpp, as base/json_taking.hpp does: json.cpp includes this header
// to hold its definition to the declaration.

#include <string>
#include <string_view>

namespace nuvex::base {

// Appends `text` as a JSON string: exactly what `to_compact(Json(text))`
// writes (U+FFFD for bytes that are not UTF-8 included), without a node
// holding a copy, and a plain run of bytes at a time rather than one
// character at a time.
void append_json_string(std::string& out, std::string_view text);

}  // namespace nuvex::base
