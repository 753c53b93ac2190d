#include "cli/session/output/highlight.hpp"

#include <array>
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

std::size_t leading_spaces(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// The bytes that end a run of plain text; a table, as every byte of a
// reply goes through this test.
constexpr std::array<bool, 256> kInlineSpecial = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : std::string_view("\\`*_~[!")) table[c] = true;
  return table;
}();

bool is_inline_special(char c) { return kInlineSpecial[static_cast<unsigned char>(c)]; }

enum class Found : std::uint8_t { Yes, No, NeedMore };

// The first run of exactly `n` times `c` at or after `from`. While the line
// may go on, a run that reaches the end may still grow and settles nothing.
std::pair<Found, std::size_t> find_run(std::string_view s, std::size_t from, char c, std::size_t n, bool complete) {
  while (from < s.size()) {
    std::size_t at = s.find(c, from);
    if (at == std::string_view::npos) break;
    std::size_t end = run_end(s, at, c);
    if (end == s.size() && !complete) return {Found::NeedMore, 0};
    if (end - at == n) return {Found::Yes, at};
    from = end;
  }
  return {complete ? Found::No : Found::NeedMore, 0};
}

void highlight_inline(std::string_view s, char prev, Writer& w) {
  std::size_t plain_start = 0;
  std::size_t i = 0;
  auto flush_plain = [&](std::size_t upto) { w.plain(s.substr(plain_start, upto - plain_start)); };
  while (i < s.size()) {
    InlineStep step = inline_step(s, i, prev, true);
    switch (step.kind) {
      case InlineStep::Kind::Span:
        flush_plain(i);
        w.emit(step.scope, s.substr(i, step.end - i));
        plain_start = step.end;
        break;
      case InlineStep::Kind::Link:
        flush_plain(i);
        w.emit(Scope::LinkText, s.substr(i, step.mid - i));
        w.emit(Scope::LinkTarget, s.substr(step.mid, step.end - step.mid));
        plain_start = step.end;
        break;
      default: break;
    }
    i = step.end;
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

struct FenceState {
  bool open = false;
  FenceLine line{};
  CommentSyntax syntax;
};

}  // namespace

std::optional<FenceLine> fence_line(std::string_view line) {
  std::string_view body = line.substr(leading_spaces(line));
  char c = body.empty() ? 0 : body[0];
  if (c != '`' && c != '~') return std::nullopt;
  std::size_t run = run_end(body, 0, c);
  if (run < 3) return std::nullopt;
  return FenceLine{c, run, leading_spaces(body.substr(run)) == body.size() - run};
}

bool closes_fence(const FenceLine& open, const FenceLine& line) {
  return line.ch == open.ch && line.run >= open.run && line.rest_blank;
}

std::optional<LineHead> classify_line(std::string_view line, bool complete) {
  const std::optional<LineHead> undecided;
  std::size_t indent = leading_spaces(line);
  if (indent == line.size()) return complete ? std::optional(LineHead{LineKind::Inline}) : undecided;
  std::string_view body = line.substr(indent);
  char f = body[0];
  if (f == '`' || f == '~') {
    std::size_t run = run_end(body, 0, f);
    if (run >= 3) return LineHead{LineKind::Fence};
    if (run == body.size() && !complete) return undecided;
  }
  if (line[0] == '#') {
    std::size_t n = run_end(line, 0, '#');
    if (n <= 6) {
      if (n == line.size()) return complete ? std::optional(LineHead{LineKind::Heading}) : undecided;
      if (line[n] == ' ' || line[n] == '\t') return LineHead{LineKind::Heading};
    }
  }
  if (indent <= 3 && f == '>') return LineHead{LineKind::Quote};
  // A list marker and the space after it: "- ", "* ", "+ ", "12. ", "3) ".
  std::size_t j = indent;
  if (f == '-' || f == '*' || f == '+') {
    ++j;
  } else {
    while (j < line.size() && j - indent < 9 && line[j] >= '0' && line[j] <= '9') ++j;
    if (j == indent) return LineHead{LineKind::Inline};
    if (j == line.size()) return complete ? std::optional(LineHead{LineKind::Inline}) : undecided;
    if (line[j] != '.' && line[j] != ')') return LineHead{LineKind::Inline};
    ++j;
  }
  if (j == line.size()) return complete ? std::optional(LineHead{LineKind::Inline}) : undecided;
  if (line[j] == ' ') return LineHead{LineKind::ListItem, j + 1};
  return LineHead{LineKind::Inline};
}

InlineStep inline_step(std::string_view s, std::size_t i, char prev, bool complete) {
  using Kind = InlineStep::Kind;
  const InlineStep more{Kind::NeedMore};
  auto skip = [](std::size_t end) { return InlineStep{Kind::Plain, end}; };
  const char c = s[i];
  switch (c) {
    case '\\':
      if (i + 1 < s.size()) return skip(i + 2);
      return complete ? skip(i + 1) : more;
    case '`': {
      std::size_t end = run_end(s, i, c);
      if (end == s.size() && !complete) return more;
      auto [found, close] = find_run(s, end, c, end - i, complete);
      if (found == Found::Yes) return {Kind::Span, close + (end - i), Scope::InlineCode};
      return found == Found::No ? skip(end) : more;
    }
    case '*':
    case '_':
    case '~': {
      std::size_t end = run_end(s, i, c);
      if (end == s.size() && !complete) return more;
      std::size_t n = end - i;
      bool usable = c == '~' ? n == 2 : n <= 3;
      // "_" inside a word is part of the word (snake_case).
      if (c == '_' && is_word_char(i > 0 ? s[i - 1] : prev)) usable = false;
      if (!usable || end == s.size() || s[end] == ' ') return skip(end);
      auto [found, close] = find_run(s, end, c, n, complete);
      if (found == Found::Yes) {
        Scope scope = c == '~' ? Scope::Strikethrough : n == 1 ? Scope::Emphasis : Scope::Strong;
        return {Kind::Span, close + n, scope};
      }
      return found == Found::No ? skip(end) : more;
    }
    case '!':
    case '[': {
      if (c == '!') {
        if (i + 1 == s.size()) return complete ? skip(i + 1) : more;
        if (s[i + 1] != '[') return skip(i + 1);
      }
      std::size_t open = c == '!' ? i + 1 : i;
      std::size_t mid = s.find("](", open + 1);
      std::size_t close = mid == std::string_view::npos ? mid : s.find(')', mid + 2);
      if (close != std::string_view::npos) return {Kind::Link, close + 1, Scope::LinkText, mid + 1};
      return complete ? skip(i + 1) : more;
    }
    default: {
      std::size_t j = i + 1;
      while (j < s.size() && !is_inline_special(s[j])) ++j;
      return {Kind::Text, j};
    }
  }
}

const Palette* find_palette(std::string_view name) {
  for (const Palette* p : {&kGitHub, &kZenburn, &kBase16}) {
    if (p->name == name) return p;
  }
  return nullptr;
}

std::string highlight_markdown(std::string_view text, const Palette& palette, bool color, LineContext at) {
  if (!color) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  Writer w(out, palette);
  FenceState fence;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    std::string_view cr;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
      cr = "\r";
    }

    if (first && at.kind != LineKind::LineStart) {
      // The rest of a line whose start was printed before.
      if (at.kind == LineKind::Heading || at.kind == LineKind::Quote) {
        w.emit(at.kind == LineKind::Heading ? Scope::Heading : Scope::Quote, line);
      } else {
        highlight_inline(line, at.prev, w);
      }
    } else if (fence.open) {
      auto f = fence_line(line);
      if (f && closes_fence(fence.line, *f)) {
        fence.open = false;
        w.emit(Scope::Fence, line);
      } else {
        highlight_code(line, fence.syntax, w);
      }
    } else {
      LineHead head = *classify_line(line, true);
      switch (head.kind) {
        case LineKind::Fence: {
          FenceLine f = *fence_line(line);
          std::string_view info = line.substr(leading_spaces(line) + f.run);
          info = info.substr(leading_spaces(info));
          info = info.substr(0, info.find_first_of(" \t{"));
          std::string lang;
          for (char ch : info) lang += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
          fence = {true, f, comments_for(lang)};
          w.emit(Scope::Fence, line);
          break;
        }
        case LineKind::Heading: w.emit(Scope::Heading, line); break;
        case LineKind::Quote: w.emit(Scope::Quote, line); break;
        case LineKind::ListItem: {
          std::size_t indent = leading_spaces(line);
          w.plain(line.substr(0, indent));
          w.emit(Scope::ListMarker, line.substr(indent, head.inline_start - 1 - indent));
          w.plain(" ");
          highlight_inline(line.substr(head.inline_start), 0, w);
          break;
        }
        case LineKind::LineStart:
        case LineKind::Inline: highlight_inline(line, 0, w); break;
      }
    }
    first = false;
    w.plain(cr);
    if (nl == std::string_view::npos) break;
    w.plain("\n");
    pos = nl + 1;
  }
  return out;
}

}  // namespace nuvex::cli::output
