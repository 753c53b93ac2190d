#include "term/widget_io.hpp"

#include "base/utf8.hpp"
#include "term/style.hpp"
#include "term/terminal_text.hpp"

namespace nuvex::term {

bool is_interrupted(const base::Error& error) {
  const auto* w = error.find<WidgetError>();
  return w && w->kind == WidgetError::Kind::Interrupted;
}

namespace widget_parts {

base::Error failure(WidgetError::Kind kind, std::string message) {
  return base::Error::of(WidgetError{kind}, std::move(message));
}

base::Error interrupted() { return failure(WidgetError::Kind::Interrupted, "interrupted"); }

base::Result<RawMode> enter(const WidgetIo& io) {
  if (!is_terminal(io.input_fd)) return std::unexpected(failure(WidgetError::Kind::NotATerminal, "not a terminal"));
  auto raw = RawMode::enter(io.input_fd, io.output_fd);
  if (!raw) return std::unexpected(failure(WidgetError::Kind::Io, raw.error().message()));
  return std::move(*raw);
}

base::Result<Key> next_key(KeyReader& reader, bool& resized) {
  for (;;) {
    auto event = reader.next();
    if (!event) return std::unexpected(failure(WidgetError::Kind::Io, event.error().message()));
    switch (event->kind) {
      case InputEvent::Kind::Key: return std::move(event->key);
      case InputEvent::Kind::EndOfFile:
        return std::unexpected(failure(WidgetError::Kind::Io, "unexpected end of input"));
      case InputEvent::Kind::Idle: continue;  // the widgets' reader has no idle interval
      case InputEvent::Kind::Resize:
      case InputEvent::Kind::Repaint: resized = true; return Key{};
    }
  }
}

bool is_ctrl_c(const Key& key) { return key.code == KeyCode::Char && key.ch == U'c' && key.modifiers == mods::Ctrl; }

std::string printable(std::string_view text) {
  // The one cleaner drops escapes and every control, the 8-bit ones too; a
  // line feed or a tab left by it would break the row, so each is a space.
  std::string out = clean_terminal_text(text);
  for (char& c : out)
    if (c == '\n' || c == '\t') c = ' ';
  return out;
}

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

std::size_t rows_above(std::size_t width, std::size_t columns) {
  if (width == 0 || columns == 0) return 0;
  return (width - 1) / columns;
}

std::string up_to_start(std::size_t rows) {
  std::string out = "\r";
  if (rows > 0) out += "\x1b[" + std::to_string(rows) + "A";
  return out;
}

bool styled(int fd) {
  if (fd == STDOUT_FILENO) return colors_enabled(Stream::Out);
  if (fd == STDERR_FILENO) return colors_enabled(Stream::Err);
  return is_terminal(fd);
}

}  // namespace widget_parts
}  // namespace nuvex::term
