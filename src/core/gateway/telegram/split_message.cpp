#include "core/gateway/telegram/split_message.hpp"

#include <string.h>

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

// The last `c` in `window`: memrchr scans a word at a time, where a
// string_view's rfind goes byte by byte over the whole 4 KiB window when the
// text has no newline in it.
std::size_t last_of(std::string_view window, char c) {
  const void* at = ::memrchr(window.data(), c, window.size());
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - window.data()) : std::string_view::npos;
}

}  // namespace

std::vector<std::string> split_message(std::string_view text, std::size_t limit) {
  std::vector<std::string> pieces;
  if (limit > 0) pieces.reserve(text.size() / limit + 1);
  std::string_view rest = text;
  while (rest.size() > limit) {
    std::size_t boundary = limit;
    while (boundary > 0 && is_continuation(rest[boundary])) --boundary;
    if (boundary == 0) boundary = first_character_end(rest);

    const std::string_view window = rest.substr(0, boundary);
    std::size_t cut = boundary;
    if (auto newline = last_of(window, '\n'); newline != std::string_view::npos) {
      cut = newline + 1;
    } else if (auto space = last_of(window, ' '); space != std::string_view::npos) {
      cut = space + 1;
    }
    pieces.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(cut);
  }
  // Only a limit shorter than the last character can use up the text in the
  // loop; an empty piece after it would be an empty message.
  if (!rest.empty() || pieces.empty()) pieces.emplace_back(rest);
  return pieces;
}

}  // namespace nuvex::gateway::telegram
