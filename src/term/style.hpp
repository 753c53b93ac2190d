#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Terminal text styling: the colour decision for each standard stream, SGR
// styles, writers that drop escape sequences where the stream cannot show
// them, and display width. Everything here depends on `base` only.
//
// Threading: all functions may be called from any thread. The colour
// decision is made once per stream per process (the first call reads the
// environment and asks whether the descriptor is a terminal); writes go
// straight to the descriptor with write(2), so lines from several threads
// do not interleave inside one call.
namespace nuvex::term {

enum class Stream : std::uint8_t { Out, Err };

// The inputs of the colour decision, so it can be tested without a terminal.
struct ColorInputs {
  bool is_terminal = false;
  std::optional<std::string> term;            // TERM
  std::optional<std::string> no_color;        // NO_COLOR
  std::optional<std::string> clicolor;        // CLICOLOR
  std::optional<std::string> clicolor_force;  // CLICOLOR_FORCE
};

// A non-empty NO_COLOR turns colour off whatever else is set; a
// CLICOLOR_FORCE other than "0" turns it on even for pipes; otherwise
// CLICOLOR=0 or TERM=dumb turn it off, and a terminal gets colour.
bool decide_colors(const ColorInputs& inputs);
// The decision for a standard stream, computed on first use and kept.
bool colors_enabled(Stream stream);

// Foreground SGR codes; the background code of a colour is ten more.
enum class Color : std::uint8_t {
  None = 0,
  Black = 30,
  Red = 31,
  Green = 32,
  Yellow = 33,
  Magenta = 35,
  Cyan = 36,
  White = 37,
};

// Foreground and background colours and the bold, dim and italic
// attributes (SGR 1, 2, 3).
struct Style {
  Color fg = Color::None;
  bool is_bold = false;
  bool is_dim = false;
  bool is_italic = false;
  Color bg = Color::None;

  constexpr Style color(Color c) const {
    Style s = *this;
    s.fg = c;
    return s;
  }
  // The background colour.
  constexpr Style on(Color c) const {
    Style s = *this;
    s.bg = c;
    return s;
  }
  constexpr Style black() const { return color(Color::Black); }
  constexpr Style red() const { return color(Color::Red); }
  constexpr Style green() const { return color(Color::Green); }
  constexpr Style yellow() const { return color(Color::Yellow); }
  constexpr Style magenta() const { return color(Color::Magenta); }
  constexpr Style cyan() const { return color(Color::Cyan); }
  constexpr Style white() const { return color(Color::White); }
  constexpr Style bold() const {
    Style s = *this;
    s.is_bold = true;
    return s;
  }
  constexpr Style dim() const {
    Style s = *this;
    s.is_dim = true;
    return s;
  }
  constexpr Style italic() const {
    Style s = *this;
    s.is_italic = true;
    return s;
  }
  constexpr bool plain() const {
    return fg == Color::None && bg == Color::None && !is_bold && !is_dim && !is_italic;
  }
};

// The text wrapped in the style's SGR sequence and a reset; a plain style
// (or empty text) gives the text unchanged.
std::string paint(Style style, std::string_view text);
// `paint` when `stream` takes colour, the bare text otherwise.
std::string paint_for(Stream stream, Style style, std::string_view text);

// The text with every escape sequence removed whole: CSI (ESC [ ... final
// byte), OSC, DCS, SOS, PM and APC strings (up to BEL or ESC \), and the
// two-byte ESC sequences. Other bytes, control characters included, stay.
std::string strip_escapes(std::string_view text);

// The escape sequence at `pos` (text[pos] == ESC) as `strip_escapes` reads
// it: its length, and whether it ended before the text did (an unterminated
// one runs to the end, and more text could still belong to it).
struct EscapeSequence {
  std::size_t length;
  bool complete;
};
EscapeSequence escape_sequence_at(std::string_view text, std::size_t pos);

// Adaptive writers: escape sequences pass through when the stream takes
// colour and are stripped otherwise. A reader that closed the pipe (EPIPE)
// and other write failures are ignored; output is best effort.
void write(Stream stream, std::string_view text);
void write_line(Stream stream, std::string_view text);
// Writes the bytes as they are, without adaptation.
void write_direct(Stream stream, std::string_view text);

// Columns the text takes on a terminal: East Asian wide and emoji
// characters take two, combining marks and zero-width characters none,
// escape sequences none; an ill-formed byte counts as one column.
std::size_t display_width(std::string_view text);

// The longest start of `text`, escape sequences dropped, that takes at most
// `columns` columns: a line cut so that it never wraps.
std::string cut_to_width(std::string_view text, std::size_t columns);

}  // namespace nuvex::term
