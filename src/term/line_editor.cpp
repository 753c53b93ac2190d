#include "term/line_editor.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/utf8.hpp"
#include "base/wipe.hpp"
#include "term/style.hpp"
#include "term/terminal.hpp"
#include "term/terminal_text.hpp"

namespace nuvex::term {

std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {

// Bytes of the escape sequence at `text[i]` (an ESC): CSI up to its final
// byte, OSC up to BEL or ESC \, otherwise ESC and one byte.
std::size_t escape_length(std::string_view text, std::size_t i) {
  if (i + 1 >= text.size()) return 1;
  char kind = text[i + 1];
  if (kind == '[') {
    std::size_t j = i + 2;
    while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
    return std::min(j + 1, text.size()) - i;
  }
  if (kind == ']') {
    for (std::size_t j = i + 2; j < text.size(); ++j) {
      if (text[j] == '\a') return j + 1 - i;
      if (text[j] == '\x1b' && j + 1 < text.size() && text[j + 1] == '\\') return j + 2 - i;
    }
    return text.size() - i;
  }
  return 2;
}

// Writes glyphs for the terminal and keeps track of the row and column they
// end at. Lines wrap here, not in the terminal, so the position is always
// known: a glyph that does not fit starts the next row.
struct Painter {
  std::size_t width = 80;
  std::size_t row = 0;
  std::size_t col = 0;
  std::string out;
  // Set when the cursor belongs at the start of the next glyph.
  bool mark = false;
  std::size_t cursor_row = 0;
  std::size_t cursor_col = 0;

  void take_mark() {
    if (!mark) return;
    mark = false;
    cursor_row = row;
    cursor_col = col;
  }
  void newline() {
    if (mark) {
      mark = false;
      cursor_row = row;
      cursor_col = std::min(col, width - 1);
    }
    out += "\r\n";
    ++row;
    col = 0;
  }
  void glyph(std::string_view bytes, std::size_t w) {
    if (col + w > width && col > 0) {
      out += "\r\n";
      ++row;
      col = 0;
    }
    take_mark();
    out += bytes;
    col += w;
  }
  // Text that may hold escape sequences (prompt, styled hint).
  void styled(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
      if (text[i] == '\x1b') {
        std::size_t n = escape_length(text, i);
        out += text.substr(i, n);
        i += n;
      } else if (text[i] == '\n') {
        newline();
        ++i;
      } else {
        auto cp = base::decode_code_point(text, i);
        glyph(text.substr(i, cp.size), display_width(text.substr(i, cp.size)));
        i += cp.size;
      }
    }
  }
  // Buffer text: control characters are shown, never sent.
  void plain(std::string_view text, std::size_t i, std::size_t size) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      newline();
    } else if (c == '\t') {
      std::size_t n = 4 - col % 4;
      for (std::size_t k = 0; k < n; ++k) glyph(" ", 1);
    } else if (c < 0x20 || c == 0x7f) {
      char caret[3] = {'^', static_cast<char>(c ^ 0x40), 0};
      glyph(caret, 2);
    } else {
      auto cp = base::decode_code_point(text, i);
      if (!cp.valid) {
        glyph("\xEF\xBF\xBD", 1);
      } else {
        glyph(text.substr(i, size), display_width(text.substr(i, size)));
      }
    }
  }
};

bool is_zero_width_mark(std::string_view text, std::size_t i) {
  auto cp = base::decode_code_point(text, i);
  return cp.valid && cp.value >= 0x300 && display_width(text.substr(i, cp.size)) == 0;
}

// Word classes for the vi motions: blank, word character, punctuation.
int char_class(std::string_view text, std::size_t i) {
  auto cp = base::decode_code_point(text, i);
  if (base::is_white_space(cp.value)) return 0;
  if (cp.value >= 0x80 || cp.value == '_' || (cp.value >= '0' && cp.value <= '9') ||
      ((cp.value | 0x20) >= 'a' && (cp.value | 0x20) <= 'z'))
    return 1;
  return 2;
}

}  // namespace

struct LineEditor::Impl {
  EditorOptions options;
  History history;
  CompleteHook completer;
  HintHook hinter;
  HighlightHintHook highlighter;
  std::function<std::string()> footer;
  std::vector<std::pair<Key, KeyHandler>> bindings;
  KeyHandler event_hook;
  PasteHook paste_hook;

