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
      case InputEvent::Kind::Resize:
      case InputEvent::Kind::Repaint: resized = true; return Key{};
    }
  }
}

bool is_ctrl_c(const Key& key) { return key.code == KeyCode::Char && key.ch == U'c' && key.modifiers == mods::Ctrl; }

}  // namespace

bool is_interrupted(const base::Error& error) {
  const auto* w = error.find<WidgetError>();
  return w && w->kind == WidgetError::Kind::Interrupted;
}

base::Result<std::size_t> select(std::string_view prompt, const std::vector<std::string>& items, std::size_t initial,
                                 WidgetIo io) {
  if (items.empty()) return base::fail("no items to select from");
  auto raw = NUVEX_TRY(enter_widget(io));
  HiddenCursor hidden(io.output_fd);
  const Style accent = Style{}.cyan();
  const std::string question = paint(Style{}.bold(), printable(prompt));
  std::size_t current = std::min(initial, items.size() - 1);
  std::size_t top = 0;
  std::size_t drawn = 0;  // rows drawn below the question

  auto draw = [&]() -> base::Result<void> {
    TerminalSize size = terminal_size(io.output_fd);
    std::size_t visible = std::min<std::size_t>(items.size(), std::max(1, size.rows - 2));
    if (current < top) top = current;
    if (current >= top + visible) top = current + 1 - visible;
    std::string out = "\r";
    if (drawn > 0) {
      out += "\x1b[";
      out += std::to_string(drawn);
      out += 'A';
    }
    out += "\x1b[J" + question;
    for (std::size_t i = top; i < top + visible; ++i) {
      std::string label = fit(printable(items[i]), std::max<std::size_t>(size.columns, 8) - 5);
      out += "\r\n";
      out += i == current ? paint(accent, "  > " + label) : "    " + label;
    }
    drawn = visible;
    return write_all(io.output_fd, out);
  };
  auto close = [&](std::string_view answer) {
    std::string out = "\r";
    if (drawn > 0) {
      out += "\x1b[";
      out += std::to_string(drawn);
      out += 'A';
    }
    out += "\x1b[J" + question;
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
  const std::string restart = tty ? "\r\x1b[J" : "";
  const std::string question =
      styled(Style{}.bold(), printable(prompt)) + styled(Style{}.dim(), default_yes ? " (Y/n) " : " (y/N) ");
  auto close = [&](std::string_view answer) {
    std::string out = tty ? restart + question : std::string();
    if (!answer.empty()) out += styled(Style{}.cyan(), answer);
    out += tty ? "\r\n" : "\n";
    (void)write_all(io.output_fd, out);
  };
  NUVEX_TRY(write_all(io.output_fd, restart + question));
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
    if (resized && tty) NUVEX_TRY(write_all(io.output_fd, restart + question));
  }
}

}  // namespace nuvex::term
