#pragma once

// Cleaning untrusted text (model replies, tool output, titles) before it
// reaches a terminal. Text from outside may carry escape sequences that move
// the cursor, clear the screen, set the window title or write the clipboard;
// only sequences this program writes itself may reach the terminal, so text
// is cleaned first and styled afterwards.

#include <string>
#include <string_view>

namespace nuvex::term {

// For every text-mode output, terminal or pipe: escape sequences (CSI, OSC
// and the other ESC-introduced ones) are removed whole, then every remaining
// C0 control except line feed and tab, DEL and every C1 control (U+0080 to
// U+009F, or a stray byte 0x80 to 0x9F outside a UTF-8 sequence) is dropped.
// Text without any of these comes back unchanged.
std::string clean_terminal_text(std::string_view text);

// `clean_terminal_text` for text that arrives in pieces: the pieces' results
// joined, with `finish` last, are what the whole text gives, wherever it was
// cut. The end of a piece that may still turn out to be part of an escape
// sequence or of a UTF-8 character is held until later text decides it.
class StreamingTextCleaner {
 public:
  // Appends to `out` the cleaned text that no later piece can change.
  void push(std::string_view piece, std::string& out);
  // Appends what is still held, cleaned as the end of the text; the cleaner
  // starts over.
  void finish(std::string& out);
  bool empty() const { return escapes_.empty() && utf8_.empty(); }

 private:
  std::string escapes_;  // raw text from an escape sequence that has not ended
  std::string utf8_;     // text without escapes, ending in an unfinished character
};

// A streamed shell-output or tool-output line, or a name, title or id shown
// on a line of its own: as above, but the line feed goes too; only the tab
// is kept of the control characters.
std::string sanitize_terminal_line(std::string_view line);

// A window title: every control character, tab included, is dropped.
std::string sanitize_terminal_title(std::string_view title);

}  // namespace nuvex::term
