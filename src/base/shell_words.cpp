#include "base/shell_words.hpp"

namespace nuvex::base {

namespace {

bool escapable_in_double_quotes(char c) { return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n'; }

}  // namespace

Result<std::vector<std::string>> split_shell_words(std::string_view line, ShellWordOptions options) {
  const auto is_blank = [&](char c) {
    return c == ' ' || c == '\t' || c == '\n' || (c == '\r' && options.carriage_return_is_blank);
  };
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    const char c = line[i];
    if (is_blank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++i;
    } else if (c == '#' && !in_word && options.comments) {
      const std::size_t end = line.find('\n', i);
      i = end == std::string_view::npos ? n : end;
    } else if (c == '\\') {
      if (i + 1 >= n) return fail("unexpected end of input after a backslash");
      // A backslash before a line feed joins the lines.
      if (line[i + 1] != '\n') {
        word += line[i + 1];
        in_word = true;
      }
      i += 2;
    } else if (c == '\'') {
      const std::size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return fail("missing closing single quote");
      word.append(line.substr(i + 1, end - i - 1));
      in_word = true;
      i = end + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      for (;;) {
        if (i >= n) return fail("missing closing double quote");
        const char d = line[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < n && escapable_in_double_quotes(line[i + 1])) {
          if (line[i + 1] != '\n') word += line[i + 1];
          i += 2;
          continue;
        }
        word += d;
        ++i;
      }
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace nuvex::base
