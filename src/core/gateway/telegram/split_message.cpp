#include "core/gateway/telegram/split_message.hpp"

namespace nuvex::gateway::telegram {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The end of the first character of `rest`, for a piece that must hold one
// character even when that is longer than the limit.
std::size_t first_character_end(std::string_view rest) {
  std::size_t end = 1;
  while (end < rest.size() && is_continuation(rest[end])) ++end;
  return end;
}

}  // namespace

std::vector<std::string> split_message(std::string_view text, std::size_t limit) {
  std::vector<std::string> pieces;
  std::string_view rest = text;
  while (rest.size() > limit) {
    std::size_t boundary = limit;
    while (boundary > 0 && is_continuation(rest[boundary])) --boundary;
    if (boundary == 0) boundary = first_character_end(rest);

    const std::string_view window = rest.substr(0, boundary);
    std::size_t cut = boundary;
    if (auto newline = window.rfind('\n'); newline != std::string_view::npos) {
      cut = newline + 1;
    } else if (auto space = window.rfind(' '); space != std::string_view::npos) {
      cut = space + 1;
    }
    pieces.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(cut);
  }
  pieces.emplace_back(rest);
  return pieces;
}

}  // namespace nuvex::gateway::telegram
