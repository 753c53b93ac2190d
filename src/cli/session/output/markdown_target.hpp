#pragma once

// Where printed Markdown goes, as the printer sees it. The streaming buffer
// keeps one for the reply it holds, so it lives apart from the printer.

#include <cstddef>
#include <optional>

namespace nuvex::cli::output {

struct MarkdownTarget {
  // A terminal: tables are drawn and text highlighted; otherwise (forced
  // colour included) the text is written as it is.
  bool terminal = false;
  // Whether the stream keeps escape sequences.
  bool colors = false;
  // Terminal columns for tables, when known.
  std::optional<std::size_t> width{};
  // Ask standard output's terminal for the width when a table is drawn (the
  // window may have been resized since the last print).
  bool width_of_stdout = false;
};

}  // namespace nuvex::cli::output
