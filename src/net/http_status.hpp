#pragma once

#include <string_view>

namespace nuvex::net {

// The standard reason phrase of an HTTP status code ("Not Found"), or the
// empty text for a code that has none.
std::string_view reason_phrase(int status);

}  // namespace nuvex::net
