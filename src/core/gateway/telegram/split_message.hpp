#pragma once

// Cutting a reply into pieces the Bot API accepts (a message holds at most
// 4096 bytes here, counted in UTF-8).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nuvex::gateway::telegram {

inline constexpr std::size_t kMaxMessageBytes = 4096;

// The pieces of `text` in order, each at most `limit` bytes, cut after the
// last newline, else after the last space, else at the last character
// boundary within the limit; never inside a UTF-8 character, and every piece
// holds at least one character (one longer than `limit` stands alone).
// Nothing is trimmed, so the pieces joined give `text` back. An empty text is
// one empty piece.
std::vector<std::string> split_message(std::string_view text, std::size_t limit);

}  // namespace nuvex::gateway::telegram
