#include "cli/session/output/markdown_buffer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/fd.hpp"

namespace nuvex::cli::output {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The bytes that end a run of plain text. A table, because every byte of a
// reply goes through this test.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : std::string_view("\\*_`~[]!()")) table[c] = true;
  return table;
}();

bool is_special(char c) { return kSpecial[static_cast<unsigned char>(c)]; }

// How far a clean chunk is plain text inside a line: no token starts there
// and no line ends there. Bytes of characters beyond ASCII are plain.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0x20; c < 0x7F; ++c) table[c] = !kSpecial[c];
  for (unsigned c = 0x80; c < 0x100; ++c) table[c] = true;
  table['\t'] = true;
  return table;
}();

// Printable ASCII, line feed and tab.
constexpr std::array<bool, 256> kCleanAscii = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0x20; c < 0x7F; ++c) table[c] = true;
  table['\t'] = true;
  table['\n'] = true;
  return table;
}();

// Whether the cleaner passes the chunk as it is: printable ASCII, line
// feeds, tabs and whole well-formed characters above U+009F. Told here in
// one pass, as most chunks of a reply are only that.
bool arrives_clean(std::string_view chunk) {
  const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
  const std::size_t n = chunk.size();
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  // Any byte below 0x20 (the subtraction borrows) or of 0x7F and above.
  auto unusual = [](std::uint64_t w) { return (w - ones * 0x20) | (w + ones) | w; };
  std::size_t i = 0;
  // Sixteen bytes of printable ASCII at once, the common chunk.
  for (; n - i >= 16; i += 16) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, p + i, sizeof a);
    std::memcpy(&b, p + i + 8, sizeof b);
    if (((unusual(a) | unusual(b)) & highs) != 0) break;
  }
  while (i < n) {
    unsigned char c = p[i];
    if (kCleanAscii[c]) {
      ++i;
      continue;
    }
    if (c < 0xC2 || c > 0xF4) return false;
    std::size_t length = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A character cut by the end of the chunk is the cleaner's to hold.
    if (n - i < length) return false;
    // The second byte's range rules out C1 controls (after C2), overlong
    // forms, surrogates and values above U+10FFFF.
    unsigned char lo = c == 0xC2 ? 0xA0 : c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

std::size_t plain_prefix(std::string_view chunk) {
  std::size_t i = 0;
  while (i < chunk.size() && kPlainByte[static_cast<unsigned char>(chunk[i])]) ++i;
  return i;
}

std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// Length of the character at `pos`, at most what the text holds.
std::size_t char_length(std::string_view text, std::size_t pos) {
  std::size_t n = utf8_length(static_cast<unsigned char>(text[pos]));
  std::size_t i = 1;
  while (i < n && pos + i < text.size() && (static_cast<unsigned char>(text[pos + i]) & 0xC0) == 0x80) ++i;
  return i;
}

std::size_t run_of(std::string_view text, std::size_t pos, char c, std::size_t limit) {
  std::size_t i = pos;
  while (i < text.size() && text[i] == c && i - pos < limit) ++i;
  return i - pos;
}

enum class Tok : std::uint8_t {
  Escape,
  Ticks,
  Star3,
  Star2,
  Star1,
  Strike,
  ImageOpen,
  LinkMid,
  LinkOpen,
  CloseParen,
  Text,
  Other
};

struct Token {
  Tok kind;
  std::size_t length;
};

// One token of the inline pattern at `pos` (see INLINE_TOKEN_RE);
// `known_ticks` backticks at `pos` are already counted.
Token next_token(std::string_view text, std::size_t pos, std::size_t known_ticks = 0) {
  char c = text[pos];
  auto next_is = [&](char want) { return pos + 1 < text.size() && text[pos + 1] == want; };
  switch (c) {
    case '\\':
      // "." does not match a line feed.
      if (pos + 1 < text.size() && text[pos + 1] != '\n') return {Tok::Escape, 1 + char_length(text, pos + 1)};
      return {Tok::Other, 1};
    case '`': {
      std::size_t i = pos + known_ticks;
      while (i < text.size() && text[i] == '`') ++i;
      return {Tok::Ticks, i - pos};
    }
    case '*':
    case '_': {
      std::size_t n = run_of(text, pos, c, 3);
      return {n == 3 ? Tok::Star3 : n == 2 ? Tok::Star2 : Tok::Star1, n};
    }
    case '~': return next_is('~') ? Token{Tok::Strike, 2} : Token{Tok::Other, 1};
    case '!': return next_is('[') ? Token{Tok::ImageOpen, 2} : Token{Tok::Other, 1};
    case ']': return next_is('(') ? Token{Tok::LinkMid, 2} : Token{Tok::Other, 1};
    case '[': return {Tok::LinkOpen, 1};
    case ')': return {Tok::CloseParen, 1};
    case '(': return {Tok::Other, 1};
    default: {
      std::size_t i = pos + 1;
      while (i < text.size() && !is_special(text[i])) ++i;
      return {Tok::Text, i - pos};
    }
  }
}

void apply_token(MarkdownBuffer::Flags& f, Tok kind, std::size_t length) {
  if (kind == Tok::Ticks) {
    if (!f.in_code_span) {
      f.in_code_span = true;
      f.code_span_length = length;
    } else if (length == f.code_span_length) {
      f.in_code_span = false;
      f.code_span_length = 0;
    }
    return;
  }
  if (f.in_code_span) return;
  switch (kind) {
    case Tok::Star1: f.italic = !f.italic; break;
    case Tok::Star2: f.bold = !f.bold; break;
    case Tok::Star3:
      if (f.bold && f.italic) {
        f.bold = f.italic = false;
      } else {
        f.bold = f.italic = true;
      }
      break;
    case Tok::Strike: f.strikethrough = !f.strikethrough; break;
    case Tok::ImageOpen: f.image_start = true; break;
    case Tok::LinkOpen:
      if (!f.in_link_text && !f.image_start) f.in_link_text = true;
      break;
    case Tok::LinkMid:
      if (f.in_link_text) {
        f.in_link_text = false;
        f.in_link_target = true;
      } else if (f.image_start) {
        f.image_start = false;
        f.in_link_target = true;
      }
      break;
    case Tok::CloseParen: f.in_link_target = false; break;
    default: break;
  }
}

// Only text with a run of three fence characters can hold a fenced block.
bool may_hold_fence(std::string_view text) {
  return text.find("```") != std::string_view::npos || text.find("~~~") != std::string_view::npos;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

const CodeBlockLimits& process_limits() {
  static const CodeBlockLimits limits = code_block_limits_from(
      env("NUVEX_NO_CODE_TRUNCATION"), env("NUVEX_MAX_CODE_BLOCK_LINES"), env("NUVEX_TRUNCATED_SHOW_LINES"));
  return limits;
}

}  // namespace

std::optional<std::size_t> parse_positive_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::size_t digit = static_cast<std::size_t>(c - '0');
    if (value > (SIZE_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

CodeBlockLimits code_block_limits_from(const std::optional<std::string>& no_truncation,
                                       const std::optional<std::string>& max_lines,
                                       const std::optional<std::string>& show_lines) {
  CodeBlockLimits limits;
  if (no_truncation && (*no_truncation == "1" || base::equal_ignoring_ascii_case(*no_truncation, "true"))) {
    limits.max_lines = std::nullopt;
  } else {
    limits.max_lines = (max_lines ? parse_positive_count(*max_lines) : std::nullopt).value_or(50);
  }
  limits.show_lines = (show_lines ? parse_positive_count(*show_lines) : std::nullopt).value_or(20);
  return limits;
}

std::size_t inline_token_length(std::string_view text, std::size_t pos) { return next_token(text, pos).length; }

MarkdownBuffer::MarkdownBuffer() : MarkdownBuffer(process_limits()) {}

MarkdownBuffer::MarkdownBuffer(CodeBlockLimits limits, bool resume) : limits_(limits), resume_(resume) {}

void MarkdownBuffer::reset() {
  safe_end_ = 0;
  safe_context_ = {};
  scan_pos_ = 0;
  line_flags_ = Flags{};
  reset_line_memo(0);
}

void MarkdownBuffer::reset_line_memo(std::size_t line_start) {
  newline_searched_ = line_start;
  fence_prefix_ = FencePrefix{};
  fence_prefix_.scanned = line_start;
  token_kind_ = LineClass::None;
  token_pos_ = line_start;
  token_ticks_ = 0;
  head_.reset();
  stalled_at_ = 0;
  unsettled_.clear();
  next_char_cut_ = 0;
}

std::string MarkdownBuffer::release_rest() {
  bool mid_line = start_.kind != output::LineKind::LineStart;
  return shorten_code_blocks(take_all(), limits_, mid_line);
}

std::string MarkdownBuffer::take_all() {
  std::string out = std::move(buffer_);
  cleaner_.finish(out);
  buffer_.clear();
  released_ = std::string();
  start_ = {};
  target_.reset();
  reset();
  return out;
}

std::optional<std::string> MarkdownBuffer::push(std::string_view chunk) {
  auto ready = push_view(chunk);
  if (!ready) return std::nullopt;
  return std::string(*ready);
}

std::optional<std::string_view> MarkdownBuffer::push_view(std::string_view chunk) {
  // Plain text that goes on a line released up to here is settled as it
  // comes: no token opens in it and the printer styles it as the text
  // before it. Most pieces of a paragraph are only that, or start with it.
  const bool clean = cleaner_.empty() && arrives_clean(chunk);
  std::size_t plain = 0;
  if (resume_ && clean && buffer_.empty() && goes_on_styled_line()) {
    plain = plain_prefix(chunk);
    if (plain > 0) {
      start_.prev = chunk[plain - 1];
      released_.assign(chunk.data(), plain);
      if (plain == chunk.size()) return std::string_view(released_);
      chunk.remove_prefix(plain);
    }
  }
  if (clean) {
    buffer_.append(chunk);
  } else {
    cleaner_.push(chunk, buffer_);
  }
  if (!resume_) reset();
  scan(buffer_.size());
  if (safe_end_ == 0) {
    if (plain == 0) return std::nullopt;
    return std::string_view(released_);
  }
  bool mid_line = start_.kind != output::LineKind::LineStart;
  if (plain == 0 && safe_end_ == buffer_.size()) {
    // All of it: the two strings trade storage instead of copying.
    released_.swap(buffer_);
    buffer_.clear();
  } else {
    if (plain == 0) {
      released_.assign(buffer_, 0, safe_end_);
    } else {
      released_.append(buffer_, 0, safe_end_);
    }
    buffer_.erase(0, safe_end_);
  }
  start_ = safe_context_;
  reset();
  if (limits_.max_lines && may_hold_fence(released_))
    released_ = shorten_code_blocks(std::move(released_), limits_, mid_line);
  return std::string_view(released_);
}

void MarkdownBuffer::set_safe_end(std::size_t pos, LineContext context) {
  safe_end_ = pos;
  safe_context_ = context;
}

void MarkdownBuffer::try_cut(std::size_t pos, std::size_t line_start, std::size_t line_end, bool complete) {
  if (pos <= safe_end_) return;
  switch (settled_at(pos, line_start, line_end, complete)) {
    case Cut::Settled: {
      output::LineKind kind = head_->kind == output::LineKind::ListItem ? output::LineKind::Inline : head_->kind;
      set_safe_end(pos, {kind, buffer_[pos - 1]});
      break;
    }
    case Cut::AtLineEnd: unsettled_.push_back(pos); break;
    case Cut::NextChar: next_char_cut_ = pos; break;
    case Cut::Never: break;
  }
}

MarkdownBuffer::Cut MarkdownBuffer::settled_at(std::size_t pos, std::size_t line_start, std::size_t line_end,
                                               bool complete) {
  using output::LineKind;
  std::size_t text_end = complete ? line_end - 1 : line_end;
  if (!head_) {
    if (line_start == 0 && start_.kind != LineKind::LineStart) {
      head_ = LineHead{start_.kind};
      head_end_ = 0;
      styled_prev_ = start_.prev;
    } else {
      std::string_view line(buffer_.data() + line_start, text_end - line_start);
      head_ = classify_line(line, complete);
      // Undecided now, so decided only past `pos`.
      if (!head_) return Cut::Never;
      // The released part of the line must decide the kind by itself: the
      // printer sees only that part.
      std::size_t lead = 0;
      while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
      head_end_ = line_start + line.size();
      for (std::size_t n = lead + 1; n < line.size(); ++n) {
        if (classify_line(line.substr(0, n), false)) {
          head_end_ = line_start + n;
          break;
        }
      }
      styled_prev_ = 0;
    }
    styled_base_ = styled_pos_ = line_start + head_->inline_start;
  }
  if (pos < head_end_) return Cut::Never;
  // The printer reads runs of these whole, and looks for closing runs of an
  // exact length: a cut inside a run would change what it finds before the
  // cut ("\\__" is an escape to the buffer but a run of two to a search).
  auto runs = [](char c) { return c == '*' || c == '_' || c == '~' || c == '`'; };
  if (runs(buffer_[pos - 1])) {
    if (pos == text_end && !complete) return Cut::NextChar;
    if (pos < text_end && buffer_[pos] == buffer_[pos - 1]) return Cut::Never;
  }
  switch (head_->kind) {
    // One style for the whole line.
    case LineKind::Heading:
    case LineKind::Quote: return Cut::Settled;
    case LineKind::ListItem:
    case LineKind::Inline: break;
    default: return Cut::Never;
  }
  if (pos < styled_base_) return Cut::Never;
  std::string_view styled(buffer_.data() + styled_base_, text_end - styled_base_);
  while (styled_pos_ < pos) {
    // A step that waits for more text waits for the line's end: its closing
    // run, if it comes, lies past `pos`.
    if (!complete && stalled_at_ == text_end) return Cut::AtLineEnd;
    InlineStep step = inline_step(styled, styled_pos_ - styled_base_, styled_prev_, complete);
    if (step.kind == InlineStep::Kind::NeedMore) {
      stalled_at_ = text_end;
      return Cut::AtLineEnd;
    }
    std::size_t end = styled_base_ + step.end;
    if (step.kind == InlineStep::Kind::Text && end > pos) {
      styled_pos_ = pos;
      return Cut::Settled;
    }
    styled_pos_ = end;
  }
  return styled_pos_ == pos ? Cut::Settled : Cut::Never;
}

void MarkdownBuffer::scan(std::size_t end) {
  while (scan_pos_ < end) {
    std::string_view text(buffer_.data(), end);
    std::size_t nl = text.find('\n', newline_searched_);
    bool complete = nl != std::string_view::npos;
    std::size_t line_end = complete ? nl + 1 : end;
    newline_searched_ = line_end;
    Flags after = process_line(scan_pos_, line_end, complete);
    if (!complete) return;
    // A finished line never changes: later pushes start after it.
    scan_pos_ = line_end;
    line_flags_ = after;
    reset_line_memo(line_end);
  }
}

void MarkdownBuffer::advance_fence_prefix(std::size_t line_end) {
  using Phase = FencePrefix::Phase;
  auto& p = fence_prefix_;
  while (p.scanned < line_end && p.phase != Phase::Done) {
    char c = buffer_[p.scanned];
    switch (p.phase) {
      case Phase::Lead:
        if (is_space(c)) break;
        if (c == '`' || c == '~') {
          p.phase = Phase::Run;
          p.run_char = c;
          p.run_length = 1;
        } else {
          p.phase = Phase::Done;
        }
        break;
      case Phase::Run:
        if (c == p.run_char) {
          ++p.run_length;
        } else if (p.run_length < 3) {
          p.phase = Phase::Done;
        } else {
          p.phase = Phase::Rest;
          p.rest_blank = is_space(c);
          if (!p.rest_blank) p.phase = Phase::Done;
        }
        break;
      case Phase::Rest:
        if (!is_space(c)) {
          p.rest_blank = false;
          p.phase = Phase::Done;
        }
        break;
      case Phase::Done: break;
    }
    ++p.scanned;
  }
}

MarkdownBuffer::LineClass MarkdownBuffer::classify(std::size_t line_start, std::size_t line_end, bool complete) const {
  // The rest of a line whose start was released already.
  if (line_start == 0 && start_.kind != output::LineKind::LineStart) return LineClass::Plain;
  const auto& p = fence_prefix_;
  bool run_seen = p.run_char != 0;
  bool fence = run_seen && p.run_length >= 3;
  if (line_flags_.in_code_block) {
    // Only a finished line closes: "```" may still go on as "```x", content.
    bool closes = complete && fence && p.run_char == line_flags_.fence_char &&
                  p.run_length >= line_flags_.fence_length && p.rest_blank;
    return closes ? LineClass::FenceClose : LineClass::CodeContent;
  }
  if (fence) return LineClass::FenceOpen;
  char first = buffer_[line_start];
  if (first == '#') {
    std::size_t n = 0;
    while (line_start + n < line_end && buffer_[line_start + n] == '#' && n < 7) ++n;
    if (n <= 6) {
      std::size_t after = line_start + n;
      // The end of what has arrived counts like a line break.
      if (after == line_end && !complete) return LineClass::Heading;
      if (after < line_end && (buffer_[after] == ' ' || buffer_[after] == '\n')) return LineClass::Heading;
    }
    return LineClass::Plain;
  }
  // A row indented under a list item is a row too, as the table printer
  // takes it: held until the table ends, never released in pieces.
  std::size_t lead = line_start;
  if (first == ' ' || first == '\t') {
    while (lead < line_end && (buffer_[lead] == ' ' || buffer_[lead] == '\t')) ++lead;
  }
  if (lead < line_end && buffer_[lead] == '|') return LineClass::TableRow;
  if (first == '\n' && line_flags_.in_table) return LineClass::EmptyInTable;
  return LineClass::Plain;
}

MarkdownBuffer::Flags MarkdownBuffer::process_line(std::size_t line_start, std::size_t line_end, bool complete) {
  // The rest of a released line opens no fence.
  if (line_start != 0 || start_.kind == output::LineKind::LineStart) advance_fence_prefix(line_end);
  LineClass kind = classify(line_start, line_end, complete);
  Flags f = line_flags_;
  switch (kind) {
    case LineClass::FenceOpen:
      f.in_code_block = true;
      f.fence_char = fence_prefix_.run_char;
      f.fence_length = fence_prefix_.run_length;
      return f;
    case LineClass::FenceClose:
      f.in_code_block = false;
      f.fence_char = 0;
      f.fence_length = 0;
      if (!f.anything_open()) set_safe_end(line_end, {});
      return f;
    case LineClass::CodeContent: return f;
    case LineClass::EmptyInTable:
      f.in_table = false;
      if (!f.anything_open()) set_safe_end(line_end, {});
      return f;
    case LineClass::Heading: f.in_heading = true; break;
    case LineClass::TableRow: f.in_table = true; break;
    case LineClass::Plain:
    case LineClass::None: f.in_table = false; break;
  }

  // Resume after the last token that can no longer grow, unless the line
  // has changed kind since (a "##" that turned into "##x").
  std::size_t pos = line_start;
  std::size_t ticks = 0;
  if (token_kind_ == kind) {
    pos = token_pos_;
    ticks = token_ticks_;
    f = token_flags_;
  } else {
    token_kind_ = kind;
    token_pos_ = line_start;
    token_ticks_ = 0;
    token_flags_ = f;
  }
  // Cuts that waited for this text: the character after one, or the end of
  // the line for those whose styles only the whole line settles.
  if (next_char_cut_ != 0 && (complete || next_char_cut_ < line_end)) {
    std::size_t cut = std::exchange(next_char_cut_, 0);
    try_cut(cut, line_start, line_end, complete);
  }
  if (complete && !unsettled_.empty()) {
    // Swapped, not moved, so that both keep their storage from line to line.
    retry_.swap(unsettled_);
    for (std::size_t cut : retry_) try_cut(cut, line_start, line_end, complete);
    retry_.clear();
  }
  std::string_view line(buffer_.data(), line_end);
  bool settled = true;
  while (pos < line_end) {
    Token t = next_token(line, pos, ticks);
    ticks = 0;
    std::size_t token_end = pos + t.length;
    // A run of plain text may go on in the next chunk, but splitting it
    // changes nothing; any other token at the end may still grow ("*" into
    // "**", "`" into "``", "!" into "![").
    bool final = complete || token_end < line_end || t.kind == Tok::Text;
    if (settled && !final && t.kind == Tok::Ticks) {
      token_pos_ = pos;
      token_ticks_ = t.length;
      token_flags_ = f;
    }
    apply_token(f, t.kind, t.length);
    // Inside the line, a cut must also leave the printer's styles settled.
    if (!f.inline_open() && final) {
      if (complete && token_end == line_end) {
        set_safe_end(token_end, {});
      } else {
        try_cut(token_end, line_start, line_end, complete);
      }
    }
    if (settled && final) {
      token_pos_ = token_end;
      token_ticks_ = 0;
      token_flags_ = f;
    }
    settled = settled && final;
    pos = token_end;
  }
  if (complete) {
    f.in_heading = false;
    if (!f.anything_open()) set_safe_end(line_end, {});
  }
  return f;
}

namespace {

// The line starting at `pos`: its text without the line feed, and where the
// next line starts (npos after the last one).
std::pair<std::string_view, std::size_t> line_at(std::string_view text, std::size_t pos) {
  std::size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) return {text.substr(pos), std::string_view::npos};
  return {text.substr(pos, nl - pos), nl + 1};
}

// The shown head of a long block's content and the note of what is hidden,
// or nothing when the block is short enough.
std::optional<std::string> shortened(std::string_view content, const CodeBlockLimits& limits) {
  // Lines as a line reader gives them: a "\r" before the line feed goes, and
  // a final line feed makes no empty last line.
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < content.size();) {
    std::size_t nl = content.find('\n', pos);
    std::string_view l = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (l.ends_with('\r')) l.remove_suffix(1);
    lines.push_back(l);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (lines.size() <= *limits.max_lines) return std::nullopt;

  std::size_t shown = std::min(*limits.max_lines, limits.show_lines);
  std::size_t hidden = lines.size() - shown;
  auto path = save_to_temp_file(content);
  std::string out;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  out += "\n... (";
  out += std::to_string(hidden);
  out += " more lines";
  if (path) {
    out += " \u2192 ";
    out += *path;
  }
  out += ")\n";
  return out;
}

}  // namespace

std::string shorten_code_blocks(std::string prefix, const CodeBlockLimits& limits, bool starts_mid_line) {
  if (!limits.max_lines || !may_hold_fence(prefix)) return prefix;
  // Blocks open and close on the lines the buffer reads as fences, so an
  // inline run of backticks opens none, and every block is shortened, not
  // just the first: a release holds as many blocks as the cuts happen to give.
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = starts_mid_line ? line_at(prefix, 0).second : 0;
  while (pos < prefix.size()) {
    auto [line, next] = line_at(prefix, pos);
    auto open = fence_line(line);
    pos = next;
    if (!open) continue;
    std::size_t content_start = next;
    std::size_t closing = std::string::npos;
    while (pos < prefix.size()) {
      auto [inner, after] = line_at(prefix, pos);
      auto f = fence_line(inner);
      if (f && closes_fence(*open, *f)) {
        closing = pos;
        pos = after;
        break;
      }
      pos = after;
    }
    if (closing == std::string::npos) break;
    if (closing == content_start) continue;
    auto head = shortened(std::string_view(prefix).substr(content_start, closing - 1 - content_start), limits);
    if (!head) continue;
    out.append(prefix, copied, content_start - copied);
    out += *head;
    copied = closing;
  }
  if (copied == 0) return prefix;
  out.append(prefix, copied);
  return out;
}

std::optional<std::string> save_to_temp_file(std::string_view text) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::nullopt;
  std::string path = (dir / "nuvex-XXXXXX.txt").string();
  // mkstemps creates the file exclusively with mode 0600.
  int raw = ::mkstemps(path.data(), 4);
  if (raw < 0) return std::nullopt;
  base::Fd fd(raw);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::unlink(path.c_str());
      return std::nullopt;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return path;
}

namespace {

bool is_kept_block_name(std::string_view name) {
  if (name.size() != 16 || !name.starts_with("nuvex-") || !name.ends_with(".txt")) return false;
  for (char c : name.substr(6, 6)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

}  // namespace

std::size_t remove_stale_code_block_files(const std::filesystem::path& dir, std::chrono::seconds max_age) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* listing = ::fdopendir(dfd);
  if (listing == nullptr) {
    ::close(dfd);
    return 0;
  }
  const auto now = std::chrono::system_clock::now();
  const uid_t me = ::getuid();
  std::size_t removed = 0;
  while (struct dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (!is_kept_block_name(name)) continue;
    struct stat st {};
    // The temp folder is shared: look at the entry itself, never through a link.
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (now - modified < max_age) continue;
    if (::unlinkat(dfd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

std::size_t remove_stale_code_block_files() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return 0;
  return remove_stale_code_block_files(dir);
}

}  // namespace nuvex::cli::output
