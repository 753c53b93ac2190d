#include "base/utf8.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace nuvex::base {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

unsigned char byte_at(std::string_view text, std::size_t i) { return static_cast<unsigned char>(text[i]); }

}  // namespace

DecodedCodePoint decode_code_point(std::string_view text, std::size_t pos) {
  const unsigned char lead = byte_at(text, pos);
  if (lead < 0x80) return {lead, 1, true};

  // Well-formed sequences per lead byte (Unicode Table 3-7): the second byte
  // has a narrowed range after E0, ED, F0 and F4, which rules out overlong
  // forms, surrogates and values above U+10FFFF.
  std::size_t trail = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }

  for (std::size_t k = 1; k <= trail; ++k) {
    if (pos + k >= text.size()) return {kReplacement, k, false};
    const unsigned char b = byte_at(text, pos + k);
    if (b < lo || b > hi) return {kReplacement, k, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, trail + 1, true};
}

void append_code_point(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_ascii(std::string_view text) {
  // Eight bytes at a time: every message text read passes through here.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & kHighBits) return false;
  }
  for (; i < text.size(); ++i)
    if (byte_at(text, i) >= 0x80) return false;
  return true;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // Source files are mostly ASCII: pass over it a word at a time, which
    // keeps validation well below the cost of reading the file.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    while (text.size() - pos >= 32) {
      std::uint64_t words[4];
      std::memcpy(words, text.data() + pos, sizeof words);
      if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0) break;
      pos += 32;
    }
    if (pos == text.size()) break;
    if (byte_at(text, pos) < 0x80) {
      ++pos;
      continue;
    }
    const auto d = decode_code_point(text, pos);
    if (!d.valid) return false;
    pos += d.size;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = decode_code_point(text, pos);
    if (d.valid)
      out.append(text.substr(pos, d.size));
    else
      append_code_point(out, kReplacement);
    pos += d.size;
  }
  return out;
}

namespace {

// Returns false when utf8proc refuses the input (ill-formed UTF-8, or no memory).
bool utf8proc_nfc(std::string_view text, std::string& out) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return false;
  out.assign(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
  std::free(mapped);
  return true;
}

}  // namespace

std::string nfc(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  // utf8proc validates as it goes, so well-formed text (the usual case) is
  // read once; only refused text pays for the repair pass.
  if (utf8proc_nfc(text, out)) return out;
  std::string repaired = to_valid_utf8(text);
  if (utf8proc_nfc(repaired, out)) return out;
  return repaired;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count)
    pos += byte_at(text, pos) < 0x80 ? 1 : decode_code_point(text, pos).size;
  return count;
}

std::size_t code_point_offset(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (; n > 0 && pos < text.size(); --n) pos += byte_at(text, pos) < 0x80 ? 1 : decode_code_point(text, pos).size;
  return pos;
}

bool is_white_space(char32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const unsigned char last = byte_at(text, end - 1);
    if (last < 0x80) {
      if (!is_white_space(last)) break;
      --end;
      continue;
    }
    // Back up to the lead byte of the final character; the widest
    // non-ASCII white space is three bytes long.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 3 && (byte_at(text, start) & 0xC0) == 0x80) --start;
    const auto d = decode_code_point(text, start);
    if (!d.valid || start + d.size != end || !is_white_space(d.value)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto cp = decode_code_point(text, 0);
    if (!cp.valid || !is_white_space(cp.value)) break;
    text.remove_prefix(cp.size);
  }
  return trim_end_white_space(text);
}

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = decode_code_point(text, pos);
    if (cp.valid) {
      append_code_point(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp.value))));
    } else {
      out.append(text.substr(pos, cp.size));
    }
    pos += cp.size;
  }
  return out;
}

namespace {

bool is_cased(char32_t cp) {
  const auto c = static_cast<utf8proc_int32_t>(cp);
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT: return true;
    // Letters outside those categories that still have a case partner
    // (circled letters, for one) count as cased too.
    default: return utf8proc_tolower(c) != c || utf8proc_toupper(c) != c;
  }
}

bool is_case_ignorable(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK: return true;
    default: break;
  }
  // The word-internal punctuation (apostrophes, dots, colons) that Unicode
  // also treats as transparent to case.
  switch (cp) {
    case U'\'': case U'.': case U':': case U'\u00B7': case U'\u0387': case U'\u055F': case U'\u05F4':
    case U'\u2018': case U'\u2019': case U'\u2024': case U'\u2027': case U'\uFE13': case U'\uFE52':
    case U'\uFE55': case U'\uFF07': case U'\uFF0E': case U'\uFF1A': return true;
    default: return false;
  }
}

struct CodePoint {
  char32_t value;
  std::string_view bytes;
  bool valid;
};

// Whether the code points from `it` onwards (in the iteration direction)
// reach a cased letter across case-ignorable ones only.
template <class It>
bool case_ignorable_then_cased(It it, It end) {
  for (; it != end; ++it) {
    if (!it->valid) return false;
    if (!is_case_ignorable(it->value)) return is_cased(it->value);
  }
  return false;
}

// Full lower-casing without a language: the per-character mapping plus the
// two rules that need more than one character. U+0130 (capital I with dot)
// becomes "i" followed by U+0307, keeping its dot; a capital sigma that ends
// a word becomes the final form U+03C2, so a Greek keyword typed in capitals
// finds the same word written in lower case. Ill-formed bytes stay as they are.
}  // namespace

std::string to_lower(std::string_view word) {
  std::vector<CodePoint> cps;
  for (std::size_t pos = 0; pos < word.size();) {
    auto d = decode_code_point(word, pos);
    cps.push_back({d.value, word.substr(pos, d.size), d.valid});
    pos += d.size;
  }
  std::string out;
  out.reserve(word.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const auto& cp = cps[i];
    if (!cp.valid) {
      out += cp.bytes;
    } else if (cp.value == U'\u0130') {
      out += "i\u0307";
    } else if (cp.value == U'\u03A3') {
      const auto before = cps.rbegin() + static_cast<std::ptrdiff_t>(cps.size() - i);
      const auto after = cps.begin() + static_cast<std::ptrdiff_t>(i + 1);
      const bool word_final =
          case_ignorable_then_cased(before, cps.rend()) && !case_ignorable_then_cased(after, cps.end());
      append_code_point(out, word_final ? U'\u03C2' : U'\u03C3');
    } else {
      append_code_point(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp.value))));
    }
  }
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = decode_code_point(text, pos);
    if (cp.valid && is_white_space(cp.value)) {
      if (pos > start) words.push_back(text.substr(start, pos - start));
      start = pos + cp.size;
    }
    pos += cp.size;
  }
  if (pos > start) words.push_back(text.substr(start, pos - start));
  return words;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  for (auto word : split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace nuvex::base