  // The state of one read.
  int draw_fd = -1;
  std::string prompt;
  std::string buf;
  std::size_t cur = 0;
  std::size_t cursor_row = 0;  // rows between the prompt's first row and the cursor
  std::size_t width = 80;
  bool vi_normal = false;
  char pending_op = 0;
  std::vector<std::pair<std::string, std::size_t>> undo;
  std::string kill_buffer;
  std::size_t history_index = 0;
  std::string saved_line;
  std::unique_ptr<KeyReader> reader;
  std::function<bool()> notice_due;
  std::function<void()> print_notice;
  static constexpr std::chrono::milliseconds kNoticeInterval{200};

  explicit Impl(EditorOptions o) : options(o), history(o.history_capacity) {}

  // ---- text positions ----
  std::size_t next_pos(std::size_t i) const {
    if (i >= buf.size()) return buf.size();
    i += base::decode_code_point(buf, i).size;
    while (i < buf.size() && is_zero_width_mark(buf, i)) i += base::decode_code_point(buf, i).size;
    return i;
  }
  std::size_t prev_pos(std::size_t i) const {
    while (i > 0) {
      --i;
      while (i > 0 && (static_cast<unsigned char>(buf[i]) & 0xC0) == 0x80) --i;
      if (!is_zero_width_mark(buf, i)) break;
    }
    return i;
  }
  std::size_t line_start(std::size_t i) const {
    auto p = i == 0 ? std::string::npos : buf.rfind('\n', i - 1);
    return p == std::string::npos ? 0 : p + 1;
  }
  std::size_t line_end(std::size_t i) const {
    auto p = buf.find('\n', i);
    return p == std::string::npos ? buf.size() : p;
  }
  int cls(std::size_t i) const { return i < buf.size() ? char_class(buf, i) : 0; }

  // ---- drawing ----
  base::Result<void> refresh(bool final_draw = false) {
    Painter p;
    p.width = width;
    if (cursor_row > 0) p.out += "\x1b[" + std::to_string(cursor_row) + "A";
    p.out += "\r\x1b[J";
    p.styled(prompt);
    std::size_t at = final_draw ? buf.size() : cur;
    const std::string& mask = options.mask;
    const std::size_t mask_width = display_width(mask);
    for (std::size_t i = 0; i < buf.size();) {
      if (i == at) p.mark = true;
      if (!mask.empty()) {
        // One mask per character as the cursor moves over them; nothing of
        // the text itself, not even its line breaks, reaches the terminal.
        p.glyph(mask, mask_width);
        i = next_pos(i);
        continue;
      }
      std::size_t n = base::decode_code_point(buf, i).size;
      p.plain(buf, i, n);
      i += n;
    }
    if (at >= buf.size()) p.mark = true;
    if (!final_draw && hinter && cur == buf.size()) {
      if (auto hint = hinter(buf, cur); hint && !hint->empty()) p.styled(highlighter ? highlighter(*hint) : *hint);
    }
    if (p.mark) {
      if (p.col >= width) {
        p.out += "\r\n";
        ++p.row;
        p.col = 0;
      }
      p.take_mark();
    }
    if (!final_draw && footer) {
      if (std::string text = footer(); !text.empty()) {
        p.newline();
        p.styled(text);
      }
    }
    if (p.row > p.cursor_row) p.out += "\x1b[" + std::to_string(p.row - p.cursor_row) + "A";
    p.out += "\r";
    if (p.cursor_col > 0) p.out += "\x1b[" + std::to_string(p.cursor_col) + "C";
    cursor_row = p.cursor_row;
    return write_all(draw_fd, p.out);
  }

  // Draws the buffer without hint, leaves the cursor below it.
  base::Result<void> finish() {
    NUVEX_TRY(refresh(true));
    cursor_row = 0;
    return write_all(draw_fd, "\r\n");
  }

  // ---- editing ----
  void insert(std::string_view text) {
    buf.insert(cur, text);
    cur += text.size();
  }
  void erase(std::size_t from, std::size_t to) {
    if (from > to) std::swap(from, to);
    to = std::min(to, buf.size());
    if (from >= to) return;
    buf.erase(from, to - from);
    cur = from;
  }
  void kill(std::size_t from, std::size_t to) {
    if (from > to) std::swap(from, to);
    if (from >= to) return;
    kill_buffer = buf.substr(from, to - from);
    erase(from, to);
  }
  void push_undo() { undo.emplace_back(buf, cur); }
  void set_buffer(std::string text) {
    buf = std::move(text);
    cur = buf.size();
  }

