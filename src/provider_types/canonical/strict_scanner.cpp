#include "provider_types/canonical/strict_scanner.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <system_error>

#include "base/json.hpp"

namespace nuvex::canonical::detail {
namespace {

// Bytes that stand for themselves inside a string: printable ASCII but the
// quote and the backslash. Everything else needs a closer look.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// What ends a scalar.
constexpr std::array<bool, 256> kStructural = [] {
  std::array<bool, 256> structural{};
  for (char c : {'"', '{', '}', '[', ']', ',', ':', ' ', '\t', '\n', '\r'})
    structural[static_cast<unsigned char>(c)] = true;
  return structural;
}();

// What opens or closes a string or a container.
constexpr std::array<bool, 256> kNesting = [] {
  std::array<bool, 256> nesting{};
  for (char c : {'"', '{', '}', '[', ']'}) nesting[static_cast<unsigned char>(c)] = true;
  return nesting;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `p`, or -1.
long hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Passes over one well-formed UTF-8 sequence of two or more bytes at `p`:
// no overlong forms, no surrogates, nothing above U+10FFFF.
bool skip_utf8(const char*& p, const char* end) {
  const auto at = [&](std::ptrdiff_t i, unsigned lo, unsigned hi) {
    if (end - p <= i) return false;
    const auto b = static_cast<unsigned char>(p[i]);
    return b >= lo && b <= hi;
  };
  const auto lead = static_cast<unsigned char>(*p);
  std::ptrdiff_t size = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = lead == 0xED ? 0x9F : 0xBF;
    if (!at(1, lo, hi)) return false;
    size = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
    if (!at(1, lo, hi)) return false;
    size = 4;
  } else {
    return false;
  }
  for (std::ptrdiff_t i = 1; i < size; ++i)
    if (!at(i, 0x80, 0xBF)) return false;
  p += size;
  return true;
}

}  // namespace

double StrictScanner::Number::as_double() const {
  switch (kind) {
    case Kind::Unsigned: return static_cast<double>(u);
    case Kind::Signed: return static_cast<double>(i);
    case Kind::Float: break;
  }
  return d;
}

bool StrictScanner::Number::as_count(std::uint64_t& out) const {
  if (kind == Kind::Unsigned) {
    out = u;
    return true;
  }
  if (kind == Kind::Signed && i >= 0) {
    out = static_cast<std::uint64_t>(i);
    return true;
  }
  return false;
}

StrictScanner::StrictScanner(std::string_view text, std::size_t depth)
    : pos_(text.data()), end_(text.data() + text.size()), depth_(depth), keys_(depth) {
  // A byte order mark (or a broken one) is left to the full reader.
  if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF) fail();
}

bool StrictScanner::fail() {
  failed_ = true;
  pos_ = end_;
  return false;
}

void StrictScanner::skip_space() {
  while (pos_ != end_ && (*pos_ == ' ' || *pos_ == '\n' || *pos_ == '\r' || *pos_ == '\t')) ++pos_;
}

char StrictScanner::peek() {
  if (failed_) return 0;
  skip_space();
  return pos_ == end_ ? 0 : *pos_;
}

bool StrictScanner::finish() {
  if (failed_) return false;
  skip_space();
  return pos_ == end_;
}

bool StrictScanner::open(char bracket) {
  if (peek() != bracket) return fail();
  if (depth_ >= base::kMaxJsonDepth) return fail();
  ++pos_;
  ++depth_;
  if (keys_.size() < depth_) keys_.resize(depth_);
  Keys& keys = keys_[depth_ - 1];
  keys.few.clear();
  if (!keys.many.empty()) keys.many.clear();
  return true;
}

void StrictScanner::close() {
  ++pos_;
  --depth_;
}

StrictScanner::Members StrictScanner::object() { return Members(*this, open('{')); }
StrictScanner::Elements StrictScanner::array() { return Elements(*this, open('[')); }

bool StrictScanner::Members::next(std::string_view& key) {
  if (done_ || s_.failed_) return false;
  s_.skip_space();
  if (s_.pos_ == s_.end_) return s_.fail();
  const char c = *s_.pos_;
  if (c == '}') {
    s_.close();
    done_ = true;
    return false;
  }
  if (!first_) {
    if (c != ',') return s_.fail();
    ++s_.pos_;
    s_.skip_space();
  }
  first_ = false;
  return s_.key(key);
}

bool StrictScanner::Elements::next() {
  if (done_ || s_.failed_) return false;
  s_.skip_space();
  if (s_.pos_ == s_.end_) return s_.fail();
  const char c = *s_.pos_;
  if (c == ']') {
    s_.close();
    done_ = true;
    return false;
  }
  if (!first_) {
    if (c != ',') return s_.fail();
    ++s_.pos_;
  }
  first_ = false;
  return true;
}

bool StrictScanner::key(std::string_view& out) {
  if (pos_ == end_ || *pos_ != '"') return fail();
  if (!scan_string(out, &scratch_)) return false;
  if (!scratch_.empty() && out.data() == scratch_.data()) out = escaped_keys_.emplace_back(out);
  if (!remember(out)) return fail();
  skip_space();
  if (pos_ == end_ || *pos_ != ':') return fail();
  ++pos_;
  return true;
}

bool StrictScanner::remember(std::string_view key) {
  Keys& keys = keys_[depth_ - 1];
  if (keys.few.size() < kLinearScanKeys) {
    for (std::string_view seen : keys.few)
      if (seen == key) return false;
    keys.few.push_back(key);
    if (keys.few.size() == kLinearScanKeys) keys.many.insert(keys.few.begin(), keys.few.end());
    return true;
  }
  return keys.many.insert(key).second;
}

