#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace nuvex::jinja {

// JSON text as the `tojson` filter writes it: Python's json.dumps with sorted
// keys, ASCII only, ", " and ": " separators (or `indent` spaces per level),
// and '<', '>', '&' and '\'' escaped so the text is safe inside HTML.
// Stops early once the text passes `limit` bytes; the caller tells by its size.
std::string html_safe_json(const base::Json& value, std::optional<std::size_t> indent,
                           std::size_t limit = std::string::npos);

}  // namespace nuvex::jinja
