#include "term/widgets.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "term/keys.hpp"
#include "term/style.hpp"
#include "term/terminal.hpp"

namespace nuvex::term {

namespace {

base::Error widget_error(WidgetError::Kind kind, std::string message) {
  return base::Error::of(WidgetError{kind}, std::move(message));
}

// Shows the cursor again however the widget ends.
struct HiddenCursor {
  int fd;
  explicit HiddenCursor(int f) : fd(f) { (void)write_all(fd, "\x1b[?25l"); }
  ~HiddenCursor() { (void)write_all(fd, "\x1b[?25h"); }
};

// `text` cut to `columns` display columns, so that every item takes one row.
std::string fit(std::string_view text, std::size_t columns) {
  if (display_width(text) <= columns) return std::string(text);
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto cp = base::decode_code_point(text, i);
    std::string_view glyph = text.substr(i, cp.size);
    std::size_t w = display_width(glyph);
    if (used + w + 1 > columns) break;
    out += glyph;
    used += w;
    i += cp.size;
  }
  return out + "…";
}

// Control characters of an item never reach the terminal.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : strip_escapes(text)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  return out;
}

base::Result<RawMode> enter_widget(const WidgetIo& io) {
  if (!is_terminal(io.input_fd))
    return std::unexpected(widget_error(WidgetError::Kind::NotATerminal, "not a terminal"));
  auto raw = RawMode::enter(io.input_fd, io.output_fd);
  if (!raw) return std::unexpected(widget_error(WidgetError::Kind::Io, raw.error().message()));
  return std::move(*raw);
}

base::Result<Key> next_key(KeyReader& reader, bool& resized) {
  for (;;) {
    auto event = reader.next();
    if (!event) return std::unexpected(widget_error(WidgetError::Kind::Io, event.error().message()));
    switch (event->kind) {
      case InputEvent::Kind::Key: return std::move(event->key);
      case InputEvent::Kind::EndOfFile:
        return std::unexpected(widget_error(WidgetError::Kind::Io, "unexpected end of input"));
      case InputEvent::Kind::Idle: continue;  // the widgets' reader has no idle interval
      case InputEvent::Kind::Resize:
      case InputEvent::Kind::Repaint: resized = true; return Key{};
    }
  }
}

bool is_ctrl_c(const Key& key) { return key.code == KeyCode::Char && key.ch == U'c' && key.modifiers == mods::Ctrl; }

// Rows above the cursor that `width` columns of text took, written from
// the left edge of a window `columns` wide: a question longer than the
// window wraps, and a redraw must go back to its first row, not only to
// the start of its last.
std::size_t rows_above(std::size_t width, std::size_t columns) {
  if (width == 0 || columns == 0) return 0;
  return (width - 1) / columns;
}

// Back to the left edge of the row `rows` above the cursor.
std::string up_to_start(std::size_t rows) {
  std::string out = "\r";
  if (rows > 0) out += "\x1b[" + std::to_string(rows) + "A";
  return out;
}

char32_t lower_ascii(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }

}  // namespace

bool is_interrupted(const base::Error& error) {
  const auto* w = error.find<WidgetError>();
  return w && w->kind == WidgetError::Kind::Interrupted;
}

base::Result<std::size_t> select(std::string_view prompt, const std::vector<std::string>& items, std::size_t initial,
                                 WidgetIo io) {
  return select(prompt, items, std::vector<char32_t>{}, initial, io);
}

