#pragma once

// What the three transcript converters share: reading the lines, noting the
// times, counting tokens and making tool results.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/session/import_formats.hpp"
#include "core/session/import_lines.hpp"

namespace nuvex::session::import_formats::detail {

// The entry's "timestamp" when it is a string that reads as RFC 3339.
std::optional<TimePoint> entry_time(const Json& entry);

// First and last noted instants of a transcript.
struct TimeSpan {
  std::optional<TimePoint> first;
  std::optional<TimePoint> last;
  void note(const Json& entry);
  void note(std::optional<TimePoint> t);
  // (created, updated); the current time twice when nothing was noted.
  std::pair<TimePoint, TimePoint> bounds() const;
};

// A message's time: the entry's timestamp in whole seconds, else now.
std::int64_t message_time(const Json& entry);
// The same from the entry's time read once.
std::int64_t message_time(std::optional<TimePoint> entry_time);

conversation::Message new_message(conversation::Role role, std::int64_t created);

// The transcript's directory when non-empty, else the current directory,
// else ".".
std::string working_dir_or_current(std::string_view dir);

// A count of a transcript: integers within the signed 64-bit range, else 0.
std::int64_t read_count(const Json& object, std::string_view key);
// Wrapping addition, as 64-bit sums of outside counts may overflow.
std::int64_t add_wrapping(std::int64_t a, std::int64_t b);
std::int32_t low_32_bits(std::int64_t value);
std::int32_t saturating_add(std::int32_t a, std::int32_t b);

// A tool result: an internal error with `text` as its message, else a
// success holding `text`; tag characters removed either way.
conversation::ToolResult tool_result(std::string text, bool is_error);

// Compact JSON of `value`, or "" when it cannot be written.
std::string compact_or_empty(const Json& value);

// The texts `each` gives for the elements of `items`, one a line; elements
// it gives nothing for are left out.
std::string join_element_texts(const Json& items, std::optional<std::string> (*each)(const Json&));

// The pretty session JSON of a filled session.
base::Result<std::string> finish(ImportedSession session);

// The same JSON for a session whose messages are written one by one as the
// transcript is read. A long transcript then never holds all its parsed
// lines, its messages and their JSON tree at once: building and freeing those
// big trees costs far more than the conversion itself.
class ConversationWriter {
 public:
  // Room for about `bytes` of conversation text.
  void reserve(std::size_t bytes);
  void add(const conversation::Message& message);
  std::size_t count() const { return count_; }
  // `session` holds no messages; the written ones take their place.
  base::Result<std::string> finish(ImportedSession session) &&;
  // The same for a transcript written in consecutive runs, `parts` in file
  // order.
  static base::Result<std::string> finish(ImportedSession session, std::span<ConversationWriter> parts);

 private:
  // The elements of the "conversation" array as the pretty session JSON
  // holds them: indented two levels, separated by ",\n". Once an element
  // fails to write, nothing more is added.
  std::string text_;
  std::size_t count_ = 0;
  std::optional<std::string> error_;
};

}  // namespace nuvex::session::import_formats::detail
