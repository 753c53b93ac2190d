#pragma once

// Texts made by joining a cause into a sentence of our own. Causes (provider
// messages, errors of other layers, hook reasons) often end their own
// sentence already, and a second period reads as a typo.

#include <string>
#include <string_view>

namespace nuvex::base {

// `text` closed as a sentence: without its trailing white space, and with a
// "." appended unless it already ends with ".", "!" or "?".
inline std::string as_sentence(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  std::string out(text);
  if (out.empty() || (out.back() != '.' && out.back() != '!' && out.back() != '?')) out += '.';
  return out;
}

}  // namespace nuvex::base