base::Result<std::size_t> select(std::string_view prompt, const std::vector<std::string>& items,
                                 const std::vector<char32_t>& keys, std::size_t initial, WidgetIo io) {
  if (items.empty()) return base::fail("no items to select from");
  auto raw = NUVEX_TRY(enter_widget(io));
  HiddenCursor hidden(io.output_fd);
  const Style accent = Style{}.cyan();
  const std::string question = paint(Style{}.bold(), printable(prompt));
  std::size_t current = std::min(initial, items.size() - 1);
  std::size_t top = 0;
  std::size_t drawn = 0;  // rows drawn above the cursor, the question's included
  // An item's key, when it has one, is shown before its label.
  auto key_of = [&](std::size_t i) { return i < keys.size() ? keys[i] : char32_t{0}; };
  bool any_key = false;
  for (std::size_t i = 0; i < items.size(); ++i) any_key = any_key || key_of(i) != 0;

  auto draw = [&]() -> base::Result<void> {
    TerminalSize size = terminal_size(io.output_fd);
    // The question's own rows come off the window's height too.
    const std::size_t question_rows = rows_above(display_width(question), size.columns) + 1;
    const int room = size.rows - 1 - static_cast<int>(question_rows);
    std::size_t visible = std::min<std::size_t>(items.size(), static_cast<std::size_t>(std::max(1, room)));
    if (current < top) top = current;
    if (current >= top + visible) top = current + 1 - visible;
    std::string out = up_to_start(drawn) + "\x1b[J" + question;
    for (std::size_t i = top; i < top + visible; ++i) {
      std::string mark;
      if (any_key) {
        char32_t k = key_of(i);
        if (k) {
          mark = "[";
          base::append_code_point(mark, k);
          mark += "] ";
        } else {
          mark = "    ";
        }
      }
      std::string label = fit(mark + printable(items[i]), std::max<std::size_t>(size.columns, 8) - 5);
      out += "\r\n";
      out += i == current ? paint(accent, "  > " + label) : "    " + label;
    }
    drawn = question_rows - 1 + visible;
    return write_all(io.output_fd, out);
  };
  auto close = [&](std::string_view answer) {
    std::string out = up_to_start(drawn) + "\x1b[J" + question;
    if (!answer.empty()) {
      out += ' ';
      out += paint(accent, answer);
    }
    out += "\r\n";
    (void)write_all(io.output_fd, out);
  };

  NUVEX_TRY(draw());
  KeyReader reader(io.input_fd);
  for (;;) {
    bool resized = false;
    auto key = next_key(reader, resized);
    if (!key) {
      close({});
      return std::unexpected(std::move(key).error());
    }
    if (is_ctrl_c(*key)) {
      close({});
      return std::unexpected(widget_error(WidgetError::Kind::Interrupted, "interrupted"));
    }
    bool ctrl = key->modifiers == mods::Ctrl;
    bool plain = key->modifiers == mods::None;
    if (key->code == KeyCode::Enter) {
      close(printable(items[current]));
      return current;
    }
    if (key->code == KeyCode::Char && plain && key->ch != 0) {
      // An item's own key chooses it at once, in either case.
      auto chosen = std::find_if(keys.begin(), keys.end(),
                                 [&](char32_t k) { return k != 0 && lower_ascii(k) == lower_ascii(key->ch); });
      if (chosen != keys.end() && static_cast<std::size_t>(chosen - keys.begin()) < items.size()) {
        current = static_cast<std::size_t>(chosen - keys.begin());
        close(printable(items[current]));
        return current;
      }
    }
    if (key->code == KeyCode::Up ||
        (key->code == KeyCode::Char && ((plain && key->ch == U'k') || (ctrl && key->ch == U'p')))) {
      if (current > 0) --current;
    } else if (key->code == KeyCode::Down ||
               (key->code == KeyCode::Char && ((plain && key->ch == U'j') || (ctrl && key->ch == U'n')))) {
      if (current + 1 < items.size()) ++current;
    } else if (!resized) {
      continue;
    }
    NUVEX_TRY(draw());
  }
}

base::Result<bool> confirm(std::string_view prompt, bool default_yes, WidgetIo io) {
  auto raw = NUVEX_TRY(enter_widget(io));
  // Standard error may be redirected while the keys still come from the
  // terminal: then the question is written once, plainly.
  const bool tty = is_terminal(io.output_fd);
  auto styled = [&](Style style, std::string_view text) { return tty ? paint(style, text) : std::string(text); };
  const std::string question =
      styled(Style{}.bold(), printable(prompt)) + styled(Style{}.dim(), default_yes ? " (Y/n) " : " (y/N) ");
  // A question wider than the window wraps: a redraw starts on its first
  // row, as many rows up as it took when it was last drawn.
  std::size_t drawn = 0;
  auto restart = [&]() -> std::string {
    if (!tty) return {};
    std::string out = up_to_start(drawn) + "\x1b[J";
    drawn = rows_above(display_width(question), terminal_size(io.output_fd).columns);
    return out;
  };
  auto close = [&](std::string_view answer) {
    std::string out = tty ? restart() + question : std::string();
    if (!answer.empty()) out += styled(Style{}.cyan(), answer);
    out += tty ? "\r\n" : "\n";
    (void)write_all(io.output_fd, out);
  };
  NUVEX_TRY(write_all(io.output_fd, restart() + question));
  KeyReader reader(io.input_fd);
  for (;;) {
    bool resized = false;
    auto key = next_key(reader, resized);
    if (!key) {
      close({});
      return std::unexpected(std::move(key).error());
    }
    if (is_ctrl_c(*key)) {
      close({});
      return std::unexpected(widget_error(WidgetError::Kind::Interrupted, "interrupted"));
    }
    std::optional<bool> answer;
    if (key->code == KeyCode::Enter) answer = default_yes;
    if (key->code == KeyCode::Char && key->modifiers == mods::None) {
      if (key->ch == U'y' || key->ch == U'Y') answer = true;
      if (key->ch == U'n' || key->ch == U'N') answer = false;
    }
    if (answer) {
      close(*answer ? "Yes" : "No");
      return *answer;
    }
    if (resized && tty) NUVEX_TRY(write_all(io.output_fd, restart() + question));
  }
}

}  // namespace nuvex::term