  void history_prev() {
    history_index = std::min(history_index, history.size());  // a hook may have changed the history
    if (history_index == 0) return;
    if (history_index == history.size()) saved_line = buf;
    --history_index;
    set_buffer(history.at(history_index));
  }
  void history_next() {
    if (history_index >= history.size()) return;
    ++history_index;
    set_buffer(history_index == history.size() ? saved_line : history.at(history_index));
  }
  // Moves the cursor one buffer line up or down, keeping its column; on the
  // first or last line it walks the history instead.
  void vertical(bool up) {
    std::size_t start = line_start(cur);
    if (up ? start == 0 : line_end(cur) == buf.size()) {
      up ? history_prev() : history_next();
      return;
    }
    std::size_t column = display_width(std::string_view(buf).substr(start, cur - start));
    std::size_t target = up ? line_start(start - 1) : line_end(cur) + 1;
    std::size_t end = line_end(target);
    std::size_t i = target;
    while (i < end && display_width(std::string_view(buf).substr(target, next_pos(i) - target)) <= column)
      i = next_pos(i);
    cur = i;
  }

  std::size_t emacs_word_right(std::size_t i) const {
    while (i < buf.size() && cls(i) != 1) i = next_pos(i);
    while (i < buf.size() && cls(i) == 1) i = next_pos(i);
    return i;
  }
  std::size_t emacs_word_left(std::size_t i) const {
    while (i > 0 && cls(prev_pos(i)) != 1) i = prev_pos(i);
    while (i > 0 && cls(prev_pos(i)) == 1) i = prev_pos(i);
    return i;
  }
  std::size_t vi_word_start(std::size_t i) const {
    if (i >= buf.size()) return buf.size();
    int c = cls(i);
    if (c != 0)
      while (i < buf.size() && cls(i) == c) i = next_pos(i);
    while (i < buf.size() && cls(i) == 0) i = next_pos(i);
    return i;
  }
  // The last character of the word at or after the next position.
  std::size_t vi_word_end(std::size_t i) const {
    std::size_t j = next_pos(i);
    while (j < buf.size() && cls(j) == 0) j = next_pos(j);
    if (j >= buf.size()) return i;
    int c = cls(j);
    while (next_pos(j) < buf.size() && cls(next_pos(j)) == c) j = next_pos(j);
    return j;
  }
  std::size_t vi_word_back(std::size_t i) const {
    while (i > 0 && cls(prev_pos(i)) == 0) i = prev_pos(i);
    if (i == 0) return 0;
    int c = cls(prev_pos(i));
    while (i > 0 && cls(prev_pos(i)) == c) i = prev_pos(i);
    return i;
  }
  std::size_t first_non_blank(std::size_t i) const {
    std::size_t s = line_start(i), e = line_end(i);
    while (s < e && (buf[s] == ' ' || buf[s] == '\t')) ++s;
    return s;
  }
  // In normal mode the cursor rests on a character, not after the last one.
  void clamp_normal() {
    std::size_t s = line_start(cur), e = line_end(cur);
    if (cur >= e && e > s) cur = prev_pos(e);
  }

  // ---- completion ----
  base::Result<void> complete() {
    if (!completer) return {};
    Completion c = NUVEX_TRY(completer(buf, cur));
    if (c.candidates.empty()) return {};
    std::size_t start = std::min(c.start, cur);
    std::string_view typed = std::string_view(buf).substr(start, cur - start);
    std::string insert_text;
    if (c.candidates.size() == 1) {
      insert_text = c.candidates[0].replacement;
    } else {
      std::string_view prefix = c.candidates[0].replacement;
      for (const auto& cand : c.candidates) {
        std::size_t n = 0;
        while (n < prefix.size() && n < cand.replacement.size() && prefix[n] == cand.replacement[n]) ++n;
        prefix = prefix.substr(0, n);
      }
      // Never cut a character in two.
      while (!prefix.empty() && !base::is_valid_utf8(prefix)) prefix.remove_suffix(1);
      if (prefix.size() <= typed.size()) return list_candidates(c.candidates);
      insert_text = prefix;
    }
    buf.replace(start, cur - start, insert_text);
    cur = start + insert_text.size();
    return refresh();
  }

