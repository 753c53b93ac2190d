#pragma once

// Our Markdown highlighter: headings, emphasis, strikethrough, inline code,
// fenced blocks, list markers, quotes and links, with a small lexer for
// strings, comments and numbers inside fenced blocks. Each line is styled on
// its own, so a style never runs past a line feed.
//
// Streamed text is printed in pieces, and a piece may end inside a line. The
// line rules (`fence_line`, `classify_line`) and the inline rule
// (`inline_step`) are public so that the streaming buffer can tell when the
// styles of what it releases are settled, and a piece that goes on a line is
// styled from the `LineContext` that the line's start left.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuvex::cli::output {

enum class Scope : std::uint8_t {
  Heading,
  Emphasis,
  Strong,
  Strikethrough,
  InlineCode,
  Fence,
  Code,
  ListMarker,
  Quote,
  LinkText,
  LinkTarget,
  String,
  Comment,
  Number,
  Count,
};

// SGR parameters per scope ("1;34", "38;2;r;g;b"); empty leaves the text plain.
struct Palette {
  std::string_view name;
  std::array<std::string_view, static_cast<std::size_t>(Scope::Count)> sgr;

  std::string_view of(Scope scope) const { return sgr[static_cast<std::size_t>(scope)]; }
};

// The palettes by name: "GitHub" (light background), "zenburn" (dark
// background) and "base16" (the terminal's own eight colours); nullptr for
// any other name.
const Palette* find_palette(std::string_view name);

// A fence line (without its line feed): spaces or tabs, then three or more
// "`" or "~"; whatever follows the run is its info string.
struct FenceLine {
  char ch;
  std::size_t run;
  bool rest_blank;  // nothing but spaces and tabs after the run
};
std::optional<FenceLine> fence_line(std::string_view line);
// A fence of the same character, at least as long, with nothing after it.
bool closes_fence(const FenceLine& open, const FenceLine& line);

// What the start of a line outside a fenced block makes of it.
enum class LineKind : std::uint8_t { LineStart, Fence, Heading, Quote, ListItem, Inline };
struct LineHead {
  LineKind kind;
  std::size_t inline_start = 0;  // where inline styling begins (after a list marker)
};
// The kind of the line (without its line feed). With `complete` false the
// line may go on; nothing is returned while more text could change the kind.
std::optional<LineHead> classify_line(std::string_view line, bool complete);

// Where a piece of text starts: at a line start, or inside a line whose
// start made it `kind` and whose last character so far is `prev`.
struct LineContext {
  LineKind kind = LineKind::LineStart;
  char prev = 0;
};

// One step of inline styling at `i` of `s` (the inline part of a line,
// without its line feed); `prev` is the character before s[0], 0 at none.
// With `complete` false the line may go on after `s`, and a step that would
// read past its end gives NeedMore. Text (plain text that looks nowhere
// ahead) may be split anywhere; every other step only at its ends.
struct InlineStep {
  enum class Kind : std::uint8_t { Text, Plain, Span, Link, NeedMore } kind;
  std::size_t end = 0;        // where the next step starts
  Scope scope = Scope::Code;  // of a Span
  std::size_t mid = 0;        // a Link's target starts here
};
InlineStep inline_step(std::string_view s, std::size_t i, char prev, bool complete);

// The text styled as Markdown with the palette; `at` tells how its first line
// begins. Without colour the text comes back unchanged.
std::string highlight_markdown(std::string_view text, const Palette& palette, bool color, LineContext at = {});

}  // namespace nuvex::cli::output
