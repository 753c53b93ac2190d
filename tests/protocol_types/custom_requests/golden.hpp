#pragma once

// Golden-table checks for wire records: a JSON text reads into the record and
// writes back as the same text, or is refused with the reader's exact text.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/record.hpp"

namespace nuvex::protocol_types::golden {

// Reads `text` as T and writes it back; the result should equal `text`.
template <class T>
std::string round_trip(std::string_view text) {
  auto record = base::read_json_text<T>(text);
  if (!record) return "refused: " + record.error().full_message();
  return base::write_compact(*record);
}

template <class T>
std::string written(const T& record) {
  return base::write_compact(record);
}

// The reader's message, or "read" when the text was accepted.
template <class T>
std::string refusal(std::string_view text) {
  auto record = base::read_json_text<T>(text);
  if (record) return "read";
  return record.error().full_message();
}

}  // namespace nuvex::protocol_types::golden