bool StrictScanner::string(std::string_view& out) {
  if (peek() != '"') return fail();
  return scan_string(out, &scratch_);
}

bool StrictScanner::scan_string(std::string_view& out, std::string* decoded) {
  const char* p = pos_ + 1;
  const char* const start = p;
  const char* run = p;  // the bytes from here on are not yet in `decoded`
  bool escaped = false;
  for (;;) {
    while (p != end_ && kPlain[static_cast<unsigned char>(*p)]) ++p;
    if (p == end_) return fail();
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c < 0x20) return fail();
    if (c >= 0x80) {
      if (!skip_utf8(p, end_)) return fail();
      continue;
    }
    // A backslash.
    if (decoded) {
      if (!escaped) decoded->clear();
      decoded->append(run, p);
    }
    escaped = true;
    if (end_ - p < 2) return fail();
    const char e = p[1];
    p += 2;
    char plain = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/': plain = e; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        long cp = hex4(p, end_);
        if (cp < 0) return fail();
        p += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p < 2 || p[0] != '\\' || p[1] != 'u') return fail();
          const long low = hex4(p + 2, end_);
          if (low < 0xDC00 || low > 0xDFFF) return fail();
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (decoded) append_utf8(*decoded, static_cast<unsigned long>(cp));
        break;
      }
      default: return fail();
    }
    if (plain != 0 && decoded) *decoded += plain;
    run = p;
  }
  if (escaped && decoded) {
    decoded->append(run, p);
    out = *decoded;
  } else {
    out = std::string_view(start, static_cast<std::size_t>(p - start));
  }
  pos_ = p + 1;
  return true;
}

bool StrictScanner::number(Number& out) {
  const char c = peek();
  if (c != '-' && !is_digit(c)) return fail();
  return scan_number(&out);
}

bool StrictScanner::scan_number(Number* out) {
  const char* const start = pos_;
  const char* p = pos_;
  if (*p == '-') ++p;
  if (p == end_) return fail();
  if (*p == '0') {
    ++p;
  } else if (is_digit(*p)) {
    while (p != end_ && is_digit(*p)) ++p;
  } else {
    return fail();
  }
  bool integer = true;
  if (p != end_ && *p == '.') {
    integer = false;
    ++p;
    if (p == end_ || !is_digit(*p)) return fail();
    while (p != end_ && is_digit(*p)) ++p;
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    integer = false;
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_ || !is_digit(*p)) return fail();
    while (p != end_ && is_digit(*p)) ++p;
  }
  pos_ = p;
  // Integers that fit neither 64-bit form are read as doubles, as the full
  // reader does; a double out of range is refused there (or, below the
  // smallest one, left to it).
  if (integer && out) {
    if (*start == '-') {
      if (auto [end, ec] = std::from_chars(start, p, out->i); ec == std::errc() && end == p) {
        out->kind = Number::Kind::Signed;
        return true;
      }
    } else if (auto [end, ec] = std::from_chars(start, p, out->u); ec == std::errc() && end == p) {
      out->kind = Number::Kind::Unsigned;
      return true;
    }
  } else if (integer && p - start <= 19) {
    return true;  // fits one of the integer forms
  }
  double d = 0;
  if (auto [end, ec] = std::from_chars(start, p, d); ec != std::errc() || end != p) return fail();
  if (out) {
    out->kind = Number::Kind::Float;
    out->d = d;
  }
  return true;
}

bool StrictScanner::raw(std::string_view& out) {
  if (peek() == 0) return fail();
  const char* const start = pos_;
  const char* p = pos_;
  // Past the string whose opening quote was just read: the next quote not
  // escaped by an odd run of backslashes.
  const auto skip_string = [&] {
    for (;;) {
      const void* q = std::memchr(p, '"', static_cast<std::size_t>(end_ - p));
      if (q == nullptr) return false;
      const char* quote = static_cast<const char*>(q);
      const char* b = quote;
      while (b != p && b[-1] == '\\') --b;
      p = quote + 1;
      if ((quote - b) % 2 == 0) return true;
    }
  };
  if (*p == '"') {
    ++p;
    if (!skip_string()) return fail();
  } else if (*p == '{' || *p == '[') {
    std::size_t open = 0;
    do {
      while (p != end_ && !kNesting[static_cast<unsigned char>(*p)]) ++p;
      if (p == end_) return fail();
      const char c = *p++;
      if (c == '"') {
        if (!skip_string()) return fail();
      } else if (c == '{' || c == '[') {
        ++open;
      } else {
        --open;
      }
    } while (open != 0);
  } else {
    while (p != end_ && !kStructural[static_cast<unsigned char>(*p)]) ++p;
  }
  out = std::string_view(start, static_cast<std::size_t>(p - start));
  pos_ = p;
  return true;
}

bool StrictScanner::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - pos_) < word.size() || std::memcmp(pos_, word.data(), word.size()) != 0)
    return fail();
  pos_ += word.size();
  return true;
}

bool StrictScanner::boolean(bool& out) {
  switch (peek()) {
    case 't': out = true; return literal("true");
    case 'f': out = false; return literal("false");
    default: return fail();
  }
}

bool StrictScanner::skip() {
  switch (peek()) {
    case '{': {
      auto members = object();
      std::string_view key;
      while (members.next(key))
        if (!skip()) return false;
      return !failed_;
    }
    case '[': {
      auto elements = array();
      while (elements.next())
        if (!skip()) return false;
      return !failed_;
    }
    case '"': {
      std::string_view ignored;
      return scan_string(ignored, nullptr);
    }
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default: {
      const char c = peek();
      if (c == '-' || is_digit(c)) return scan_number(nullptr);
      return fail();
    }
  }
}

}  // namespace nuvex::canonical::detail
