#include "mcp_servers/computercontroller/xlsx/formula_shift.hpp"

#include <cstdint>
#include <iterator>

#include "mcp_servers/computercontroller/xlsx/cell_reference.hpp"

namespace nuvex::mcp_servers::computercontroller::xlsx {

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Characters that continue a name, so that a reference cannot start or end
// next to them.
bool is_name_char(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '.' || c == '\\'; }

std::string column_letters(long long col) {
  char letters[8];
  std::size_t n = 0;
  while (col > 0 && n < sizeof letters) {
    --col;
    letters[n++] = static_cast<char>('A' + col % 26);
    col /= 26;
  }
  return std::string(std::make_reverse_iterator(letters + n), std::make_reverse_iterator(letters));
}

// One part of a reference read at `at`: an optional "$" and letters (a
// column) or digits (a row).
struct Part {
  bool absolute = false;
  long long value = 0;
  std::size_t end = 0;
};

bool read_column(std::string_view f, std::size_t at, Part& part) {
  std::size_t i = at;
  part.absolute = i < f.size() && f[i] == '$';
  if (part.absolute) ++i;
  std::size_t start = i;
  long long col = 0;
  while (i < f.size() && is_letter(f[i]) && i - start < 3) {
    col = col * 26 + ((f[i] | 0x20) - 'a' + 1);
    ++i;
  }
  if (i == start || (i < f.size() && is_letter(f[i])) || col > kMaxColumns) return false;
  part.value = col;
  part.end = i;
  return true;
}

bool read_row(std::string_view f, std::size_t at, Part& part) {
  std::size_t i = at;
  part.absolute = i < f.size() && f[i] == '$';
  if (part.absolute) ++i;
  std::size_t start = i;
  long long row = 0;
  while (i < f.size() && is_digit(f[i]) && i - start < 8) {
    row = row * 10 + (f[i] - '0');
    ++i;
  }
  if (i == start || (i < f.size() && is_digit(f[i])) || row < 1 || row > kMaxRows) return false;
  part.value = row;
  part.end = i;
  return true;
}

// The part moved, or nothing when it leaves the worksheet.
bool shift(Part& part, long long by, long long limit) {
  if (part.absolute) return true;
  part.value += by;
  return part.value >= 1 && part.value <= limit;
}

void write_column(std::string& out, const Part& p) {
  if (p.absolute) out += '$';
  out += column_letters(p.value);
}
void write_row(std::string& out, const Part& p) {
  if (p.absolute) out += '$';
  out += std::to_string(p.value);
}

// Whether a reference that ends at `end` stands alone: not followed by a
// name character or an opening parenthesis (a function such as LOG10).
bool ends_token(std::string_view f, std::size_t end) {
  return end >= f.size() || (!is_name_char(f[end]) && f[end] != '(');
}

}  // namespace

std::string shift_formula(std::string_view f, long long rows, long long cols) {
  std::string out;
  out.reserve(f.size() + 8);
  std::size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c == '"' || c == '\'') {
      // A string literal or a quoted sheet name; a doubled quote stays inside.
      std::size_t j = i + 1;
      while (j < f.size()) {
        if (f[j] == c) {
          if (j + 1 < f.size() && f[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      std::size_t end = j < f.size() ? j + 1 : j;
      out.append(f.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '[') {
      int depth = 0;
      std::size_t j = i;
      for (; j < f.size(); ++j) {
        if (f[j] == '[') ++depth;
        if (f[j] == ']' && --depth == 0) break;
      }
      std::size_t end = j < f.size() ? j + 1 : j;
      out.append(f.substr(i, end - i));
      i = end;
      continue;
    }
    bool boundary = i == 0 || !is_name_char(f[i - 1]);
    if (boundary && (c == '$' || is_letter(c) || is_digit(c))) {
      Part col, row, col2, row2;
      // A cell: column then row.
      if (read_column(f, i, col) && read_row(f, col.end, row) && ends_token(f, row.end)) {
        bool kept = shift(col, cols, kMaxColumns) && shift(row, rows, kMaxRows);
        if (kept) {
          write_column(out, col);
          write_row(out, row);
        } else {
          out += "#REF!";
        }
        i = row.end;
        continue;
      }
      // Whole columns ("A:C") or whole rows ("1:3").
      if (read_column(f, i, col) && col.end < f.size() && f[col.end] == ':' && read_column(f, col.end + 1, col2) &&
          ends_token(f, col2.end) && !(col2.end < f.size() && (is_digit(f[col2.end]) || f[col2.end] == '$'))) {
        bool kept = shift(col, cols, kMaxColumns) && shift(col2, cols, kMaxColumns);
        if (kept) {
          write_column(out, col);
          out += ':';
          write_column(out, col2);
        } else {
          out += "#REF!";
        }
        i = col2.end;
        continue;
      }
      if (read_row(f, i, row) && row.end < f.size() && f[row.end] == ':' && read_row(f, row.end + 1, row2) &&
          ends_token(f, row2.end)) {
        bool kept = shift(row, rows, kMaxRows) && shift(row2, rows, kMaxRows);
        if (kept) {
          write_row(out, row);
          out += ':';
          write_row(out, row2);
        } else {
          out += "#REF!";
        }
        i = row2.end;
        continue;
      }
    }
    // Anything else, a name included, goes over whole.
    if (is_name_char(c)) {
      std::size_t j = i;
      while (j < f.size() && is_name_char(f[j])) ++j;
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace nuvex::mcp_servers::computercontroller::xlsx
