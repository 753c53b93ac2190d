#include "term/terminal_text.hpp"

#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"
#include "term/style.hpp"

namespace nuvex::term {
namespace {

enum class Keep { NewlineAndTab, Tab, Nothing };

bool kept_control(unsigned char c, Keep keep) {
  if (c == '\t') return keep != Keep::Nothing;
  if (c == '\n') return keep == Keep::NewlineAndTab;
  return false;
}

// Text that cleaning leaves as it is: no escape or other control character,
// and well-formed UTF-8 to the end.
// Printable ASCII, line feeds and tabs only: the bulk of any reply, taken
// eight bytes at a time while no line feed or tab comes.
bool plain_ascii(std::string_view text) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  auto plain = [](unsigned char c) { return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t'; };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, sizeof w);
    // A byte below 0x20, or one of 0x7F and above: look at each.
    if ((((w - ones * 0x20) & ~w) | ((w + ones) | w)) & highs) {
      for (std::size_t k = i; k < i + 8; ++k) {
        if (!plain(static_cast<unsigned char>(text[k]))) return false;
      }
    }
  }
  for (; i < text.size(); ++i) {
    if (!plain(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

bool already_clean(std::string_view text, Keep keep) {
  if (keep == Keep::NewlineAndTab && plain_ascii(text)) return true;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      if (!kept_control(c, keep)) return false;
      ++i;
      continue;
    }
    auto cp = base::decode_code_point(text, i);
    if (!cp.valid || cp.value <= 0x9F) return false;
    i += cp.size;
  }
  return true;
}

std::string filter(std::string_view text, Keep keep) {
  // Fast path: plain printable text, the usual case for model output.
  if (already_clean(text, keep)) return std::string(text);

  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c >= 0x20 && c != 0x7F) || kept_control(c, keep)) out += static_cast<char>(c);
      ++i;
      continue;
    }
    auto cp = base::decode_code_point(text, i);
    if (cp.valid) {
      if (cp.value > 0x9F) out.append(text.substr(i, cp.size));
    } else if (!(c >= 0x80 && c <= 0x9F)) {
      // Ill-formed bytes that no terminal reads as a control pass as they are.
      out.append(text.substr(i, cp.size));
    }
    i += cp.size;
  }
  return out;
}

std::string clean(std::string_view text, Keep keep) {
  if (text.find('\x1b') == std::string_view::npos) return filter(text, keep);
  return filter(strip_escapes(text), keep);
}

// Bytes at the end that begin a well-formed UTF-8 character whose other bytes
// have not come yet.
std::size_t unfinished_utf8_tail(std::string_view text) {
  std::size_t n = text.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) continue;
    if (c < 0xC2 || c > 0xF4) return 0;
    // Cut short by the end (not by a wrong byte): the decoder read to the end.
    auto cp = base::decode_code_point(text, n - back);
    return !cp.valid && cp.size == back ? back : 0;
  }
  return 0;
}

}  // namespace

void StreamingTextCleaner::push(std::string_view piece, std::string& out) {
  // Clean text, the usual piece of a reply, needs nothing held.
  if (escapes_.empty() && utf8_.empty() && already_clean(piece, Keep::NewlineAndTab)) {
    out.append(piece);
    return;
  }
  // Escapes first, as `clean` does: removing a sequence may join the bytes
  // around it into one character.
  std::string stripped = std::move(utf8_);
  utf8_.clear();
  if (escapes_.empty() && piece.find('\x1b') == std::string_view::npos) {
    stripped.append(piece);
  } else {
    escapes_.append(piece);
    std::size_t cut = escapes_.size();
    for (std::size_t esc = escapes_.find('\x1b'); esc != std::string::npos; esc = escapes_.find('\x1b', esc)) {
      auto seq = term::escape_sequence_at(escapes_, esc);
      if (!seq.complete) {
        cut = esc;
        break;
      }
      esc += seq.length;
    }
    stripped += strip_escapes(std::string_view(escapes_).substr(0, cut));
    escapes_.erase(0, cut);
  }
  std::size_t tail = unfinished_utf8_tail(stripped);
  utf8_.assign(stripped, stripped.size() - tail, tail);
  stripped.resize(stripped.size() - tail);
  out += filter(stripped, Keep::NewlineAndTab);
}

void StreamingTextCleaner::finish(std::string& out) {
  std::string rest = std::move(utf8_);
  rest += strip_escapes(escapes_);
  escapes_.clear();
  utf8_.clear();
  out += filter(rest, Keep::NewlineAndTab);
}

std::string clean_terminal_text(std::string_view text) { return clean(text, Keep::NewlineAndTab); }

std::string sanitize_terminal_line(std::string_view line) { return clean(line, Keep::Tab); }

std::string sanitize_terminal_title(std::string_view title) { return clean(title, Keep::Nothing); }

}  // namespace nuvex::term
