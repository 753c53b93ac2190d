#include "base/yaml.hpp"

#include "base/yaml_internal.hpp"

#include <locale.h>
#include <utf8proc.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <spanstream>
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

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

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
  static Result<Json> scalar(const YAML::Node& node) {
    std::string text = NUVEX_TRY(yaml_internal::scalar_text(node.Scalar(), node.Mark()));
    // yaml-cpp tags plain scalars "?" and quoted or block scalars "!".
    if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return Json(std::move(text));
    if (auto value = resolve_plain(text)) return *std::move(value);
    return Json(std::move(text));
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
    std::unordered_set<std::string> seen;
    for (const auto& entry : node) {
      const YAML::Node& key = entry.first;
      std::string name;
      if (key.IsScalar())
        name = NUVEX_TRY(yaml_internal::scalar_text(key.Scalar(), key.Mark()));
      else if (key.IsNull())
        name = "null";
      else
        return fail(fmt::format("a mapping key must be a scalar, found {}{}", node_kind(key), at(key.Mark())));
      if (!seen.insert(name).second) return fail(fmt::format("duplicate field `{}`", name));
      fields.emplace_back(std::move(name), NUVEX_TRY(read(entry.second, depth + 1)));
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

// With `break_marker_runs` every third hyphen of a run is escaped, so that
// the written text holds no "---".
void append_quoted(std::string& out, std::string_view s, bool break_marker_runs = false) {
  out += '"';
  std::size_t hyphens = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = decode(s, i);
    hyphens = cp == '-' ? hyphens + 1 : 0;
    if (break_marker_runs && hyphens == 3) {
      out += "\\x2D";
      hyphens = 0;
    } else if (cp == kInvalidUtf8)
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
    last_ = &v;
    while (is_block(*last_)) last_ = &*std::prev(last_->end());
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
      if (string_style(key, false) == Style::plain && !holds_marker(key))
        key_text = key;
      else
        append_quoted(key_text, key, options_.front_matter);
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
      case Json::value_t::string: string(v.get_ref<const std::string&>(), indent, &v == last_); break;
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

  // Whether a text would put a marker into front matter.
  bool holds_marker(std::string_view s) const {
    return options_.front_matter && s.find("---") != std::string_view::npos;
  }

  // `last`: the text ends the document.
  void string(std::string_view s, std::size_t indent, bool last) {
    Style style = string_style(s, true, options_.literal_blocks_for_indented_text);
    // Only quotes keep the white space that ends a trimmed document.
    if (holds_marker(s) || (options_.front_matter && last && trim_end_white_space(s).size() != s.size()))
      style = Style::quoted;
    switch (style) {
      case Style::plain: out_ += s; break;
      case Style::quoted: append_quoted(out_, s, options_.front_matter); break;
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
  // The scalar (or empty collection) written last.
  const Json* last_ = nullptr;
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
  // Where the last scalar read begins (at its anchor or tag, if any).
  std::optional<YAML::Mark> last_scalar;

  void OnDocumentStart(const YAML::Mark& mark) override { documents.push_back({mark, std::nullopt}); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string&) override {
    node(mark);
    last_scalar = mark;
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

// The parser's mark for the end of `text`: it counts lines by "\n" and
// columns and positions in bytes, after the byte order mark it drops.
YAML::Mark end_mark(std::string_view text) {
  const std::size_t bom = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const std::size_t last_break = text.rfind('\n');
  YAML::Mark mark;
  mark.pos = static_cast<int>(text.size() - bom);
  mark.line = static_cast<int>(std::ranges::count(text, '\n'));
  mark.column =
      static_cast<int>(last_break == std::string_view::npos ? text.size() - bom : text.size() - last_break - 1);
  return mark;
}

// The parser refuses a quoted scalar that the text ends in, unless a line
// break ends the text: then it takes the scalar up to the end. Such a
// scalar holds the rest of the text, so it is the last scalar read; it is
// refused here as the parser refuses the other.
Result<void> check_last_scalar_closed(std::string_view text, const DocumentMarks& marks) {
  if (!marks.last_scalar || marks.last_scalar->pos < 0) return {};
  const std::size_t bom = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::size_t pos = yaml_internal::content_start(
      text, std::min(static_cast<std::size_t>(marks.last_scalar->pos) + bom, text.size()));
  if (pos >= text.size() || (text[pos] != '"' && text[pos] != '\'')) return {};
  const char quote = text[pos];
  for (++pos; pos < text.size(); ++pos) {
    if (quote == '"' && text[pos] == '\\') {
      ++pos;  // an escaped character, a quote among them
      continue;
    }
    if (text[pos] != quote) continue;
    if (quote == '\'' && pos + 1 < text.size() && text[pos + 1] == '\'') {
      ++pos;  // '' is a quote inside single quotes
      continue;
    }
    return {};
  }
  return fail(std::string(YAML::ErrorMsg::EOF_IN_SCALAR) + at(end_mark(text)));
}

// Only one document is wanted, so the events of a second one (and a third,
// see below) are all that is read past the first.
Result<void> check_documents(std::string_view text, const DocumentMarks& marks) {
  NUVEX_TRY(check_last_scalar_closed(text, marks));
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

// Reads the events of up to three documents into `handler`.
template <class Handler>
void read_documents(std::string_view text, Handler& handler, const DocumentMarks& marks) {
  auto in = input(text);
  YAML::Parser parser(in);
  while (marks.documents.size() < 3 && parser.HandleNextDocument(handler)) {
  }
}

Result<void> check_single_document(std::string_view text) {
  DocumentMarks marks;
  read_documents(text, marks, marks);
  return check_documents(text, marks);
}


// The JSON of a document built from the parser's events, as Reader reads
// the loaded node, so a text is parsed once for both its document check and
// its value. A document holding an alias is left to Reader: an alias may
// stand for a node still being built (a cycle) and the budget counts every
// node it stands for.
class EventReader {
 public:
  explicit EventReader(std::size_t text_size) : budget_(4096 + 16 * text_size) {}

  bool saw_alias() const { return alias_; }
  Result<Json> result() && {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(root_);
  }

  void null(const YAML::Mark& mark) {
    if (is_key()) return key("null");
    value(Json(nullptr), mark);
  }
  void alias() { alias_ = true; }
  void scalar(const YAML::Mark& mark, const std::string& tag, const std::string& parsed) {
    if (stopped()) return;
    auto text = yaml_internal::scalar_text(parsed, mark);
    if (!text) return fails(text.error().message());
    if (is_key()) return key(std::move(*text));
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return value(Json(std::move(*text)), mark);
    auto plain = resolve_plain(*text);
    value(plain ? *std::move(plain) : Json(std::move(*text)), mark);
  }
  void open(const YAML::Mark& mark, bool mapping) {
    if (is_key()) {
      fails(fmt::format("a mapping key must be a scalar, found {}{}", mapping ? "a mapping" : "a sequence", at(mark)));
      return;
    }
    if (!count(mark)) return;
    Frame frame;
    frame.value = mapping ? Json::object() : Json::array();
    frame.mapping = mapping;
    stack_.push_back(std::move(frame));
  }
  void close() {
    if (stopped() || stack_.empty()) return;
    Json done = std::move(stack_.back().value);
    stack_.pop_back();
    place(std::move(done));
  }

 private:
  struct Frame {
    Json value;
    bool mapping = false;
    bool has_key = false;
    std::string key;
    std::unordered_set<std::string> seen;
  };

  bool stopped() const { return error_ || alias_; }
  bool is_key() const { return !stopped() && !stack_.empty() && stack_.back().mapping && !stack_.back().has_key; }
  void fails(std::string message) {
    if (!error_) error_ = Error(std::move(message));
  }
  void key(std::string name) {
    auto& frame = stack_.back();
    if (!frame.seen.insert(name).second) return fails(fmt::format("duplicate field `{}`", name));
    frame.key = std::move(name);
    frame.has_key = true;
  }
  // One node read at the depth of the open collections.
  bool count(const YAML::Mark& mark) {
    if (stopped()) return false;
    if (stack_.size() > static_cast<std::size_t>(kMaxDepth)) {
      fails(fmt::format("YAML nests deeper than {} levels{}", kMaxDepth, at(mark)));
      return false;
    }
    if (budget_ == 0) {
      fails("YAML aliases expand to too many values");
      return false;
    }
    --budget_;
    return true;
  }
  void value(Json v, const YAML::Mark& mark) {
    if (count(mark)) place(std::move(v));
  }
  void place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    auto& frame = stack_.back();
    if (!frame.mapping) {
      frame.value.get_ref<Json::array_t&>().push_back(std::move(v));
      return;
    }
    frame.value.get_ref<Json::object_t&>().emplace_back(std::move(frame.key), std::move(v));
    frame.has_key = false;
  }

  std::size_t budget_;
  std::vector<Frame> stack_;
  Json root_;
  std::optional<Error> error_;
  bool alias_ = false;
};

// The document marks of the whole text, and the first document's value.
class FirstDocument final : public YAML::EventHandler {
 public:
  explicit FirstDocument(std::size_t text_size) : reader(text_size) {}
  DocumentMarks marks;
  EventReader reader;

  void OnDocumentStart(const YAML::Mark& mark) override { marks.OnDocumentStart(mark); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    marks.OnNull(mark, anchor);
    if (first()) reader.null(mark);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    marks.OnAlias(mark, anchor);
    if (first()) reader.alias();
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    marks.OnScalar(mark, tag, anchor, value);
    if (first()) reader.scalar(mark, tag, value);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    marks.OnSequenceStart(mark, tag, anchor, style);
    if (first()) reader.open(mark, false);
  }
  void OnSequenceEnd() override {
    if (first()) reader.close();
  }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override {
    marks.OnMapStart(mark, tag, anchor, style);
    if (first()) reader.open(mark, true);
  }
  void OnMapEnd() override {
    if (first()) reader.close();
  }

 private:
  bool first() const { return marks.documents.size() == 1; }
};

// Most YAML read here is a short block of `key: value` lines (skill and
// agent front matter above all), for which the scanner of the full parser is
// most of the cost. A text made only of such lines, with at most one level of
// nested `key: value` lines under a `key:` line, each a plain key and a plain
// one-line value that no YAML rule reads differently (no indicator, comment,
// quote, continuation, tab, carriage return, non-ASCII character or repeated
// key), is read here with the full parser's scalar rules; every other text,
// and every text in error, goes to the full parser.
struct FlatLine {
  std::size_t indent = 0;
  std::string_view key;
  std::string_view value;  // empty for a `key:` line opening a nested block
};

std::optional<FlatLine> split_flat_line(std::string_view line) {
  auto is_key_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  FlatLine out;
  while (out.indent < line.size() && line[out.indent] == ' ') ++out.indent;
  line.remove_prefix(out.indent);
  std::size_t colon = 0;
  while (colon < line.size() && is_key_char(line[colon])) ++colon;
  if (colon == 0 || line.front() == '-' || colon == line.size() || line[colon] != ':') return std::nullopt;
  out.key = line.substr(0, colon);
  if (colon + 1 == line.size()) return out;
  if (line[colon + 1] != ' ') return std::nullopt;
  std::string_view v = line.substr(colon + 2);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  if (v.empty() || std::string_view("-?:,[]{}#&*!|>'\"%@`.").find(v.front()) != std::string_view::npos)
    return std::nullopt;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x20 || c >= 0x7F) return std::nullopt;
    if (c == ':' && (i + 1 == v.size() || v[i + 1] == ' ')) return std::nullopt;
    if (c == '#' && v[i - 1] == ' ') return std::nullopt;
  }
  out.value = v;
  return out;
}

std::optional<Json> read_flat_mapping(std::string_view text) {
  Json root = Json::object();
  Json* nested = nullptr;           // the object of the open `key:` line
  std::size_t nested_indent = 0;    // its lines' indentation, once known
  auto put = [](Json& object, std::string_view key, std::string_view value) {
    const std::string name(key);
    if (object.contains(name)) return false;
    auto resolved = resolve_plain(value);
    object[name] = resolved ? *std::move(resolved) : Json(std::string(value));
    return true;
  };
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    auto flat = split_flat_line(line);
    if (!flat) return std::nullopt;
    if (flat->indent > 0) {
      if (!nested || flat->value.empty() || (nested_indent != 0 && flat->indent != nested_indent)) return std::nullopt;
      nested_indent = flat->indent;
      if (!put(*nested, flat->key, flat->value)) return std::nullopt;
      continue;
    }
    // A `key:` line with nothing under it is null, left to the full parser.
    if (nested && nested->empty()) return std::nullopt;
    nested = nullptr;
    nested_indent = 0;
    if (flat->value.empty()) {
      const std::string name(flat->key);
      if (root.contains(name)) return std::nullopt;
      nested = &(root[name] = Json::object());
      continue;
    }
    if (!put(root, flat->key, flat->value)) return std::nullopt;
  }
  if (root.empty() || (nested && nested->empty())) return std::nullopt;
  return root;
}

}  // namespace

Result<nlohmann::ordered_json> yaml_to_json(std::string_view yaml_text) {
  // The writer replaces bytes that are not UTF-8, so two keys differing only
  // there would be written as one and the file would no longer read.
  if (!is_valid_utf8(yaml_text)) return fail(std::string(kNotUtf8));
  if (auto flat = read_flat_mapping(yaml_text)) return *std::move(flat);
  try {
    FirstDocument first(yaml_text.size());
    read_documents(yaml_text, first, first.marks);
    NUVEX_TRY(check_documents(yaml_text, first.marks));
    if (!first.reader.saw_alias()) return std::move(first.reader).result();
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

namespace yaml_internal {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool ends_property(char c) { return is_blank(c) || c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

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

Result<std::string> scalar_text(std::string_view parsed, const YAML::Mark& mark) {
  if (is_valid_utf8(parsed)) return std::string(parsed);
  // The text read was UTF-8, so a byte that is not part of a character
  // here is one the parser wrote for an escape on its own.
  std::string out;
  out.reserve(parsed.size() + 8);
  for (std::size_t i = 0; i < parsed.size();) {
    auto [cp, n] = decode(parsed, i);
    const auto byte = static_cast<unsigned char>(parsed[i]);
    if (cp != kInvalidUtf8)
      out.append(parsed.substr(i, n));
    else if (byte == 0x85 || byte == 0xA0)
      out += {'\xC2', parsed[i]};  // U+0085 for "\N" (next line), U+00A0 for "\_" (no-break space)
    else
      return fail(fmt::format("{}{}", kNotUtf8, at(mark)));
    i += n;
  }
  return out;
}

std::optional<nlohmann::ordered_json> plain_scalar_value(std::string_view text) { return resolve_plain(text); }
std::string shortest_float_text(double value) { return float_text(value); }
Result<void> check_one_document(std::string_view text) { return check_single_document(text); }
std::string error_place(const YAML::Mark& mark) { return at(mark); }

}  // namespace yaml_internal

std::string json_to_yaml(const nlohmann::ordered_json& value) { return Writer(YamlWriteOptions{}).document(value); }

std::string json_to_yaml(const nlohmann::ordered_json& value, const YamlWriteOptions& options) {
  return Writer(options).document(value);
}

}  // namespace nuvex::base
