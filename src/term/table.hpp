#pragma once

// A text table renderer: a header row and body rows of cells, each column
// left-aligned, centred or right-aligned, with padding around every cell.
// Widths are measured in terminal columns (`display_width`); a table wider
// than the width it is given shrinks its widest columns and wraps their cell
// text over several lines.
//
// Two looks: Markdown (pipe-separated rows, one dashed line under the
// header, no outer frame) and Ascii (a full frame of "+", "-" and "|", with
// "=" under the header).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nuvex::term {

enum class Align : std::uint8_t { Left, Center, Right };

enum class TableStyle : std::uint8_t { Markdown, Ascii };

struct TableOptions {
  TableStyle style = TableStyle::Markdown;
  // Spaces on each side of a cell's text.
  std::size_t padding = 1;
  // Total width the drawn table may take; unset means no limit.
  std::optional<std::size_t> max_width{};
};

class Table {
 public:
  void set_header(std::vector<std::string> cells) { header_ = std::move(cells); }
  void add_row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  // Alignment of column `column`; columns without one are left-aligned.
  void set_alignment(std::size_t column, Align align);

  // The drawn table, lines joined with "\n", without a final line feed.
  // Rows shorter than the widest row get empty cells.
  std::string render(const TableOptions& options = {}) const;

 private:
  std::optional<std::vector<std::string>> header_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<Align> alignments_;
};

// The text broken into lines of at most `width` columns: at line feeds, then
// at spaces where possible, else inside a word between characters. A width of
// 0 is taken as 1.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width);

}  // namespace nuvex::term
