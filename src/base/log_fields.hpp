#pragma once

// Reading a record's fields back with their kinds: a field given as a whole
// number comes back as one, any other as its text.

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "base/log.hpp"

namespace nuvex::base::log {

// Calls `visit(key, value)` for each field in order, `value` a
// std::int64_t for a number and a std::string_view for any other field.
template <class Visit>
void for_each_field(const Record& record, Visit&& visit) {
  auto number = record.number_fields.begin();
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    const auto& [key, text] = record.fields[i];
    if (number != record.number_fields.end() && *number == i) {
      ++number;
      std::int64_t n = 0;
      if (std::from_chars(text.data(), text.data() + text.size(), n).ec == std::errc{}) {
        visit(key, n);
        continue;
      }
    }
    visit(key, std::string_view(text));
  }
}

}  // namespace nuvex::base::log
