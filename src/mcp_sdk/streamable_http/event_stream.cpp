#include "mcp_sdk/streamable_http/event_stream.hpp"

#include <fmt/format.h>

namespace nuvex::mcp::streamable_http {

base::Result<void> EventParser::feed(std::string_view bytes, const std::function<void(Event&)>& on_event) {
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (partial_.size() + piece.size() > max_line_ + 1)  // + 1: a "\r" before the "\n"
      return base::fail(fmt::format("event stream line longer than {} bytes", max_line_));
    if (nl == std::string_view::npos) {
      partial_.append(piece);
      return {};
    }
    bytes.remove_prefix(nl + 1);
    std::string_view text = piece;
    if (!partial_.empty()) {
      partial_.append(piece);
      text = partial_;
    }
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.size() > max_line_) return base::fail(fmt::format("event stream line longer than {} bytes", max_line_));
    line(text, on_event);
    partial_.clear();
  }
  return {};
}

void EventParser::line(std::string_view text, const std::function<void(Event&)>& on_event) {
  if (text.empty()) {
    if (event_.id) last_id_ = event_.id;
    // A priming event without data (sent to hand out an event id) carries
    // no message; neither does a bare comment.
    if (has_data_ && !event_.data.empty()) on_event(event_);
    event_ = Event{};
    has_data_ = false;
    return;
  }
  if (text.front() == ':') return;
  const auto colon = text.find(':');
  const std::string_view field = text.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    if (has_data_) event_.data += '\n';
    event_.data.append(value);
    has_data_ = true;
  } else if (field == "id") {
    event_.id = std::string(value);
  } else if (field == "event") {
    event_.type = std::string(value);
  }
}

}  // namespace nuvex::mcp::streamable_http
