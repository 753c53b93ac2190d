#include "jinja/lexer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace nuvex::jinja {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_line_space(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// Line breaks become "\n" and, unless kept, one final line break is dropped.
std::string normalize(std::string_view source, bool keep_trailing_newline) {
  std::string out;
  if (source.find('\r') == std::string_view::npos) {
    out.assign(source);
  } else {
    out.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
      if (source[i] == '\r') {
        out += '\n';
        if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
      } else {
        out += source[i];
      }
    }
  }
  if (!keep_trailing_newline && !out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class Lexer {
 public:
  Lexer(std::string src, std::string_view name, const LexOptions& options)
      : src_(std::move(src)), name_(name), options_(options) {}

  Result<std::vector<Token>> run() {
    while (pos_ < src_.size()) {
      std::size_t tag = find_tag(pos_);
      std::size_t data_start = pos_;
      std::string_view data(src_.data() + pos_, std::min(tag, src_.size()) - pos_);
      if (tag == std::string::npos) {
        emit_text(data, data_start);
        advance_to(src_.size());
        break;
      }
      char kind = src_[tag + 1];
      char mod = tag + 2 < src_.size() ? src_[tag + 2] : '\0';
      if (mod == '-') {
        while (!data.empty() && is_space(data.back())) data.remove_suffix(1);
      } else if (kind != '{' && mod != '+' && options_.lstrip_blocks) {
        data = lstrip_before_tag(data, data_start, tag);
      }
      // A raw block's own opening tag; its body is text.
      if (kind == '%') {
        if (auto raw = match_raw_open(tag)) {
          emit_text(data, data_start);
          advance_to(tag);
          if (auto r = lex_raw(*raw); !r) return std::unexpected(r.error());
          continue;
        }
      }
      emit_text(data, data_start);
      advance_to(tag);
      std::size_t inner = tag + 2 + ((mod == '-' || mod == '+') ? 1 : 0);
      if (kind == '#') {
        if (auto r = lex_comment(inner); !r) return std::unexpected(r.error());
      } else {
        if (auto r = lex_tag(kind, inner); !r) return std::unexpected(r.error());
      }
    }
    tokens_.push_back(Token{TokenKind::End, {}, 0, 0, line_});
    return std::move(tokens_);
  }

 private:
  std::size_t find_tag(std::size_t from) const {
    while (true) {
      std::size_t p = src_.find('{', from);
      if (p == std::string::npos || p + 1 >= src_.size()) return std::string::npos;
      char c = src_[p + 1];
      if (c == '{' || c == '%' || c == '#') return p;
      from = p + 1;
    }
  }

  // Spaces and tabs between the start of a line and a block or comment tag go.
  std::string_view lstrip_before_tag(std::string_view data, std::size_t data_start, std::size_t tag) const {
    std::size_t p = tag;
    while (p > data_start && is_line_space(src_[p - 1])) --p;
    bool at_line_start = p > data_start ? src_[p - 1] == '\n' : (data_start == 0 || src_[data_start - 1] == '\n');
    if (!at_line_start) return data;
    return data.substr(0, p - data_start);
  }

  void advance_to(std::size_t p) {
    line_ += static_cast<std::size_t>(std::count(src_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                                 src_.begin() + static_cast<std::ptrdiff_t>(p), '\n'));
    pos_ = p;
  }

  void emit_text(std::string_view data, std::size_t data_start) {
    if (data.empty()) return;
    std::size_t line =
        line_ + static_cast<std::size_t>(std::count(src_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                                    src_.begin() + static_cast<std::ptrdiff_t>(data_start), '\n'));
    tokens_.push_back(Token{TokenKind::Text, std::string(data), 0, 0, line});
  }

  // After a tag's closer: `-` eats all white space, otherwise trim_blocks
  // eats one line break after block and comment tags unless `+` says not to.
  void after_close(std::size_t p, char mod, bool block_like) {
    if (mod == '-') {
      while (p < src_.size() && is_space(src_[p])) ++p;
    } else if (block_like && mod != '+' && options_.trim_blocks && p < src_.size() && src_[p] == '\n') {
      ++p;
    }
    advance_to(p);
  }

  Result<void> lex_comment(std::size_t inner) {
    std::size_t end = src_.find("#}", inner);
    if (end == std::string::npos) return error("missing end of comment tag");
    char mod = end > inner && (src_[end - 1] == '-' || src_[end - 1] == '+') ? src_[end - 1] : '\0';
    after_close(end + 2, mod, true);
    return {};
  }

  struct RawOpen {
    std::size_t body;  // first byte of the body
    char close_mod;
  };
  std::optional<RawOpen> match_raw_open(std::size_t tag) const {
    std::size_t p = tag + 2;
    if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) ++p;
    while (p < src_.size() && is_space(src_[p])) ++p;
    if (src_.compare(p, 3, "raw") != 0 || (p + 3 < src_.size() && is_name_char(src_[p + 3]))) return std::nullopt;
    p += 3;
    while (p < src_.size() && is_space(src_[p])) ++p;
    char mod = '\0';
    if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) mod = src_[p++];
    if (src_.compare(p, 2, "%}") != 0) return std::nullopt;
    return RawOpen{p + 2, mod};
  }

  Result<void> lex_raw(RawOpen open) {
    std::size_t body = open.body;
    if (open.close_mod == '-')
      while (body < src_.size() && is_space(src_[body])) ++body;
    std::size_t search = body;
    while (true) {
      std::size_t tag = src_.find("{%", search);
      if (tag == std::string::npos) return error("missing end of raw directive");
      std::size_t p = tag + 2;
      char open_mod = '\0';
      if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) open_mod = src_[p++];
      while (p < src_.size() && is_space(src_[p])) ++p;
      if (src_.compare(p, 6, "endraw") != 0) {
        search = tag + 2;
        continue;
      }
      p += 6;
      while (p < src_.size() && is_space(src_[p])) ++p;
      char close_mod = '\0';
      if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) close_mod = src_[p++];
      if (src_.compare(p, 2, "%}") != 0) {
        search = tag + 2;
        continue;
      }
      std::string_view data(src_.data() + body, tag - body);
      if (open_mod == '-') {
        while (!data.empty() && is_space(data.back())) data.remove_suffix(1);
      } else if (open_mod != '+' && options_.lstrip_blocks) {
        data = lstrip_before_tag(data, body, tag);
      }
      advance_to(body);
      emit_text(data, body);
      after_close(p + 2, close_mod, true);
      return {};
    }
  }

  Result<void> lex_tag(char kind, std::size_t inner) {
    bool block = kind == '%';
    tokens_.push_back(Token{block ? TokenKind::BlockBegin : TokenKind::VarBegin, {}, 0, 0, line_});
    std::size_t p = inner;
    int depth = 0;
    while (true) {
      while (p < src_.size() && is_space(src_[p])) {
        if (src_[p] == '\n') ++line_;
        ++p;
      }
      pos_ = p;
      if (p >= src_.size())
        return error(block ? "unexpected end of template, expected '%}'" : "unexpected end of template, expected '}}'");
      if (depth == 0) {
        char closer = block ? '%' : '}';
        char mod = '\0';
        std::size_t q = p;
        if (src_[q] == '-' || (block && src_[q] == '+')) mod = src_[q++];
        if (q + 1 < src_.size() && src_[q] == closer && src_[q + 1] == '}') {
          tokens_.push_back(Token{block ? TokenKind::BlockEnd : TokenKind::VarEnd, {}, 0, 0, line_});
          after_close(q + 2, mod, block);
          return {};
        }
      }
      char c = src_[p];
      if (is_name_start(c)) {
        std::size_t e = p;
        while (e < src_.size() && is_name_char(src_[e])) ++e;
        tokens_.push_back(Token{TokenKind::Name, src_.substr(p, e - p), 0, 0, line_});
        p = e;
      } else if (is_digit(c)) {
        auto r = lex_number(p);
        if (!r) return std::unexpected(r.error());
        p = *r;
      } else if (c == '\'' || c == '"') {
        auto r = lex_string(p);
        if (!r) return std::unexpected(r.error());
        p = *r;
      } else {
        static constexpr std::string_view kTwo[] = {"//", "**", "==", "!=", "<=", ">="};
        std::string_view rest(src_.data() + p, src_.size() - p);
        std::size_t len = 0;
        for (auto op : kTwo)
          if (rest.starts_with(op)) len = 2;
        if (len == 0) {
          if (std::string_view("+-*/%~<>=,.:|()[]{}").find(c) == std::string_view::npos)
            return error(fmt::format("unexpected char '{}'", c));
          len = 1;
          if (c == '(' || c == '[' || c == '{') ++depth;
          if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
        }
        tokens_.push_back(Token{TokenKind::Operator, src_.substr(p, len), 0, 0, line_});
        p += len;
      }
    }
  }

  Result<std::size_t> lex_number(std::size_t p) {
    std::size_t e = p;
    auto digits = [&] {
      while (e < src_.size() && (is_digit(src_[e]) || (src_[e] == '_' && e + 1 < src_.size() && is_digit(src_[e + 1]))))
        ++e;
    };
    digits();
    bool is_float = false;
    if (e + 1 < src_.size() && src_[e] == '.' && is_digit(src_[e + 1])) {
      ++e;
      digits();
      is_float = true;
    }
    if (e < src_.size() && (src_[e] == 'e' || src_[e] == 'E')) {
      std::size_t q = e + 1;
      if (q < src_.size() && (src_[q] == '+' || src_[q] == '-')) ++q;
      if (q < src_.size() && is_digit(src_[q])) {
        e = q;
        digits();
        is_float = true;
      }
    }
    std::string text;
    for (std::size_t i = p; i < e; ++i)
      if (src_[i] != '_') text += src_[i];
    Token t{is_float ? TokenKind::Float : TokenKind::Integer, src_.substr(p, e - p), 0, 0, line_};
    if (is_float) {
      t.number = std::strtod(text.c_str(), nullptr);
    } else {
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), t.integer);
      if (ec != std::errc()) {
        // Too large for an integer: keep it as a float rather than fail.
        t.kind = TokenKind::Float;
        t.number = std::strtod(text.c_str(), nullptr);
      }
    }
    tokens_.push_back(std::move(t));
    return e;
  }

  Result<std::size_t> lex_string(std::size_t p) {
    char quote = src_[p];
    std::size_t line = line_;
    std::string value;
    std::size_t i = p + 1;
    auto hex = [&](std::size_t at, std::size_t n) -> std::optional<char32_t> {
      if (at + n > src_.size()) return std::nullopt;
      char32_t v = 0;
      for (std::size_t k = 0; k < n; ++k) {
        char h = src_[at + k];
        int d = is_digit(h)              ? h - '0'
                : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                         : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<char32_t>(d);
      }
      return v;
    };
    while (true) {
      if (i >= src_.size()) {
        line_ = line;
        return error("unexpected end of string");
      }
      char c = src_[i];
      if (c == quote) break;
      if (c == '\n') ++line_;
      if (c != '\\' || i + 1 >= src_.size()) {
        value += c;
        ++i;
        continue;
      }
      char e = src_[i + 1];
      i += 2;
      switch (e) {
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        case 'b': value += '\b'; break;
        case 'f': value += '\f'; break;
        case 'v': value += '\v'; break;
        case 'a': value += '\a'; break;
        case '\\': value += '\\'; break;
        case '\'': value += '\''; break;
        case '"': value += '"'; break;
        case '\n': ++line_; break;  // an escaped line break continues the string
        case 'x':
        case 'u':
        case 'U': {
          std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          if (auto v = hex(i, n)) {
            base::append_code_point(value, *v);
            i += n;
          } else {
            value += '\\';
            value += e;
          }
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            char32_t v = static_cast<char32_t>(e - '0');
            for (int k = 0; k < 2 && i < src_.size() && src_[i] >= '0' && src_[i] <= '7'; ++k, ++i)
              v = v * 8 + static_cast<char32_t>(src_[i] - '0');
            base::append_code_point(value, v);
          } else {
            value += '\\';
            value += e;
          }
      }
    }
    tokens_.push_back(Token{TokenKind::String, std::move(value), 0, 0, line});
    return i + 1;
  }

  std::unexpected<TemplateError> error(std::string message) const {
    return fail(ErrorKind::Syntax, std::move(message), std::string(name_), line_);
  }

  std::string src_;
  std::string_view name_;
  const LexOptions& options_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::vector<Token> tokens_;
};

}  // namespace

Result<std::vector<Token>> tokenize(std::string_view source, std::string_view name, const LexOptions& options) {
  return Lexer(normalize(source, options.keep_trailing_newline), name, options).run();
}

}  // namespace nuvex::jinja