  base::Result<void> list_candidates(const std::vector<Candidate>& candidates) {
    // Candidates are often names a server gave (an extension's prompts):
    // drawn as their words only.
    std::vector<std::string> shown_names;
    shown_names.reserve(candidates.size());
    for (const auto& c : candidates) shown_names.push_back(sanitize_terminal_line(c.display));
    std::size_t cell = 0;
    for (const auto& shown : shown_names) cell = std::max(cell, display_width(shown) + 2);
    std::size_t per_row = std::max<std::size_t>(1, width / std::max<std::size_t>(cell, 1));
    std::size_t rows = (candidates.size() + per_row - 1) / per_row;
    std::string text;
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t k = 0; k < per_row; ++k) {
        std::size_t idx = k * rows + r;
        if (idx >= candidates.size()) break;
        const std::string& shown = shown_names[idx];
        text += shown;
        if (k + 1 < per_row && (k + 1) * rows + r < candidates.size()) text.append(cell - display_width(shown), ' ');
      }
      text += "\r\n";
    }
    std::size_t keep = cur;
    NUVEX_TRY(finish());
    cur = keep;
    NUVEX_TRY(write_all(draw_fd, text));
    return refresh();
  }

  // ---- keys ----
  // The editor's own action for a key; a value means the read is over.
  base::Result<std::optional<ReadResult>> default_action(const Key& key) {
    if (options.mode == EditMode::Vi && !vi_normal && (key.modifiers & mods::Alt) && key.code != KeyCode::Paste) {
      // vi has no Alt keys: ESC and a key typed quickly arrive as one
      // Alt sequence, and mean leaving insert mode, then that key.
      enter_normal();
      Key inner = key;
      inner.modifiers &= static_cast<std::uint8_t>(~mods::Alt);
      return default_action(inner);
    }
    if (key.code == KeyCode::Paste) {
      std::string text = normalize_line_ends(key.text);
      if (paste_hook) text = paste_hook(text);
      if (vi_normal) push_undo();
      insert(text);
      if (!options.mask.empty()) base::wipe(text);
      NUVEX_TRY(refresh());
      return std::nullopt;
    }
    bool ctrl = key.code == KeyCode::Char && key.modifiers == mods::Ctrl;
    if (key.code == KeyCode::Enter || (ctrl && key.ch == U'j')) {
      NUVEX_TRY(finish());
      return ReadResult{ReadStatus::Line, buf};
    }
    if (ctrl && key.ch == U'c') {
      NUVEX_TRY(finish());
      return ReadResult{ReadStatus::Interrupted, {}};
    }
    if (ctrl && key.ch == U'd' && buf.empty()) {
      NUVEX_TRY(finish());
      return ReadResult{ReadStatus::EndOfInput, {}};
    }
    if (ctrl && key.ch == U'l') {
      NUVEX_TRY(write_all(draw_fd, "\x1b[H\x1b[2J"));
      cursor_row = 0;
      NUVEX_TRY(refresh());
      return std::nullopt;
    }
    if (key.code == KeyCode::Tab && key.modifiers == mods::None) {
      NUVEX_TRY(complete());
      return std::nullopt;
    }
    if (options.mode == EditMode::Vi && vi_normal) {
      vi_normal_key(key);
    } else if (options.mode == EditMode::Vi && key.code == KeyCode::Escape) {
      enter_normal();
    } else {
      emacs_key(key);
    }
    NUVEX_TRY(refresh());
    return std::nullopt;
  }

  // Editing keys shared by emacs mode and vi insert mode.
  void emacs_key(const Key& key) {
    const std::uint8_t m = key.modifiers;
    if (key.code == KeyCode::Char) {
      if (m == mods::None || m == mods::Shift) {
        std::string s;
        base::append_code_point(s, key.ch);
        insert(s);
        return;
      }
      if (m == mods::Ctrl) {
        switch (key.ch) {
          case U'a': cur = line_start(cur); return;
          case U'e': cur = line_end(cur); return;
          case U'b': cur = prev_pos(cur); return;
          case U'f': cur = next_pos(cur); return;
          case U'h': erase(prev_pos(cur), cur); return;
          case U'd': erase(cur, next_pos(cur)); return;
          case U'k': kill(cur, line_end(cur) == cur ? next_pos(cur) : line_end(cur)); return;
          case U'u': kill(line_start(cur), cur); return;
          case U'w': {
            std::size_t i = cur;
            while (i > 0 && base::is_white_space(base::decode_code_point(buf, prev_pos(i)).value)) i = prev_pos(i);
            while (i > 0 && !base::is_white_space(base::decode_code_point(buf, prev_pos(i)).value)) i = prev_pos(i);
            kill(i, cur);
            return;
          }
          case U'y': insert(kill_buffer); return;
          case U'p': vertical(true); return;
          case U'n': vertical(false); return;
          default: return;
        }
      }
      if (m == mods::Alt) {
        switch (key.ch) {
          case U'b': cur = emacs_word_left(cur); return;
          case U'f': cur = emacs_word_right(cur); return;
          case U'd': kill(cur, emacs_word_right(cur)); return;
          default: return;
        }
      }
      return;
    }
    bool word = (m & (mods::Ctrl | mods::Alt)) != 0;
    switch (key.code) {
      case KeyCode::Backspace:
        if (m & mods::Alt) {
          kill(emacs_word_left(cur), cur);
        } else {
          erase(prev_pos(cur), cur);
        }
        return;
      case KeyCode::Delete: erase(cur, next_pos(cur)); return;
      case KeyCode::Left: cur = word ? emacs_word_left(cur) : prev_pos(cur); return;
      case KeyCode::Right: cur = word ? emacs_word_right(cur) : next_pos(cur); return;
      case KeyCode::Home: cur = line_start(cur); return;
      case KeyCode::End: cur = line_end(cur); return;
      case KeyCode::Up: vertical(true); return;
      case KeyCode::Down: vertical(false); return;
      default: return;
    }
  }

  void enter_normal() {
    vi_normal = true;
    if (cur > line_start(cur)) cur = prev_pos(cur);
    clamp_normal();
  }

  void enter_insert() {
    vi_normal = false;
    pending_op = 0;
  }

  void vi_normal_key(const Key& key) {
    char32_t ch = key.code == KeyCode::Char && key.modifiers == mods::None ? key.ch : 0;
    if (pending_op) {
      char op = pending_op;
      pending_op = 0;
      if (ch == static_cast<char32_t>(op)) {  // dd, cc: the whole line
        push_undo();
        std::size_t s = line_start(cur), e = line_end(cur);
        if (op == 'd' && e < buf.size()) {
          ++e;
        } else if (op == 'd' && s > 0) {
          --s;
        }
        erase(s, e);
        if (op == 'c') {
          enter_insert();
        } else {
          cur = first_non_blank(std::min(cur, buf.size()));
          clamp_normal();
        }
        return;
      }
      std::size_t from = cur, to = cur;
      switch (ch) {
        case U'w':
          if (op == 'c' && cls(cur) != 0) {
            // cw changes to the end of the word, like ce.
            std::size_t j = cur;
            while (next_pos(j) < line_end(cur) && cls(next_pos(j)) == cls(cur)) j = next_pos(j);
            to = next_pos(j);
          } else {
            to = std::min(vi_word_start(cur), line_end(cur));
          }
          break;
        case U'e': to = next_pos(vi_word_end(cur)); break;
        case U'b': from = vi_word_back(cur); break;
        case U'$': to = line_end(cur); break;
        case U'0': from = line_start(cur); break;
        case U'h': from = cur > line_start(cur) ? prev_pos(cur) : cur; break;
        case U'l': to = std::min(next_pos(cur), line_end(cur)); break;
        default: return;  // not a motion: the operator is dropped
      }
      push_undo();
      erase(from, to);
      if (op == 'c') {
        enter_insert();
      } else {
        clamp_normal();
      }
      return;
    }
    if (key.code == KeyCode::Char && key.modifiers != mods::None) {
      if (key.modifiers == mods::Ctrl && key.ch == U'd') erase(cur, next_pos(cur));
      return;
    }
    switch (key.code) {
      case KeyCode::Left:
      case KeyCode::Backspace: ch = U'h'; break;
      case KeyCode::Right: ch = U'l'; break;
      case KeyCode::Up: ch = U'k'; break;
      case KeyCode::Down: ch = U'j'; break;
      case KeyCode::Home: ch = U'0'; break;
      case KeyCode::End: ch = U'$'; break;
      case KeyCode::Delete: ch = U'x'; break;
      default: break;
    }
    switch (ch) {
      case U'h':
        if (cur > line_start(cur)) cur = prev_pos(cur);
        break;
      case U'l':
      case U' ':
        if (next_pos(cur) < line_end(cur)) cur = next_pos(cur);
        break;
      case U'w': cur = vi_word_start(cur); break;
      case U'b': cur = vi_word_back(cur); break;
      case U'e': cur = vi_word_end(cur); break;
      case U'0': cur = line_start(cur); break;
      case U'^': cur = first_non_blank(cur); break;
      case U'$': cur = line_end(cur); break;
      case U'x':
        if (cur < line_end(cur)) {
          push_undo();
          kill(cur, next_pos(cur));
        }
        break;
      case U'D':
        push_undo();
        kill(cur, line_end(cur));
        break;
      case U'C':
        push_undo();
        kill(cur, line_end(cur));
        enter_insert();
        return;
      case U'd':
      case U'c': pending_op = static_cast<char>(ch); return;
      case U'i':
        push_undo();
        enter_insert();
        return;
      case U'a':
        push_undo();
        if (cur < line_end(cur)) cur = next_pos(cur);
        enter_insert();
        return;
      case U'A':
        push_undo();
        cur = line_end(cur);
        enter_insert();
        return;
      case U'I':
        push_undo();
        cur = first_non_blank(cur);
        enter_insert();
        return;
      case U'o':
        push_undo();
        cur = line_end(cur);
        insert("\n");
        enter_insert();
        return;
      case U'p':
        if (!kill_buffer.empty()) {
          push_undo();
          if (cur < line_end(cur)) cur = next_pos(cur);
          insert(kill_buffer);
          cur = prev_pos(cur);
        }
        break;
      case U'u':
        if (!undo.empty()) {
          buf = std::move(undo.back().first);
          cur = std::min(undo.back().second, buf.size());
          undo.pop_back();
        }
        break;
      case U'k': vertical(true); break;
      case U'j': vertical(false); break;
      default: break;
    }
    clamp_normal();
  }

  KeyAction ask_handlers(const Key& key) {
    EditorContext context{buf, cur};
    for (auto& [bound, handler] : bindings) {
      if (!bound.same_key(key)) continue;
      KeyAction action = handler(key, context);
      if (action.kind != KeyAction::Kind::Default) return action;
      break;
    }
    if (event_hook) return event_hook(key, context);
    return {};
  }

  // Every copy of a masked read's text the editor held; the caller owns the
  // line it was given.
  void wipe_secret() {
    base::wipe(buf);
    base::wipe(kill_buffer);
    base::wipe(saved_line);
    for (auto& [text, at] : undo) base::wipe(text);
    undo.clear();
    cur = 0;
    if (reader) reader->wipe();
  }

  base::Result<ReadResult> read_terminal(std::string_view prompt_text, std::string_view initial) {
    auto raw = NUVEX_TRY(RawMode::enter(options.input_fd, draw_fd));
    prompt = prompt_text;
    buf = initial;
    cur = buf.size();
    cursor_row = 0;
    vi_normal = false;
    pending_op = 0;
    undo.clear();
    history_index = history.size();
    saved_line.clear();
    width = terminal_size(draw_fd).columns;
    (void)take_wakeups();  // a resize before this read is already in `width`
    NUVEX_TRY(refresh());
    // One reader for the editor's life: keys typed ahead of the next read
    // (several lines arriving at once) wait in its buffer.
    if (!reader) reader = std::make_unique<KeyReader>(options.input_fd);
    // Keys typed while a reply ran were taken off the terminal and held;
    // they come before anything typed since.
    if (std::string held = take_held_input(); !held.empty()) reader->feed(held);
    reader->set_idle_interval(notice_due ? kNoticeInterval : std::chrono::milliseconds(0));
    for (;;) {
      InputEvent event = NUVEX_TRY(reader->next());
      // A pasted secret is wiped with the key that carried it.
      struct WipeKeyText {
        std::string& text;
        bool masked;
        ~WipeKeyText() {
          if (masked) base::wipe(text);
        }
      } wipe_key_text{event.key.text, !options.mask.empty()};
      switch (event.kind) {
        case InputEvent::Kind::Idle:
          if (notice_due && notice_due()) {
            // The notice goes where the prompt was, and the prompt below it.
            std::string erase = cursor_row > 0 ? "\x1b[" + std::to_string(cursor_row) + "A" : "";
            NUVEX_TRY(write_all(draw_fd, erase + "\r\x1b[J"));
            cursor_row = 0;
            if (print_notice) print_notice();
            NUVEX_TRY(refresh());
          }
          continue;
        case InputEvent::Kind::Resize:
          width = terminal_size(draw_fd).columns;
          NUVEX_TRY(refresh());
          continue;
        case InputEvent::Kind::Repaint: NUVEX_TRY(refresh()); continue;
        case InputEvent::Kind::EndOfFile: NUVEX_TRY(finish()); return ReadResult{ReadStatus::EndOfInput, {}};
        case InputEvent::Kind::Key: break;
      }
      KeyAction action = ask_handlers(event.key);
      switch (action.kind) {
        case KeyAction::Kind::Accept: NUVEX_TRY(finish()); return ReadResult{ReadStatus::Line, buf};
        case KeyAction::Kind::Interrupt: NUVEX_TRY(finish()); return ReadResult{ReadStatus::Interrupted, {}};
        case KeyAction::Kind::ClearAll:
          if (vi_normal) push_undo();
          buf.clear();
          cur = 0;
          NUVEX_TRY(refresh());
          break;
        case KeyAction::Kind::Repaint: NUVEX_TRY(refresh()); break;
        case KeyAction::Kind::InsertText:
          if (vi_normal) push_undo();
          insert(action.text);
          NUVEX_TRY(refresh());
          break;
        case KeyAction::Kind::Default: {
          auto done = NUVEX_TRY(default_action(event.key));
          if (done) return std::move(*done);
          break;
        }
      }
    }
  }

  base::Result<ReadResult> read_plain() {
    std::string line;
    bool any = false;
    for (;;) {
      char c;
      ssize_t n = ::read(options.input_fd, &c, 1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(std::string("Failed to read input: ") + std::strerror(errno));
      }
      if (n == 0) {
        if (!any) return ReadResult{ReadStatus::EndOfInput, {}};
        break;
      }
      any = true;
      if (c == '\n') break;
      line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return ReadResult{ReadStatus::Line, std::move(line)};
  }
};

