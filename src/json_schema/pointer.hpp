#pragma once

// JSON Pointer (RFC 6901) pieces: escaping reference tokens and reading the
// fragment of a same-document `$ref`.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace nuvex::json_schema::detail {

// Appends "/" and the token with "~" and "/" escaped.
void append_token(std::string& pointer, std::string_view token);

// The unescaped tokens of a URI fragment holding a JSON pointer ("/a/b~1c",
// percent-encoded or not); "" is the whole document.
base::Result<std::vector<std::string>> fragment_tokens(std::string_view fragment);

}  // namespace nuvex::json_schema::detail
