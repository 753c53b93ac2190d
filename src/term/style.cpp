#include "term/style.hpp"

#include <unistd.h>

#include <utf8proc.h>
#include <cstdlib>

#include "base/utf8.hpp"
#include "term/terminal.hpp"

namespace nuvex::term {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

int fd_of(Stream stream) { return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }

bool detect(Stream stream) {
  ColorInputs inputs;
  inputs.is_terminal = ::isatty(fd_of(stream)) == 1;
  inputs.term = env("TERM");
  inputs.no_color = env("NO_COLOR");
  inputs.clicolor = env("CLICOLOR");
  inputs.clicolor_force = env("CLICOLOR_FORCE");
  return decide_colors(inputs);
}

}  // namespace

bool decide_colors(const ColorInputs& inputs) {
  if (inputs.no_color && !inputs.no_color->empty()) return false;
  if (inputs.clicolor_force && !inputs.clicolor_force->empty() && *inputs.clicolor_force != "0") return true;
  if (inputs.clicolor && *inputs.clicolor == "0") return false;
  if (inputs.term && *inputs.term == "dumb") return false;
  return inputs.is_terminal;
}

bool colors_enabled(Stream stream) {
  // Function-local statics: decided on first use, never at start-up.
  if (stream == Stream::Out) {
    static const bool out = detect(Stream::Out);
    return out;
  }
  static const bool err = detect(Stream::Err);
  return err;
}

std::string paint(Style style, std::string_view text) {
  if (style.plain() || text.empty()) return std::string(text);
  std::string out = "\x1b[";
  bool first = true;
  auto add = [&](int code) {
    if (!first) out += ';';
    out += std::to_string(code);
    first = false;
  };
  if (style.is_bold) add(1);
  if (style.is_dim) add(2);
  if (style.is_italic) add(3);
  if (style.fg != Color::None) add(static_cast<int>(style.fg));
  if (style.bg != Color::None) add(static_cast<int>(style.bg) + 10);
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string paint_for(Stream stream, Style style, std::string_view text) {
  return colors_enabled(stream) ? paint(style, text) : std::string(text);
}

EscapeSequence escape_sequence_at(std::string_view text, std::size_t pos) {
  std::size_t i = pos + 1;
  if (i >= text.size()) return {1, false};
  unsigned char kind = static_cast<unsigned char>(text[i]);
  if (kind == '[') {
    // CSI: parameter and intermediate bytes, then one final byte 0x40-0x7E.
    ++i;
    while (i < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      ++i;
      if (c >= 0x40 && c <= 0x7E) return {i - pos, true};
    }
    return {i - pos, false};
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // String sequences end at BEL or ST (ESC \); an unterminated one runs to the end.
    ++i;
    while (i < text.size()) {
      if (text[i] == '\a') return {i + 1 - pos, true};
      if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\') return {i + 2 - pos, true};
      ++i;
    }
    return {i - pos, false};
  }
  // nF sequences: intermediate bytes 0x20-0x2F, then one final byte.
  while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 && static_cast<unsigned char>(text[i]) <= 0x2F)
    ++i;
  if (i < text.size()) return {i + 1 - pos, true};
  return {i - pos, false};
}

std::string strip_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t esc = text.find('\x1b', i);
    if (esc == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, esc - i));
    i = esc + escape_sequence_at(text, esc).length;
  }
  return out;
}

void write(Stream stream, std::string_view text) {
  if (colors_enabled(stream) || text.find('\x1b') == std::string_view::npos) {
    (void)write_all(fd_of(stream), text);
    return;
  }
  (void)write_all(fd_of(stream), strip_escapes(text));
}

void write_line(Stream stream, std::string_view text) {
  std::string line(text);
  line += '\n';
  write(stream, line);
}

void write_direct(Stream stream, std::string_view text) { (void)write_all(fd_of(stream), text); }

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b') {
      i += escape_sequence_at(text, i).length;
      continue;
    }
    auto cp = base::decode_code_point(text, i);
    i += cp.size;
    if (!cp.valid) {
      ++width;
      continue;
    }
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp.value));
    if (w > 0) width += static_cast<std::size_t>(w);
  }
  return width;
}

std::string cut_to_width(std::string_view text, std::size_t columns) {
  std::string plain = strip_escapes(text);
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < plain.size();) {
    auto cp = base::decode_code_point(plain, i);
    std::string_view glyph = std::string_view(plain).substr(i, cp.size);
    std::size_t w = display_width(glyph);
    if (used + w > columns) break;
    out += glyph;
    used += w;
    i += cp.size;
  }
  return out;
}

}  // namespace nuvex::term