LineEditor::LineEditor(EditorOptions options) : impl_(std::make_unique<Impl>(options)) {}

void LineEditor::set_notice_hooks(std::function<bool()> due, std::function<void()> print) {
  impl_->notice_due = std::move(due);
  impl_->print_notice = std::move(print);
}
LineEditor::~LineEditor() = default;

base::Result<ReadResult> LineEditor::read_line(std::string_view prompt, std::string_view initial) {
  Impl& s = *impl_;
  if (!is_terminal(s.options.input_fd)) return s.read_plain();
  // Draw where the user looks: on the input terminal when the output is
  // redirected.
  s.draw_fd = is_terminal(s.options.output_fd) ? s.options.output_fd : s.options.input_fd;
  auto result = s.read_terminal(prompt, initial);
  if (!s.options.mask.empty()) s.wipe_secret();
  return result;
}

void LineEditor::set_mode(EditMode mode) { impl_->options.mode = mode; }
EditMode LineEditor::mode() const { return impl_->options.mode; }
History& LineEditor::history() { return impl_->history; }
const History& LineEditor::history() const { return impl_->history; }
void LineEditor::set_completer(CompleteHook hook) { impl_->completer = std::move(hook); }
void LineEditor::set_hinter(HintHook hook) { impl_->hinter = std::move(hook); }
void LineEditor::set_hint_highlighter(HighlightHintHook hook) { impl_->highlighter = std::move(hook); }
void LineEditor::set_footer(std::function<std::string()> footer) { impl_->footer = std::move(footer); }
bool LineEditor::has_completer() const { return static_cast<bool>(impl_->completer); }

void LineEditor::bind(const Key& key, KeyHandler handler) {
  for (auto& [bound, h] : impl_->bindings) {
    if (bound.same_key(key)) {
      h = std::move(handler);
      return;
    }
  }
  impl_->bindings.emplace_back(key, std::move(handler));
}

void LineEditor::set_event_hook(KeyHandler handler) { impl_->event_hook = std::move(handler); }
void LineEditor::set_paste_hook(PasteHook hook) { impl_->paste_hook = std::move(hook); }

}  // namespace nuvex::term
