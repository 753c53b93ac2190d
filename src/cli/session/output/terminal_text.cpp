#include "cli/session/output/terminal_text.hpp"

#include "base/utf8.hpp"
#include "term/style.hpp"

namespace nuvex::cli::output {
namespace {

enum class Keep { NewlineAndTab, Tab, Nothing };

bool kept_control(unsigned char c, Keep keep) {
  if (c == '\t') return keep != Keep::Nothing;
  if (c == '\n') return keep == Keep::NewlineAndTab;
  return false;
}

std::string filter(std::string_view text, Keep keep) {
  // Fast path: plain printable text, the usual case for model output.
  bool plain = true;
  for (unsigned char c : text) {
    if ((c < 0x20 && !kept_control(c, keep)) || c >= 0x7F) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(text);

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
  return filter(term::strip_escapes(text), keep);
}

}  // namespace

std::string clean_terminal_text(std::string_view text) { return clean(text, Keep::NewlineAndTab); }

std::string sanitize_terminal_line(std::string_view line) { return clean(line, Keep::Tab); }

std::string sanitize_terminal_title(std::string_view title) { return clean(title, Keep::Nothing); }

}  // namespace nuvex::cli::output
