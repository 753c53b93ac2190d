#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"

namespace nuvex::jinja {

// Python's printf-style `format % args`: conversions s r d i u f F e E g G x
// X o c and %%, with flags, width and precision; `%(key)s` reads `mapping`.
// The error is a message in Python's words, or says the result would pass
// kMaxTextBytes.
base::Expected<std::string, std::string> printf_format(std::string_view format, const std::vector<base::Json>& args,
                                                       const base::Json* mapping);

}  // namespace nuvex::jinja
