#include "cli/session/output/highlight.hpp"

#include <optional>

namespace nuvex::cli::output {
namespace {

// Order of the entries follows `Scope`.
constexpr Palette kGitHub{"GitHub",
                          {
                              "1;38;2;20;80;170",    // heading
                              "3",                   // emphasis
                              "1",                   // strong
                              "9",                   // strikethrough
                              "38;2;150;40;70",      // inline code
                              "38;2;120;120;130",    // fence
                              "38;2;40;44;52",       // code
                              "38;2;180;90;10",      // list marker
                              "3;38;2;90;100;110",   // quote
                              "4;38;2;10;90;180",    // link text
                              "38;2;100;105;115",    // link target
                              "38;2;20;60;120",      // string
                              "3;38;2;115;120;128",  // comment
                              "38;2;10;100;160",     // number
                          }};

constexpr Palette kZenburn{"zenburn",
                           {
                               "1;38;2;236;212;164",  // heading
                               "3",                   // emphasis
                               "1",                   // strong
                               "9",                   // strikethrough
                               "38;2;210;150;136",    // inline code
                               "38;2;120;150;120",    // fence
                               "38;2;214;214;196",    // code
                               "38;2;226;170;130",    // list marker
                               "3;38;2;160;170;150",  // quote
                               "4;38;2;136;200;206",  // link text
                               "38;2;150;158;148",    // link target
                               "38;2;200;140;130",    // string
                               "3;38;2;118;150;118",  // comment
                               "38;2;146;196;210",    // number
                           }};

constexpr Palette kBase16{"base16",
                          {
                              "1;34",  // heading
                              "3",     // emphasis
                              "1",     // strong
                              "9",     // strikethrough
                              "32",    // inline code
                              "2",     // fence
                              "",      // code
                              "33",    // list marker
                              "3;36",  // quote
                              "4;34",  // link text
                              "36",    // link target
                              "32",    // string
                              "2;3",   // comment
                              "35",    // number
                          }};

bool is_word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

struct CommentSyntax {
  std::string_view line[2];  // line comment markers, empty when unused
  bool block = false;        // "/* ... */" on one line
};

CommentSyntax comments_for(std::string_view lang) {
  static constexpr std::string_view hash[] = {"sh",       "bash",       "zsh",  "shell", "python", "py",   "ruby",
                                              "rb",       "perl",       "r",    "yaml",  "yml",    "toml", "make",
                                              "makefile", "dockerfile", "conf", "ini",   "nix",    "fish"};
  static constexpr std::string_view dash[] = {"sql", "lua", "haskell", "hs", "elm", "ada"};
  for (auto h : hash)
    if (lang == h) return {{"#", ""}, false};
  for (auto d : dash)
    if (lang == d) return {{"--", ""}, false};
  if (lang == "lisp" || lang == "clojure" || lang == "scheme" || lang == "elisp") return {{";", ""}, false};
  if (lang == "json" || lang == "markdown" || lang == "md" || lang == "text" || lang == "txt") return {};
  // C-like and anything unnamed.
  return {{"//", ""}, true};
}

class Writer {
 public:
  Writer(std::string& out, const Palette& palette) : out_(out), palette_(palette) {}

  void emit(Scope scope, std::string_view text) {
    if (text.empty()) return;
    std::string_view sgr = palette_.of(scope);
    if (sgr.empty()) {
      out_ += text;
      return;
    }
    out_ += "\x1b[";
    out_ += sgr;
    out_ += 'm';
    out_ += text;
    out_ += "\x1b[0m";
  }
  void plain(std::string_view text) { out_ += text; }

