#include "base/yaml.hpp"

#include "base/yaml_tree.hpp"

#include <locale.h>
#include <utf8proc.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <spanstream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace nuvex::base {
namespace {

using Json = nlohmann::ordered_json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

std::size_t count_digits(std::string_view s, std::size_t from) {
  std::size_t n = 0;
  while (from + n < s.size() && is_digit(s[from + n])) ++n;
  return n;
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_float_shape(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  const std::size_t int_digits = count_digits(s, i);
  i += int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac_digits = count_digits(s, i);
    i += frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    const std::size_t exp_digits = count_digits(s, i);
    if (exp_digits == 0) return false;
    i += exp_digits;
  }
  return i == s.size();
}

// strtod reads the decimal point of the current locale; YAML always uses '.'.
double parse_double(std::string_view s) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string text(s);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

Json integer_value(std::uint64_t magnitude) {
  if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return Json(static_cast<std::int64_t>(magnitude));
  return Json(magnitude);
}

// A 0x/0o integer; one too large for uint64 stays a string.
std::optional<Json> prefixed_integer(std::string_view s) {
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'o')) return std::nullopt;
  const int base = s[1] == 'x' ? 16 : 8;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return integer_value(value);
}

std::optional<Json> decimal_integer(std::string_view s) {
  const bool negative = s.front() == '-';
  const std::string_view digits = (negative || s.front() == '+') ? s.substr(1) : s;
  if (digits.empty() || count_digits(digits, 0) != digits.size()) return std::nullopt;
  if (negative) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc()) return Json(value);
  } else {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc()) return integer_value(value);
  }
  return Json(parse_double(s));
}

