#include "term/table.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "term/style.hpp"

namespace nuvex::term {
namespace {

using Lines = std::vector<std::string>;

// Breaks one word wider than `width` between characters.
void break_word(std::string_view word, std::size_t width, Lines& out) {
  std::string line;
  std::size_t line_width = 0;
  std::size_t i = 0;
  while (i < word.size()) {
    auto cp = base::decode_code_point(word, i);
    std::string_view ch = word.substr(i, cp.size);
    std::size_t w = display_width(ch);
    if (line_width + w > width && !line.empty()) {
      out.push_back(std::move(line));
      line.clear();
      line_width = 0;
    }
    line += ch;
    line_width += w;
    i += cp.size;
  }
  if (!line.empty()) out.push_back(std::move(line));
}

void wrap_paragraph(std::string_view text, std::size_t width, Lines& out) {
  if (display_width(text) <= width) {
    out.emplace_back(text);
    return;
  }
  const std::size_t first = out.size();
  std::string line;
  std::size_t line_width = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t space = text.find(' ', pos);
    if (space == std::string_view::npos) space = text.size();
    std::string_view word = text.substr(pos, space - pos);
    pos = space + 1;
    if (word.empty()) continue;
    std::size_t w = display_width(word);
    if (!line.empty() && line_width + 1 + w <= width) {
      line += ' ';
      line += word;
      line_width += 1 + w;
      continue;
    }
    if (!line.empty()) {
      out.push_back(std::move(line));
      line.clear();
      line_width = 0;
    }
    if (w <= width) {
      line = word;
      line_width = w;
      continue;
    }
    Lines pieces;
    break_word(word, width, pieces);
    for (std::size_t k = 0; k + 1 < pieces.size(); ++k) out.push_back(std::move(pieces[k]));
    line = std::move(pieces.back());
    line_width = display_width(line);
  }
  if (!line.empty() || out.size() == first) out.push_back(std::move(line));
}

std::string aligned(std::string_view text, std::size_t width, Align align) {
  std::size_t w = display_width(text);
  std::size_t gap = width > w ? width - w : 0;
  std::size_t left = 0;
  if (align == Align::Right) left = gap;
  if (align == Align::Center) left = gap / 2;
  std::string out(left, ' ');
  out += text;
  out.append(gap - left, ' ');
  return out;
}

}  // namespace

std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  Lines out;
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = text.find('\n', pos);
    std::string_view paragraph = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    wrap_paragraph(paragraph, width, out);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

void Table::set_alignment(std::size_t column, Align align) {
  if (alignments_.size() <= column) alignments_.resize(column + 1, Align::Left);
  alignments_[column] = align;
}

std::string Table::render(const TableOptions& options) const {
  std::vector<const std::vector<std::string>*> all;
  if (header_) all.push_back(&*header_);
  for (const auto& row : rows_) all.push_back(&row);
  std::size_t columns = 0;
  for (const auto* row : all) columns = std::max(columns, row->size());
  if (columns == 0) return {};

  std::vector<std::size_t> widths(columns, 1);
  for (const auto* row : all) {
    for (std::size_t c = 0; c < row->size(); ++c) {
      for (const auto& line : wrap_text((*row)[c], SIZE_MAX)) widths[c] = std::max(widths[c], display_width(line));
    }
  }

  // Frame and padding take a fixed share; the rest goes to the text, taken
  // one column at a time from the widest column.
  const std::size_t pad = options.padding;
  const std::size_t overhead = (columns + 1) + columns * 2 * pad;
  if (options.max_width) {
    std::size_t room = *options.max_width > overhead ? *options.max_width - overhead : 0;
    room = std::max(room, columns);
    std::size_t total = 0;
    for (auto w : widths) total += w;
    while (total > room) {
      auto widest = std::ranges::max_element(widths);
      if (*widest <= 1) break;
      --*widest;
      --total;
    }
  }

  auto align_of = [&](std::size_t c) { return c < alignments_.size() ? alignments_[c] : Align::Left; };
  std::string out;
  auto newline = [&] {
    if (!out.empty()) out += '\n';
  };
  auto rule = [&](char corner, char fill) {
    newline();
    out += corner;
    for (auto w : widths) {
      out.append(w + 2 * pad, fill);
      out += corner;
    }
  };
  auto draw_row = [&](const std::vector<std::string>& row) {
    std::vector<Lines> cells(columns);
    std::size_t height = 1;
    for (std::size_t c = 0; c < columns; ++c) {
      cells[c] = wrap_text(c < row.size() ? std::string_view(row[c]) : std::string_view(), widths[c]);
      height = std::max(height, cells[c].size());
    }
    for (std::size_t l = 0; l < height; ++l) {
      newline();
      out += '|';
      for (std::size_t c = 0; c < columns; ++c) {
        out.append(pad, ' ');
        out +=
            aligned(l < cells[c].size() ? std::string_view(cells[c][l]) : std::string_view(), widths[c], align_of(c));
        out.append(pad, ' ');
        out += '|';
      }
    }
  };

  if (options.style == TableStyle::Markdown) {
    if (header_) {
      draw_row(*header_);
      rule('|', '-');
    }
    for (const auto& row : rows_) draw_row(row);
    return out;
  }

  rule('+', '-');
  if (header_) {
    draw_row(*header_);
    rule('+', rows_.empty() ? '-' : '=');
  }
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    draw_row(rows_[r]);
    rule('+', '-');
  }
  return out;
}

}  // namespace nuvex::term