 private:
  std::string& out_;
  const Palette& palette_;
};

// The end of the run of `c` starting at `pos`.
std::size_t run_end(std::string_view s, std::size_t pos, char c) {
  while (pos < s.size() && s[pos] == c) ++pos;
  return pos;
}

// Position of the next run of exactly `n` times `c` at or after `from`.
std::optional<std::size_t> find_run(std::string_view s, std::size_t from, char c, std::size_t n) {
  while (from < s.size()) {
    std::size_t at = s.find(c, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t end = run_end(s, at, c);
    if (end - at == n) return at;
    from = end;
  }
  return std::nullopt;
}

void highlight_inline(std::string_view s, Writer& w) {
  std::size_t plain_start = 0;
  std::size_t i = 0;
  auto flush_plain = [&](std::size_t upto) { w.plain(s.substr(plain_start, upto - plain_start)); };
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      i += 2;
      continue;
    }
    if (c == '`') {
      std::size_t end = run_end(s, i, '`');
      if (auto close = find_run(s, end, '`', end - i)) {
        flush_plain(i);
        std::size_t stop = *close + (end - i);
        w.emit(Scope::InlineCode, s.substr(i, stop - i));
        i = plain_start = stop;
        continue;
      }
      i = end;
      continue;
    }
    if (c == '*' || c == '_' || c == '~') {
      std::size_t end = run_end(s, i, c);
      std::size_t n = end - i;
      bool usable = c == '~' ? n == 2 : n <= 3;
      // "_" inside a word is part of the word (snake_case).
      if (c == '_' && i > 0 && is_word_char(s[i - 1])) usable = false;
      if (usable && end < s.size() && s[end] != ' ') {
        if (auto close = find_run(s, end, c, n); close && *close > end) {
          flush_plain(i);
          std::size_t stop = *close + n;
          Scope scope = c == '~' ? Scope::Strikethrough : n == 1 ? Scope::Emphasis : Scope::Strong;
          w.emit(scope, s.substr(i, stop - i));
          i = plain_start = stop;
          continue;
        }
      }
      i = end;
      continue;
    }
    if (c == '[' || (c == '!' && i + 1 < s.size() && s[i + 1] == '[')) {
      std::size_t open = c == '!' ? i + 1 : i;
      std::size_t mid = s.find("](", open + 1);
      std::size_t close = mid == std::string_view::npos ? mid : s.find(')', mid + 2);
      if (close != std::string_view::npos) {
        flush_plain(i);
        w.emit(Scope::LinkText, s.substr(i, mid + 1 - i));
        w.emit(Scope::LinkTarget, s.substr(mid + 1, close + 1 - (mid + 1)));
        i = plain_start = close + 1;
        continue;
      }
    }
    ++i;
  }
  flush_plain(s.size());
}

void highlight_code(std::string_view s, const CommentSyntax& syntax, Writer& w) {
  std::size_t plain_start = 0;
  std::size_t i = 0;
  auto flush_plain = [&](std::size_t upto) { w.emit(Scope::Code, s.substr(plain_start, upto - plain_start)); };
  while (i < s.size()) {
    char c = s[i];
    bool comment = false;
    for (auto marker : syntax.line) {
      if (!marker.empty() && s.substr(i).starts_with(marker)) comment = true;
    }
    if (comment) {
      flush_plain(i);
      w.emit(Scope::Comment, s.substr(i));
      return;
    }
    if (syntax.block && s.substr(i).starts_with("/*")) {
      std::size_t close = s.find("*/", i + 2);
      std::size_t stop = close == std::string_view::npos ? s.size() : close + 2;
      flush_plain(i);
      w.emit(Scope::Comment, s.substr(i, stop - i));
      i = plain_start = stop;
      continue;
    }
    if (c == '"' || c == '\'') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != c) j += s[j] == '\\' ? 2 : 1;
      std::size_t stop = std::min(j + 1, s.size());
      flush_plain(i);
      w.emit(Scope::String, s.substr(i, stop - i));
      i = plain_start = stop;
      continue;
    }
    if (c >= '0' && c <= '9' && (i == 0 || !is_word_char(s[i - 1]))) {
      std::size_t j = i + 1;
      while (j < s.size() &&
             (is_word_char(s[j]) || (s[j] == '.' && j + 1 < s.size() && s[j + 1] >= '0' && s[j + 1] <= '9')))
        ++j;
      flush_plain(i);
      w.emit(Scope::Number, s.substr(i, j - i));
      i = plain_start = j;
      continue;
    }
    if (is_word_char(c)) {
      while (i < s.size() && is_word_char(s[i])) ++i;
      continue;
    }
    ++i;
  }
  flush_plain(s.size());
}

std::size_t leading_spaces(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// The length of a list marker with its following space ("- ", "12. "), or 0.
std::size_t list_marker(std::string_view s, std::size_t at) {
  if (at < s.size() && (s[at] == '-' || s[at] == '*' || s[at] == '+'))
    return at + 1 < s.size() && s[at + 1] == ' ' ? 2 : 0;
  std::size_t j = at;
  while (j < s.size() && j - at < 9 && s[j] >= '0' && s[j] <= '9') ++j;
  if (j == at || j >= s.size() || (s[j] != '.' && s[j] != ')')) return 0;
  return j + 1 < s.size() && s[j + 1] == ' ' ? j + 2 - at : 0;
}

bool is_heading(std::string_view s) {
  std::size_t n = run_end(s, 0, '#');
  return n >= 1 && n <= 6 && (n == s.size() || s[n] == ' ' || s[n] == '\t');
}

struct FenceState {
  bool open = false;
  char ch = 0;
  std::size_t length = 0;
  CommentSyntax syntax;
};

}  // namespace

const Palette* find_palette(std::string_view name) {
  for (const Palette* p : {&kGitHub, &kZenburn, &kBase16}) {
    if (p->name == name) return p;
  }
  return nullptr;
}

std::string highlight_markdown(std::string_view text, const Palette& palette, bool color) {
  if (!color) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  Writer w(out, palette);
  FenceState fence;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    std::string_view cr;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
      cr = "\r";
    }

    std::size_t indent = leading_spaces(line);
    std::string_view body = line.substr(indent);
    char f = body.empty() ? 0 : body[0];
    std::size_t run = (f == '`' || f == '~') ? run_end(body, 0, f) : 0;
    if (run >= 3 && (!fence.open || (f == fence.ch && run >= fence.length))) {
      if (!fence.open) {
        std::string_view info = body.substr(run);
        info = info.substr(leading_spaces(info));
        info = info.substr(0, info.find_first_of(" \t{"));
        std::string lang;
        for (char ch : info) lang += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        fence = {true, f, run, comments_for(lang)};
      } else {
        fence.open = false;
      }
      w.emit(Scope::Fence, line);
    } else if (fence.open) {
      highlight_code(line, fence.syntax, w);
    } else if (is_heading(line)) {
      w.emit(Scope::Heading, line);
    } else if (indent <= 3 && f == '>') {
      w.emit(Scope::Quote, line);
    } else if (std::size_t m = list_marker(line, indent)) {
      w.plain(line.substr(0, indent));
      w.emit(Scope::ListMarker, line.substr(indent, m - 1));
      w.plain(" ");
      highlight_inline(line.substr(indent + m), w);
    } else {
      highlight_inline(line, w);
    }
    w.plain(cr);
    if (nl == std::string_view::npos) break;
    w.plain("\n");
    pos = nl + 1;
  }
  return out;
}

}  // namespace nuvex::cli::output
