#pragma once

// Schemas write `pattern` in ECMA-262 syntax; PCRE2 (in its Unicode mode)
// reads most of it the same way. This rewrites the parts it does not:
// `\d` and `\w` are ASCII-only in ECMA-262, and `\uXXXX` (surrogate pairs
// included) and `\u{X...}` escapes become `\x{...}`.

#include <string>
#include <string_view>

namespace nuvex::json_schema::detail {

std::string ecma_to_pcre(std::string_view pattern);

}  // namespace nuvex::json_schema::detail
