#pragma once

// Server-sent events as the streamable-HTTP transport reads them: lines up
// to a cap, events dispatched at a blank line.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace nuvex::mcp::streamable_http {

inline constexpr std::size_t kMaxEventLine = std::size_t{16} << 20;

struct Event {
  std::string data;  // the data lines joined by "\n"
  std::optional<std::string> id;
  std::string type;  // empty: "message"
};

class EventParser {
 public:
  explicit EventParser(std::size_t max_line = kMaxEventLine) : max_line_(max_line) {}

  // Feeds the next bytes; `on_event` sees each event completed by them. A
  // line longer than the cap fails, and the stream is of no further use.
  base::Result<void> feed(std::string_view bytes, const std::function<void(Event&)>& on_event);
  // The id of the last event completed, with or without data (what a
  // reopened stream resumes after).
  const std::optional<std::string>& last_id() const { return last_id_; }

 private:
  void line(std::string_view text, const std::function<void(Event&)>& on_event);

  const std::size_t max_line_;
  std::string partial_;
  Event event_;
  bool has_data_ = false;
  std::optional<std::string> last_id_;
};

}  // namespace nuvex::mcp::streamable_http
