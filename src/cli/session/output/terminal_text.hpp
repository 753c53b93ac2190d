#pragma once

// Cleaning untrusted text (model replies, tool output, titles) before it
// reaches a terminal. Text from outside may carry escape sequences that move
// the cursor, clear the screen, set the window title or write the clipboard;
// only sequences this program writes itself may reach the terminal, so text
// is cleaned first and styled afterwards.

#include <string>
#include <string_view>

namespace nuvex::cli::output {

// For every text-mode output, terminal or pipe: escape sequences (CSI, OSC
// and the other ESC-introduced ones) are removed whole, then every remaining
// C0 control except line feed and tab, DEL and every C1 control (U+0080 to
// U+009F, or a stray byte 0x80 to 0x9F outside a UTF-8 sequence) is dropped.
// Text without any of these comes back unchanged.
std::string clean_terminal_text(std::string_view text);

// A streamed shell-output or tool-output line: as above, but the line feed
// goes too; only the tab is kept of the control characters.
std::string sanitize_terminal_line(std::string_view line);

// A window title: every control character, tab included, is dropped.
std::string sanitize_terminal_title(std::string_view title);

}  // namespace nuvex::cli::output
