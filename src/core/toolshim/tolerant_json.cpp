#include "core/toolshim/tolerant_json.hpp"

namespace nuvex::toolshim {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A byte after which a number or a literal may end.
bool ends_bare_value(char c) {
  return is_json_space(c) || c == '"' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == ':';
}

// The offset just past the string that opens at `start`, or npos.
std::size_t string_end(std::string_view text, std::size_t start) {
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The offset just past the bracketed value that opens at `start`, or npos.
std::size_t container_end(std::string_view text, std::size_t start) {
  std::size_t depth = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      if (i == std::string_view::npos) return i;
      --i;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> decode_quoted_string(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  const char quote = text.front();
  if ((quote != '"' && quote != '\'') || text.back() != quote) return std::nullopt;
  std::string out;
  const std::string_view inner = text.substr(1, text.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\') {
      // A backslash right before the closing quote escapes it: the string
      // never closes.
      if (++i == inner.size()) return std::nullopt;
    }
    out += inner[i];
  }
  return out;
}

std::optional<base::Json> parse_json_value_tolerant(std::string_view text) {
  if (auto value = base::parse_json(text)) return std::move(*value);

  std::string repaired;
  repaired.reserve(text.size() + 8);
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (!in_string) {
      in_string = c == '"';
    } else if (escaped) {
      static constexpr std::string_view kEscapes = "bfnrtu\"/\\";
      if (kEscapes.find(c) == std::string_view::npos) repaired += '\\';
      escaped = false;
    } else if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      escaped = true;
    }
    repaired += c;
  }
  if (escaped) repaired += '\\';

  if (auto value = base::parse_json(repaired)) return std::move(*value);
  return std::nullopt;
}

std::optional<LeadingJson> read_leading_json(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && is_json_space(text[start])) ++start;
  if (start == text.size()) return std::nullopt;

  std::size_t end = 0;
  const char first = text[start];
  if (first == '{' || first == '[') {
    end = container_end(text, start);
  } else if (first == '"') {
    end = string_end(text, start);
  } else {
    end = start;
    while (end < text.size() && !ends_bare_value(text[end])) ++end;
  }
  if (end == std::string_view::npos) return std::nullopt;

  auto value = base::parse_json(text.substr(start, end - start));
  if (!value) return std::nullopt;
  return LeadingJson{std::move(*value), end};
}

}  // namespace nuvex::toolshim
