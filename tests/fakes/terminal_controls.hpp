#pragma once

// Text from outside (a skill file, a session title, a server's answer) that
// would steer a terminal if it reached one raw: it sets the window title,
// clears the screen, writes "rm -rf ~/" into the clipboard and starts an
// 8-bit CSI. And what a test looks for to tell that any of it got through.

#include <string>
#include <string_view>
#include <vector>

namespace nuvex::fakes {

// The same sequences spelled as a YAML double-quoted scalar and as a JSON
// string spell them, for files a test writes.
inline constexpr std::string_view kYamlTitleSet = R"(\e]0;PWNED-TITLE\a)";
inline constexpr std::string_view kYamlScreenAndClipboard = R"(\e[2J\e]52;c;cm0gLXJmIH4v\a)";
inline constexpr std::string_view kYamlEightBitCsi = R"(\x9b31m)";
inline constexpr std::string_view kJsonTitleSet = R"(\u001b]0;PWNED-TITLE\u0007)";
inline constexpr std::string_view kJsonScreenAndClipboard = R"(\u001b[2J\u001b]52;c;cm0gLXJmIH4v\u0007)";
inline constexpr std::string_view kJsonEightBitCsi = R"(\u009b31m)";

// And as raw bytes.
inline constexpr std::string_view kTitleSet = "\x1b]0;PWNED-TITLE\a";
inline constexpr std::string_view kScreenAndClipboard = "\x1b[2J\x1b]52;c;cm0gLXJmIH4v\a";
inline constexpr std::string_view kEightBitCsi =
    "\xc2\x9b"
    "31m";

// Which of the sequences above reached `output`, named; empty when none did.
// Removing a sequence removes its text with it, so the title's and the
// clipboard's words are looked for too.
inline std::vector<std::string> raw_controls_in(std::string_view output) {
  struct Piece {
    std::string_view bytes;
    std::string_view name;
  };
  constexpr Piece kPieces[] = {{"PWNED-TITLE", "window title"},
                               {"\x1b[2J", "screen clear"},
                               {"]52;", "clipboard write"},
                               {"cm0gLXJmIH4v", "clipboard text"},
                               {"\xc2\x9b", "8-bit CSI"}};
  std::vector<std::string> found;
  for (const auto& piece : kPieces)
    if (output.find(piece.bytes) != std::string_view::npos) found.emplace_back(piece.name);
  return found;
}

}  // namespace nuvex::fakes
