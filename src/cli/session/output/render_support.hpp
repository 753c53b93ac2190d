#pragma once

// Small helpers shared by the session renderers: where output goes and how
// wide the terminal is. Whether standard output is a terminal is asked at
// each call (not cached like the colour decision), so a renderer notices a
// redirection made after start-up.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "term/style.hpp"

namespace nuvex::cli::output {

bool stdout_is_terminal();
// Columns of the terminal on standard output, when it is one and says.
std::optional<std::size_t> stdout_terminal_width();

// Adaptive standard output and standard error: escape sequences pass only to
// a colour terminal.
inline void out(std::string_view text) { term::write(term::Stream::Out, text); }
inline void err(std::string_view text) { term::write(term::Stream::Err, text); }
// Standard output as it is, styles kept only where colour is on.
inline void out_direct(std::string_view text) { term::write_direct(term::Stream::Out, text); }
inline void out_direct(term::Style style, std::string_view text) {
  term::write_direct(term::Stream::Out, term::paint_for(term::Stream::Out, style, text));
}

using term::paint;

std::string repeat(std::string_view piece, std::size_t times);
// Lines as a reader of text sees them: no empty last line after a final line
// feed, and a carriage return before a line feed dropped.
std::vector<std::string_view> text_lines(std::string_view text);

}  // namespace nuvex::cli::output
