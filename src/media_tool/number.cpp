#include "media_tool/number.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace vestrel {

Result<double> number(std::string_view text, double lo, double hi) {
  // strtod skips leading white space and stops at the first character it
  // cannot take; both would let a malformed argument through.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) != 0) return fail("Invalid numeric bound");
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !std::isfinite(value) || value < lo || value > hi)
    return fail("Invalid numeric bound");
  return value;
}

}  // namespace vestrel