// The value of a plain scalar when it is not a string. The writer quotes
// every string for which this answers.
std::optional<Json> resolve_plain(std::string_view s) {
  if (is_one_of(s, {"", "~", "null", "Null", "NULL"})) return Json(nullptr);
  if (is_one_of(s, {"true", "True", "TRUE"})) return Json(true);
  if (is_one_of(s, {"false", "False", "FALSE"})) return Json(false);
  if (is_one_of(s, {".nan", ".NaN", ".NAN"})) return Json(std::numeric_limits<double>::quiet_NaN());
  const bool negative = s.front() == '-';
  const std::string_view unsigned_part = (negative || s.front() == '+') ? s.substr(1) : s;
  if (is_one_of(unsigned_part, {".inf", ".Inf", ".INF"}))
    return Json(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  if (auto prefixed = prefixed_integer(s)) return prefixed;
  if (!unsigned_part.empty() && count_digits(unsigned_part, 0) == unsigned_part.size()) {
    if (unsigned_part.size() > 1 && unsigned_part.front() == '0') return std::nullopt;
    return decimal_integer(s);
  }
  if (is_float_shape(s)) return Json(parse_double(s));
  return std::nullopt;
}

// A cycle (`&a [*a]`) makes the node graph infinitely deep; yaml-cpp itself
// refuses to parse nesting beyond a few hundred levels, so this only trips on
// cycles and on absurd alias chains.
constexpr int kMaxDepth = 1000;

std::string at(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

std::string_view node_kind(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    default: return "an undefined node";
  }
}

class Reader {
 public:
  // Aliases let a few bytes of YAML stand for an exponential number of values
  // ("billion laughs"); the budget bounds the tree to a multiple of the text.
  explicit Reader(std::size_t text_size) : budget_(4096 + 16 * text_size) {}

  Result<Json> read(const YAML::Node& node, int depth) {
    if (depth > kMaxDepth)
      return fail(fmt::format("YAML nests deeper than {} levels{}", kMaxDepth, at(node.Mark())));
    if (budget_ == 0) return fail("YAML aliases expand to too many values");
    --budget_;
    switch (node.Type()) {
      case YAML::NodeType::Scalar: return scalar(node);
      case YAML::NodeType::Sequence: return sequence(node, depth);
      case YAML::NodeType::Map: return mapping(node, depth);
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined: break;
    }
    return Json(nullptr);
  }

 private:
  static Json scalar(const YAML::Node& node) {
    const std::string& text = node.Scalar();
    // yaml-cpp tags plain scalars "?" and quoted or block scalars "!".
    if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return Json(text);
    if (auto value = resolve_plain(text)) return *std::move(value);
    return Json(text);
  }

  Result<Json> sequence(const YAML::Node& node, int depth) {
    Json array = Json::array();
    auto& items = array.get_ref<Json::array_t&>();
    items.reserve(node.size());
    for (const auto& item : node) items.push_back(NUVEX_TRY(read(item, depth + 1)));
    return array;
  }

  Result<Json> mapping(const YAML::Node& node, int depth) {
    Json object = Json::object();
    // ordered_map looks keys up linearly; appending to its vector after our
    // own duplicate check keeps large mappings linear.
    auto& fields = object.get_ref<Json::object_t&>();
    fields.reserve(node.size());
    std::unordered_set<std::string_view> seen;
    for (const auto& entry : node) {
      const YAML::Node& key = entry.first;
      std::string_view name;
      if (key.IsScalar())
        name = key.Scalar();
      else if (key.IsNull())
        name = "null";
      else
        return fail(fmt::format("a mapping key must be a scalar, found {}{}", node_kind(key), at(key.Mark())));
      if (!seen.insert(name).second) return fail(fmt::format("duplicate field `{}`", name));
      fields.emplace_back(std::string(name), NUVEX_TRY(read(entry.second, depth + 1)));
    }
    return object;
  }

  std::size_t budget_;
};

// Characters YAML cannot hold unescaped, or that readers treat as line breaks
// or strip (the byte order mark).
bool needs_escape(char32_t cp) {
  return (cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

constexpr char32_t kInvalidUtf8 = 0xFFFFFFFF;

// The code point at s[i] and its length; an ill-formed sequence yields
// kInvalidUtf8 and one byte.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return {kInvalidUtf8, 1};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(n)};
}

// Whether `s` (one line, printable, no tab) reads back as itself unquoted. Also
// quotes what YAML 1.1 readers would take for booleans, numbers or dates, since
// other tools read these files too.
bool plain_is_safe(std::string_view s) {
  if (s.empty() || resolve_plain(s)) return false;
  if (is_one_of(s, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off", "Off",
                    "OFF"}))
    return false;
  const char first = s.front();
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(first) != std::string_view::npos) return false;
  if (is_digit(first) || ((first == '.' || first == '+') && s.size() > 1 && is_digit(s[1]))) return false;
  if (first == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (s.starts_with("...")) return false;
  return s.find(": ") == std::string_view::npos && s.find(" #") == std::string_view::npos;
}

enum class Style { plain, literal, quoted };

Style string_style(std::string_view s, bool block_allowed, bool indented_blocks = false) {
  bool multiline = false;
  bool tab = false;
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = decode(s, i);
    if (cp == kInvalidUtf8 || needs_escape(cp)) return Style::quoted;
    multiline |= cp == '\n';
    tab |= cp == '\t';
    i += n;
  }
  // A literal block finds its indentation from the first line, so that line
  // must start with text, unless the block states its indentation. A text of
  // line breaks only has no line to hold.
  if (multiline) {
    if (!block_allowed || s.find_first_not_of('\n') == std::string_view::npos) return Style::quoted;
    if (indented_blocks) return Style::literal;
    return s.front() != ' ' && s.front() != '\t' && s.front() != '\n' ? Style::literal : Style::quoted;
  }
  if (tab) return Style::quoted;
  return plain_is_safe(s) ? Style::plain : Style::quoted;
}

void append_code_point(std::string& out, char32_t cp) {
  std::array<utf8proc_uint8_t, 4> buf{};
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf.data());
  out.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = decode(s, i);
    if (cp == kInvalidUtf8)
      append_code_point(out, 0xFFFD);
    else if (cp == '"')
      out += "\\\"";
    else if (cp == '\\')
      out += "\\\\";
    else if (cp == '\n')
      out += "\\n";
    else if (cp == '\t')
      out += "\\t";
    else if (needs_escape(cp))
      out += cp <= 0xFF ? fmt::format("\\x{:02X}", static_cast<std::uint32_t>(cp))
                        : fmt::format("\\u{:04X}", static_cast<std::uint32_t>(cp));
    else
      out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

std::string float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::array<char, 32> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  std::string text(buf.data(), end);
  // "1" would read back as an integer.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

