#pragma once

// Markdown printing for the terminal session: the theme of the session, the
// printer that highlights Markdown, and the pipe tables drawn inside it.
//
// Output goes to the adaptive standard output (escape sequences stripped
// when it takes no colour; a closed pipe is ignored). Model text is cleaned
// with `clean_terminal_text` first, so only our own styles reach the screen.
//
// Threading: the theme is held per thread (`current_theme`); nothing here
// takes a lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/session/output/highlight.hpp"
#include "cli/session/output/markdown_target.hpp"
#include "term/table.hpp"

namespace nuvex::cli::output {

class MarkdownBuffer;

class Theme {
 public:
  enum Value : std::uint8_t { Light, Dark, Ansi };

  constexpr Theme(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor)
  constexpr Value value() const { return value_; }
  constexpr bool operator==(const Theme&) const = default;

  // "light" and "ansi" in any ASCII letter case; everything else is Dark.
  static Theme from_config_str(std::string_view text);
  // "light", "dark" or "ansi".
  std::string_view config_str() const;
  // The highlighter palette name: NUVEX_CLI_LIGHT_THEME else "GitHub",
  // NUVEX_CLI_DARK_THEME else "zenburn", "base16"; the overrides are read
  // from the settings at each call and any read failure gives the default.
  std::string as_str() const;

 private:
  Value value_;
};

// CURRENT_THEME: the calling thread's theme, set up on first use from the
// NUVEX_CLI_THEME variable, else the NUVEX_CLI_THEME setting, else Ansi.
Theme current_theme();
// Makes the theme the calling thread's and stores its name under
// NUVEX_CLI_THEME; a failed store is reported on standard error.
void set_theme(Theme theme);

// Standard output's: whether it is a terminal, its colour decision and, on a
// terminal, its width.
MarkdownTarget stdout_target();

// The bytes `print_markdown` writes for that target.
std::string render_markdown(std::string_view content, Theme theme, const MarkdownTarget& target);
// Prints Markdown text, drawing its pipe tables.
void print_markdown(std::string_view content, Theme theme);

// Streamed text: the bytes for what pushing the chunk releases, and for all
// the buffer still holds (which empties it). Each release is printed from
// where in its line the one before left off, so printed one after the other
// they look the same however the text was cut into chunks.
std::string render_streamed(MarkdownBuffer& buffer, std::string_view chunk, Theme theme, const MarkdownTarget& target);
std::string render_rest(MarkdownBuffer& buffer, Theme theme, const MarkdownTarget& target);
// The same, printed to standard output.
void print_markdown_streamed(MarkdownBuffer& buffer, std::string_view chunk, Theme theme);
// Takes everything the buffer holds (long blocks shortened) and prints it in
// the current theme.
void flush_markdown_buffer_current_theme(MarkdownBuffer& buffer);

// ---- pipe tables ----

// A row's cells: trimmed, outer "|" removed, split at every "|", each trimmed.
std::vector<std::string> split_table_row(std::string_view row);
// Every cell non-empty, only "-" and ":", at least one "-".
bool is_separator_row(const std::vector<std::string>& cells);
// ":-:" centre, "-:" right, anything else left.
term::Align column_alignment(std::string_view cell);

// The first run of pipe-table lines outside fenced blocks.
struct MarkdownTableRun {
  std::vector<std::string> before;  // the lines before the run
  std::vector<std::string> lines;   // the run's lines
  bool is_table = false;            // two lines at least, the second a separator
  bool ends_with_newline = false;   // the run's last line ended with a line feed
  std::optional<std::size_t> rest;  // offset of the text after the run, when there is any
};
std::optional<MarkdownTableRun> extract_markdown_table(std::string_view content);
// The run's lines drawn as a table (Markdown look), without a final line feed.
std::string print_table(const std::vector<std::string>& lines, std::optional<std::size_t> width);

}  // namespace nuvex::cli::output
