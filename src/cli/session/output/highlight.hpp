#pragma once

// Our Markdown highlighter: headings, emphasis, strikethrough, inline code,
// fenced blocks, list markers, quotes and links, with a small lexer for
// strings, comments and numbers inside fenced blocks. Each line is styled on
// its own, so a style never runs past a line feed.

#include <array>
#include <cstddef>
#include <cstdint>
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

// The text styled as Markdown with the palette. Without colour the text comes
// back unchanged.
std::string highlight_markdown(std::string_view text, const Palette& palette, bool color);

}  // namespace nuvex::cli::output