bool is_block(const Json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

// yaml-cpp refuses an implicit key longer than 1024 characters; longer keys
// are written in the explicit `? key` form.
constexpr std::size_t kMaxImplicitKey = 1000;

class Writer {
 public:
  explicit Writer(const YamlWriteOptions& options) : options_(options) {}

  std::string document(const Json& v) {
    if (is_block(v))
      block(v, 0);
    else
      scalar(v, 0);
    return std::move(out_);
  }

 private:
  // A non-empty collection; its first entry starts where the cursor is, the
  // later ones are indented to `indent`.
  void block(const Json& v, std::size_t indent) {
    if (v.is_object())
      mapping(v, indent);
    else
      sequence(v, indent);
  }

  void mapping(const Json& object, std::size_t indent) {
    bool first = true;
    for (const auto& [key, value] : object.get_ref<const Json::object_t&>()) {
      if (!first) out_.append(indent, ' ');
      first = false;
      std::string key_text;
      if (string_style(key, false) == Style::plain)
        key_text = key;
      else
        append_quoted(key_text, key);
      if (key_text.size() > kMaxImplicitKey) {
        out_ += "? ";
        out_ += key_text;
        out_ += '\n';
        out_.append(indent, ' ');
      } else {
        out_ += key_text;
      }
      out_ += ':';
      if (is_block(value)) {
        out_ += '\n';
        out_.append(indent + 2, ' ');
        block(value, indent + 2);
      } else {
        out_ += ' ';
        scalar(value, indent);
      }
    }
  }

  void sequence(const Json& array, std::size_t indent) {
    bool first = true;
    for (const auto& item : array) {
      if (!first) out_.append(indent, ' ');
      first = false;
      out_ += "- ";
      if (is_block(item))
        block(item, indent + 2);
      else
        scalar(item, indent);
    }
  }

  // Writes a scalar (or empty collection) and ends the line; `indent` is that
  // of the entry holding it.
  void scalar(const Json& v, std::size_t indent) {
    switch (v.type()) {
      case Json::value_t::object: out_ += "{}"; break;
      case Json::value_t::array: out_ += "[]"; break;
      case Json::value_t::string: string(v.get_ref<const std::string&>(), indent); break;
      case Json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: out_ += fmt::to_string(v.get<std::int64_t>()); break;
      case Json::value_t::number_unsigned: out_ += fmt::to_string(v.get<std::uint64_t>()); break;
      case Json::value_t::number_float: out_ += float_text(v.get<double>()); break;
      // Binary and discarded values never come out of JSON text.
      case Json::value_t::null:
      case Json::value_t::binary:
      case Json::value_t::discarded: out_ += "null"; break;
    }
    out_ += '\n';
  }

  void string(std::string_view s, std::size_t indent) {
    switch (string_style(s, true, options_.literal_blocks_for_indented_text)) {
      case Style::plain: out_ += s; break;
      case Style::quoted: append_quoted(out_, s); break;
      case Style::literal: literal(s, indent); break;
    }
  }

  // Leaves the cursor at the end of the last line, like the other styles.
  void literal(std::string_view s, std::size_t indent) {
    const std::size_t body_end = s.find_last_not_of('\n') + 1;
    const std::size_t trailing_newlines = s.size() - body_end;
    out_ += '|';
    // Content is always indented two more than the node holding it, which is
    // what the indicator counts from.
    if (s.front() == ' ' || s.front() == '\t' || s.front() == '\n') out_ += '2';
    out_ += trailing_newlines == 0 ? "-" : trailing_newlines == 1 ? "" : "+";
    std::string_view body = s.substr(0, body_end);
    while (true) {
      const std::size_t eol = body.find('\n');
      const std::string_view line = body.substr(0, eol);
      out_ += '\n';
      if (!line.empty()) {
        out_.append(indent + 2, ' ');
        out_ += line;
      }
      if (eol == std::string_view::npos) break;
      body.remove_prefix(eol + 1);
    }
    if (trailing_newlines > 1) out_.append(trailing_newlines - 1, '\n');
  }

  YamlWriteOptions options_;
  std::string out_;
};

// Where each document of a text begins, and where its root node is, read
// from the parser's events without building nodes.
class DocumentMarks final : public YAML::EventHandler {
 public:
  struct Document {
    YAML::Mark start;
    std::optional<YAML::Mark> root;
  };
  std::vector<Document> documents;

  void OnDocumentStart(const YAML::Mark& mark) override { documents.push_back({mark, std::nullopt}); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string&) override {
    node(mark);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    node(mark);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    node(mark);
  }
  void OnMapEnd() override {}

 private:
  void node(const YAML::Mark& mark) {
    if (!documents.empty() && !documents.back().root) documents.back().root = mark;
  }
};

std::ispanstream input(std::string_view text) { return std::ispanstream(std::span<const char>(text)); }

// Only one document is wanted, so the events of a second one (and a third,
// see below) are all that is read past the first.
Result<void> check_single_document(std::string_view text) {
  DocumentMarks marks;
  auto in = input(text);
  YAML::Parser parser(in);
  while (marks.documents.size() < 3 && parser.HandleNextDocument(marks)) {
  }
  const auto& docs = marks.documents;
  // yaml-cpp reads a token that cannot start a node (",", or one after a
  // tag or an anchor) as an empty document and leaves it there, so the next
  // document starts at the same place; its own multi-document loop never ends.
  for (std::size_t i = 1; i < docs.size(); ++i)
    if (docs[i].start.pos == docs[i - 1].start.pos) {
      const auto pos = static_cast<std::size_t>(docs[i].start.pos);
      return fail(fmt::format("unexpected `{}`{}", pos < text.size() ? text.substr(pos, 1) : std::string_view(),
                              at(docs[i].start)));
    }
  if (docs.size() > 1)
    return fail(fmt::format("expected one YAML document, found another{}", at(docs[1].root.value_or(docs[1].start))));
  return {};
}


// Line starts of a text, to turn byte offsets into the line and column users
// see; columns count code points.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts_.push_back(i + 1);
  }

  YamlMark mark(std::size_t offset) const {
    offset = std::min(offset, text_.size());
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
    const std::size_t line_start = *(after - 1);
    std::size_t column = 1;
    for (std::size_t i = line_start; i < offset; ++i)
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
    return {static_cast<std::size_t>(after - starts_.begin()), column, offset};
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool ends_property(char c) { return is_blank(c) || c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// Where a node's content begins: past its anchor and tag, and past the white
// space and comments that may follow them.
std::size_t content_start(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const char c = text[pos];
    if (is_blank(c)) {
      ++pos;
    } else if (c == '#') {
      while (pos < text.size() && text[pos] != '\n') ++pos;
    } else if (c == '&' || c == '!') {
      if (c == '!' && pos + 1 < text.size() && text[pos + 1] == '<') {
        const std::size_t close = text.find('>', pos);
        pos = close == std::string_view::npos ? text.size() : close + 1;
      }
      while (pos < text.size() && !ends_property(text[pos])) ++pos;
    } else {
      break;
    }
  }
  return pos;
}

YamlScalarStyle scalar_style(std::string_view text, std::size_t pos, bool empty) {
  if (pos >= text.size()) return YamlScalarStyle::plain;
  const char next = pos + 1 < text.size() ? text[pos + 1] : '\0';
  switch (text[pos]) {
    // An empty tagged value (`key: !!str`) points at whatever follows it.
    case '"': return !empty || next == '"' ? YamlScalarStyle::double_quoted : YamlScalarStyle::plain;
    case '\'': return !empty || next == '\'' ? YamlScalarStyle::single_quoted : YamlScalarStyle::plain;
    case '|': return YamlScalarStyle::literal;
    case '>': return YamlScalarStyle::folded;
    default: return YamlScalarStyle::plain;
  }
}

// The spelling of a written null at `pos` ("~", "null", ...), or nothing for
// an empty value. yaml-cpp reports an empty value at the token after it,
// which may be the next key, so a null word followed by `:` is a key there.
std::optional<std::string_view> null_word(std::string_view text, std::size_t pos, bool value_position) {
  for (std::string_view word : {"~", "null", "Null", "NULL"}) {
    if (text.substr(pos, word.size()) != word) continue;
    std::size_t end = pos + word.size();
    if (end < text.size() && !ends_property(text[end]) && text[end] != ':' && text[end] != '#') continue;
    if (value_position) {
      while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
      if (end < text.size() && text[end] == ':' && (end + 1 == text.size() || ends_property(text[end + 1])))
        return std::nullopt;
    }
    return word;
  }
  return std::nullopt;
}

std::size_t node_count(const YamlNode& node) {
  std::size_t n = 1;
  for (const auto& item : node.items) n += node_count(item);
  for (const auto& entry : node.entries) n += node_count(entry.key) + node_count(entry.value);
  return n;
}

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Builds the tree from the parser's events. Errors found here (aliases) are
// kept and stop the building; the parser's own errors are exceptions.
class TreeBuilder final : public YAML::EventHandler {
 public:
  explicit TreeBuilder(std::string_view text)
      : text_(text), lines_(text), bom_(text.starts_with("\xEF\xBB\xBF") ? 3 : 0), budget_(4096 + 16 * text.size()) {}

  Result<YamlNode> take() {
    if (!error_.empty()) return fail(error_);
    return std::move(root_);
  }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (!spend(1)) return;
    YamlNode node;
    const std::size_t at_pos = position(mark);
    const std::size_t start = content_start(text_, at_pos);
    if (auto word = null_word(text_, start, in_value_position())) {
      node.text = std::string(*word);
      node.mark = lines_.mark(start);
    } else {
      // An empty value: place it just after the indicator before it.
      std::size_t back = at_pos;
      while (back > 0 && is_blank(text_[back - 1])) --back;
      node.mark = lines_.mark(back);
    }
    add(std::move(node), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (!spend(0)) return;
    const auto found = anchors_.find(anchor);
    if (found == anchors_.end()) {
      error_ = fmt::format("YAML alias refers to the node that holds it{}", at(mark));
      return;
    }
    if (!spend(found->second.size)) return;
    YamlNode copy = found->second.node;
    copy.mark = lines_.mark(position(mark));
    add(std::move(copy), YAML::NullAnchor);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (!spend(1)) return;
    const std::size_t start = content_start(text_, position(mark));
    YamlNode node;
    node.text = value;
    node.style = scalar_style(text_, start, value.empty());
    node.mark = lines_.mark(start);
    node.kind = YamlNode::Kind::text;
    // Plain scalars resolve, under a tag of their own too; a core tag other
    // than `!!str` is looked through as `yaml_to_json` does.
    const std::string str_tag = std::string(kCoreTagPrefix) + "str";
    const bool resolves = tag != "!" && tag != str_tag &&
                          (tag == "?" || is_core_tag(tag) || node.style == YamlScalarStyle::plain);
    if (resolves)
      if (auto plain = resolve_plain(value)) set_value(node, *plain);
    add(wrap(std::move(node), tag, mark), anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(YamlNode::Kind::sequence, mark, tag, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(YamlNode::Kind::mapping, mark, tag, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    YamlNode node;
    YAML::Mark mark;
    std::string tag;
    YAML::anchor_t anchor;
    std::optional<YamlNode> key;
  };

  struct Anchored {
    YamlNode node;
    std::size_t size;
  };

  static bool is_core_tag(std::string_view tag) {
    if (!tag.starts_with(kCoreTagPrefix)) return false;
    return is_one_of(tag.substr(kCoreTagPrefix.size()), {"str", "int", "float", "bool", "null", "seq", "map"});
  }

  static void set_value(YamlNode& node, const Json& value) {
    if (value.is_null()) {
      node.kind = YamlNode::Kind::null;
    } else if (value.is_boolean()) {
      node.kind = YamlNode::Kind::boolean;
      node.boolean = value.get<bool>();
    } else if (value.is_number_unsigned()) {
      node.kind = YamlNode::Kind::number;
      node.number = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
      node.kind = YamlNode::Kind::number;
      node.number = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
      node.kind = YamlNode::Kind::number;
      node.number = value.get<double>();
    }
  }

  // yaml-cpp counts positions after a byte order mark it has dropped.
  std::size_t position(const YAML::Mark& mark) const {
    if (mark.pos < 0) return text_.size();
    return std::min(static_cast<std::size_t>(mark.pos) + bom_, text_.size());
  }

  bool in_value_position() const { return !stack_.empty() && stack_.back().key.has_value(); }

  bool spend(std::size_t n) {
    if (!error_.empty()) return false;
    if (budget_ < n) {
      error_ = "YAML aliases expand to too many values";
      return false;
    }
    budget_ -= n;
    return true;
  }

  // Puts a node under a tag of its own; the core schema's tags only chose
  // the kind.
  YamlNode wrap(YamlNode node, const std::string& tag, const YAML::Mark& mark) const {
    if (tag == "?" || tag == "!" || is_core_tag(tag)) return node;
    YamlNode tagged;
    tagged.kind = YamlNode::Kind::tagged;
    tagged.tag = tag;
    tagged.mark = lines_.mark(position(mark));
    tagged.items.push_back(std::move(node));
    return tagged;
  }

  void open(YamlNode::Kind kind, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
    if (!spend(1)) return;
    Frame frame{YamlNode{}, mark, tag, anchor, std::nullopt};
    frame.node.kind = kind;
    frame.node.mark = lines_.mark(content_start(text_, position(mark)));
    stack_.push_back(std::move(frame));
  }

  void close() {
    if (!error_.empty() || stack_.empty()) return;
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    add(wrap(std::move(frame.node), frame.tag, frame.mark), frame.anchor);
  }

  void add(YamlNode node, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors_.insert_or_assign(anchor, Anchored{node, node_count(node)});
    if (stack_.empty()) {
      root_ = std::move(node);
      return;
    }
    Frame& top = stack_.back();
    if (top.node.kind == YamlNode::Kind::sequence) {
      top.node.items.push_back(std::move(node));
    } else if (!top.key) {
      top.key = std::move(node);
    } else {
      top.node.entries.push_back({*std::move(top.key), std::move(node)});
      top.key.reset();
    }
  }

  std::string_view text_;
  LineIndex lines_;
  std::size_t bom_;
  std::size_t budget_;
  std::string error_;
  YamlNode root_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
};

}  // namespace

Result<nlohmann::ordered_json> yaml_to_json(std::string_view yaml_text) {
  // The writer replaces bytes that are not UTF-8, so two keys differing only
  // there would be written as one and the file would no longer read.
  if (!is_valid_utf8(yaml_text)) return fail("stream did not contain valid UTF-8");
  try {
    NUVEX_TRY(check_single_document(yaml_text));
    auto in = input(yaml_text);
    const YAML::Node document = YAML::Load(in);
    return Reader(yaml_text.size()).read(document, 0);
  } catch (const YAML::DeepRecursion& e) {
    return fail(fmt::format("YAML nests too deeply{}", at(e.mark)));
  } catch (const YAML::ParserException& e) {
    return fail(fmt::format("{}{}", e.msg, at(e.mark)));
  } catch (const std::exception& e) {
    return fail(fmt::format("invalid YAML: {}", e.what()));
  }
}

std::string json_to_yaml(const nlohmann::ordered_json& value) { return Writer(YamlWriteOptions{}).document(value); }

std::string json_to_yaml(const nlohmann::ordered_json& value, const YamlWriteOptions& options) {
  return Writer(options).document(value);
}

}  // namespace nuvex::base

namespace nuvex::base {

std::string yaml_number_text(const YamlNumber& number) {
  if (const auto* d = std::get_if<double>(&number)) return float_text(*d);
  if (const auto* u = std::get_if<std::uint64_t>(&number)) return fmt::to_string(*u);
  return fmt::to_string(std::get<std::int64_t>(number));
}

const YamlNode* YamlNode::find(std::string_view key) const {
  for (const auto& entry : entries)
    if (entry.key.is_scalar() && entry.key.text == key) return &entry.value;
  return nullptr;
}

const YamlNode* YamlNode::duplicate_key() const {
  std::unordered_set<std::string_view> seen;
  for (const auto& entry : entries)
    if (entry.key.is_scalar() && !seen.insert(entry.key.text).second) return &entry.key;
  return nullptr;
}

Result<YamlNode> read_yaml_tree(std::string_view yaml_text) {
  if (!is_valid_utf8(yaml_text)) return fail("stream did not contain valid UTF-8");
  try {
    NUVEX_TRY(check_single_document(yaml_text));
    auto in = input(yaml_text);
    YAML::Parser parser(in);
    TreeBuilder builder(yaml_text);
    parser.HandleNextDocument(builder);
    return builder.take();
  } catch (const YAML::DeepRecursion& e) {
    return fail(fmt::format("YAML nests too deeply{}", at(e.mark)));
  } catch (const YAML::ParserException& e) {
    return fail(fmt::format("{}{}", e.msg, at(e.mark)));
  } catch (const std::exception& e) {
    return fail(fmt::format("invalid YAML: {}", e.what()));
  }
}

}  // namespace nuvex::base
