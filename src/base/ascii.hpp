#pragma once

// ASCII-only case handling for identifiers, schemes and model names, where
// Unicode case rules would be wrong or needlessly slow.

#include <algorithm>
#include <string>
#include <string_view>

namespace nuvex::base {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace nuvex::base
