#include "base/json.hpp"
#include "base/json_string.hpp"
#include "base/json_taking.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "base/json_document_builder.hpp"
#include "base/utf8.hpp"

namespace nuvex::base {

namespace {

// A string literal of the text that the lexer is spared: its content is
// plain (no escape, no control character, valid UTF-8), and it is the
// `index`-th string literal of the text, keys included.
struct LiftedString {
  std::size_t index;
  std::string_view content;
};

// The library's lexer goes through a string a character at a time and keeps
// two copies of it as it goes; a recording or an image sent as base64 makes
// that the whole cost of reading a message. Long plain strings are therefore
// found by a scan a word at a time, cut out of the text (leaving ""), and put
// back into the tree by the builder.
constexpr std::size_t kLiftFromTextBytes = 16 * 1024;
constexpr std::size_t kLiftStringBytes = 1024;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

#if defined(__x86_64__)
// The word-at-a-time scan below, 32 bytes a step: stops at the first step
// that holds a stop byte, which the scan below then finds within it.
__attribute__((target("avx2"))) const char* skip_plain_avx2(const char* p, const char* end, bool& non_ascii) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control_max = _mm256_set1_epi8(0x1F);
  __m256i high = _mm256_setzero_si256();
  for (; end - p >= 32; p += 32) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(w, control_max), w);
    const __m256i stop =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(w, quote), _mm256_cmpeq_epi8(w, backslash)), control);
    if (!_mm256_testz_si256(stop, stop)) break;
    high = _mm256_or_si256(high, w);
  }
  if (_mm256_movemask_epi8(high) != 0) non_ascii = true;
  return p;
}
#endif

// The first byte from `p` that is '"', '\\' or a control character (end when
// none is); `non_ascii` is set when a byte before it has its high bit set.
const char* find_string_stop(const char* p, const char* end, bool& non_ascii) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) p = skip_plain_avx2(p, end, non_ascii);
#endif
  std::uint64_t high = 0;
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    // Non-zero exactly when some byte is a quote, a backslash or below 0x20.
    const std::uint64_t hit =
        ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w);
    if (hit & kHighBits) break;
    high |= w;
  }
  if (high & kHighBits) non_ascii = true;
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    if (c >= 0x80) non_ascii = true;
  }
  return end;
}

// The long plain string literals of `text`, in order. Strings are told apart
// from the rest the way the lexer does it: outside a string a '"' opens one,
// inside a backslash takes the next byte with it. On text that is not JSON
// the result does not matter: the parse of what is left fails, and the text
// is parsed again whole.
std::vector<LiftedString> find_long_strings(std::string_view text) {
  std::vector<LiftedString> found;
  const char* p = text.data();
  const char* const end = p + text.size();
  for (std::size_t index = 0;; ++index) {
    p = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (!p) break;
    const char* const begin = ++p;
    bool plain = true;
    bool non_ascii = false;
    for (;;) {
      p = find_string_stop(p, end, non_ascii);
      if (p == end || *p == '"') break;
      plain = false;
      p += *p == '\\' && end - p >= 2 ? 2 : 1;
    }
    if (p == end) break;
    const std::string_view content(begin, static_cast<std::size_t>(p - begin));
    if (plain && content.size() >= kLiftStringBytes && (!non_ascii || is_valid_utf8(content)))
      found.push_back({index, content});
    ++p;
  }
  return found;
}

// `text` with the content of each lifted string cut out.
std::string without_lifted(std::string_view text, const std::vector<LiftedString>& lifted) {
  std::size_t cut = 0;
  for (const auto& l : lifted) cut += l.content.size();
  std::string out;
  out.reserve(text.size() - cut);
  const char* from = text.data();
  for (const auto& l : lifted) {
    out.append(from, l.content.data());
    from = l.content.data() + l.content.size();
  }
  out.append(from, text.data() + text.size());
  return out;
}

// Builds the tree like nlohmann's own DOM parser, but refuses a key that an
// object already holds instead of silently keeping the last value.
struct KeysSeen {
  std::unique_ptr<std::unordered_set<std::string>> seen{};  // keys, once the object is large
};

class StrictDomBuilder : public JsonDocumentBuilder<StrictDomBuilder, KeysSeen> {
 public:
  StrictDomBuilder(Json& root, std::size_t input_size)
      : JsonDocumentBuilder(root, kMaxJsonDepth), input_size_(input_size) {}

  // The strings to put back, and the one of them (if any) to leave empty as
  // a value, noting where it sits, so that it can take a buffer afterwards.
  void restore_lifted(const std::vector<LiftedString>* lifted, std::size_t held_back) {
    lifted_ = lifted;
    held_back_ = held_back;
  }

  bool string(std::string& v) {
    const bool hold = restore(v, true);
    put(Json(std::move(v)));
    if (hold) note_held_back_place();
    return true;
  }

  bool key(std::string& k) {
    restore(k, false);
    Level& level = stack_.back();
    auto& members = level.members;
    if (level.seen) {
      if (!level.seen->insert(k).second) return refuse_duplicate(k);
    } else {
      for (const auto& [existing, _] : members)
        if (existing == k) return refuse_duplicate(k);
      // Past a few keys a linear scan per key turns quadratic; remember them.
      if (members.size() >= kLinearScanKeys) {
        level.seen = std::make_unique<std::unordered_set<std::string>>();
        for (const auto& [existing, _] : members) level.seen->insert(existing);
        level.seen->insert(k);
      }
    }
    members.emplace_back(std::move(k), nullptr);
    slot_ = &members.back().second;
    return true;
  }
  bool too_deep() {
    error_ = nested_too_deep();
    return false;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = json_syntax_error(position, input_size_, ex);
    return false;
  }

  std::optional<Error> take_error() { return std::move(error_); }
  // Whether each lifted string went back where it was cut out; the scan and
  // the lexer agree on every text that parses, so this is a safeguard.
  bool restored_all() const { return !lifted_astray_ && (!lifted_ || next_lifted_ == lifted_->size()); }
  // Where the held-back value sits: the child index at each level.
  const std::optional<std::vector<std::size_t>>& held_back_place() const { return held_back_place_; }

 private:
  static constexpr std::size_t kLinearScanKeys = 32;

  // Every string the lexer hands over counts; one that was lifted out of
  // the text gets its content back, unless it is the value held back.
  // Whether `v` is that value.
  bool restore(std::string& v, bool is_value) {
    const std::size_t seen = strings_seen_++;
    if (!lifted_ || next_lifted_ == lifted_->size() || (*lifted_)[next_lifted_].index != seen) return false;
    if (!v.empty()) lifted_astray_ = true;
    const bool hold = is_value && next_lifted_ == held_back_;
    if (!hold) v.assign((*lifted_)[next_lifted_].content);
    ++next_lifted_;
    return hold;
  }

  // The value just put is the last child of every open container.
  void note_held_back_place() {
    held_back_place_.emplace();
    for (const Level& level : stack_)
      held_back_place_->push_back(level.value->is_array() ? level.value->size() - 1 : level.members.size() - 1);
  }

  bool refuse_duplicate(const std::string& k) {
    error_ = duplicate_field(k);
    return false;
  }

  std::size_t input_size_;
  const std::vector<LiftedString>* lifted_ = nullptr;
  std::size_t held_back_ = std::numeric_limits<std::size_t>::max();
  std::optional<std::vector<std::size_t>> held_back_place_;
  std::size_t next_lifted_ = 0;
  std::size_t strings_seen_ = 0;
  bool lifted_astray_ = false;
  std::optional<Error> error_;
};

std::string dump(const Json& v, int indent) {
  return v.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// None when what is left does not parse, whatever the reason. With `owned`
// (the storage of `text`), the longest string that is a value takes the
// storage once the parse succeeded, instead of a copy.
std::optional<Json> parse_lifted(std::string_view text, const std::vector<LiftedString>& lifted,
                                 std::string* owned) {
  std::size_t longest = std::numeric_limits<std::size_t>::max();
  if (owned) {
    longest = 0;
    for (std::size_t i = 1; i < lifted.size(); ++i)
      if (lifted[i].content.size() > lifted[longest].content.size()) longest = i;
  }
  const std::string rest = without_lifted(text, lifted);
  Json root;
  StrictDomBuilder builder(root, rest.size());
  builder.restore_lifted(&lifted, longest);
  if (!Json::sax_parse(rest.begin(), rest.end(), &builder, nlohmann::detail::input_format_t::json, true) ||
      !builder.restored_all())
    return std::nullopt;
  if (const auto& place = builder.held_back_place()) {
    Json* slot = &root;
    for (const std::size_t i : *place)
      slot = slot->is_array() ? &(*slot)[i] : &(slot->get_ref<Json::object_t&>().begin() + i)->second;
    if (!slot->is_string() || !slot->get_ref<const std::string&>().empty()) return std::nullopt;
    // Everything else has been copied out by now: the text is not needed.
    const std::string_view content = lifted[longest].content;
    const auto offset = static_cast<std::size_t>(content.data() - owned->data());
    owned->resize(offset + content.size());
    owned->erase(0, offset);
    slot->get_ref<std::string&>() = std::move(*owned);
  }
  return root;
}

Result<Json> parse_whole(std::string_view text) {
  Json root;
  StrictDomBuilder builder(root, text.size());
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    if (auto e = builder.take_error()) return std::unexpected(std::move(*e));
    return fail("invalid JSON");
  }
  return root;
}

Result<Json> parse(std::string_view text, std::string* owned) {
  if (text.size() >= kLiftFromTextBytes) {
    // Only a text that parses is read this way; any error, with its place
    // in the text, comes from the whole text below.
    if (const auto lifted = find_long_strings(text); !lifted.empty())
      if (auto parsed = parse_lifted(text, lifted, owned)) return std::move(*parsed);
  }
  return parse_whole(text);
}

}  // namespace

Result<Json> parse_json(std::string_view text) { return parse(text, nullptr); }

Result<Json> parse_json_taking(std::string&& text) { return parse(text, &text); }

Error json_syntax_error(std::size_t position, std::size_t input_size, const std::exception& e) {
  // The lexer counts the end of the input as one more character read, so
  // a position past the last byte means it ran out of text.
  if (position > input_size) return Error::of(JsonInputEnded{}, json_library_error_text(e));
  return Error(json_library_error_text(e));
}

bool is_json_input_ended(const Error& error) { return error.find<JsonInputEnded>() != nullptr; }

std::string to_compact(const Json& value) { return dump(value, -1); }

namespace {

// Appends `text` quoted and escaped as the library writes a valid UTF-8
// string, without the closing quote; true when a byte has its high bit set,
// so that the caller checks the text is UTF-8.
bool append_escaped_open(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* p = text.data();
  const char* const end = p + text.size();
  bool non_ascii = false;
  for (;;) {
    const char* const stop = find_string_stop(p, end, non_ascii);
    out.append(p, stop);
    if (stop == end) break;
    const auto c = static_cast<unsigned char>(*stop);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    p = stop + 1;
  }
  return non_ascii;
}

// Writes `value` as `to_compact_strict` does; false, with `out` left part
// written, at the first string (key or value) that is not valid UTF-8.
bool write_compact_strict(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        if (append_escaped_open(out, key) && !is_valid_utf8(key)) return false;
        out += "\":";
        if (!write_compact_strict(out, member)) return false;
      }
      out += '}';
      return true;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        if (!write_compact_strict(out, element)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (append_escaped_open(out, text) && !is_valid_utf8(text)) return false;
      out += '"';
      return true;
    }
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      char digits[24];
      const auto written = value.is_number_unsigned()
                               ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>())
                               : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>());
      out.append(digits, written.ptr);
      return true;
    }
    default: {
      // Floats (their shortest form and non-finite ones), binary values:
      // the library's own writer.
      nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                                Json::error_handler_t::strict);
      writer.dump(value, false, false, 0);
      return true;
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  if (append_escaped_open(out, text) && !is_valid_utf8(text)) {
    // What the library makes of bytes that are not UTF-8 is what counts.
    out.resize(start);
    nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                         Json::error_handler_t::replace);
    s.dump(Json(std::string(text)), false, false, 0);
    return;
  }
  out += '"';
}
std::string to_pretty(const Json& value) { return dump(value, 2); }

Result<std::string> to_compact_strict(const Json& value) {
  // A whole request body goes through here on every model call: written by
  // this walk, which takes plain runs of a string at a time, rather than a
  // character at a time. The library's writer only words the refusal.
  std::string out;
  if (write_compact_strict(out, value)) return out;
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return fail(json_library_error_text(e));
  }
}

std::string json_library_error_text(const std::exception& e) {
  std::string_view what = e.what();
  if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string_view::npos)
    what.remove_prefix(p + 2);
  return std::string(what);
}

std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      std::string s = dump(v, -1);
      if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case Json::value_t::string: return fmt::format("string {}", dump(v, -1));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "value";
}

Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }
Error nested_too_deep() { return Error(fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth)); }
Error duplicate_field(std::string_view key) { return Error(fmt::format("duplicate field `{}`", key)); }
Error invalid_type(const Json& got, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe_value(got), expected));
}
Error invalid_value(const Json& got, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", describe_value(got), expected));
}
Error unknown_variant(std::string_view value, std::span<const std::string_view> expected) {
  std::string list;
  for (auto e : expected) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", e);
  }
  if (expected.empty()) return Error(fmt::format("unknown variant `{}`, there are no variants", value));
  return Error(fmt::format("unknown variant `{}`, expected one of {}", value, list));
}

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

namespace {
template <class T>
Result<T> read_int(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(invalid_value(v, name));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return std::unexpected(invalid_value(v, name));
      if (static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) return std::unexpected(invalid_value(v, name));
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
        return std::unexpected(invalid_value(v, name));
    }
    return static_cast<T>(i);
  }
  return std::unexpected(invalid_type(v, name));
}
}  // namespace

Result<std::int32_t> read_i32(const Json& v) { return read_int<std::int32_t>(v, "i32"); }
Result<std::int64_t> read_i64(const Json& v) { return read_int<std::int64_t>(v, "i64"); }
Result<std::uint32_t> read_u32(const Json& v) { return read_int<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> read_u64(const Json& v) { return read_int<std::uint64_t>(v, "u64"); }

Result<double> read_f64(const Json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

Result<std::string> take_string(Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return std::move(v.get_ref<std::string&>());
}
Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get_ref<const std::string&>();
}

std::optional<Json> swap_remove(Json& object, std::string_view key) {
  auto& map = object.get_ref<Json::object_t&>();
  auto it = std::find_if(map.begin(), map.end(), [&](const auto& kv) { return kv.first == key; });
  if (it == map.end()) return std::nullopt;
  Json removed = std::move(it->second);
  const auto index = it - map.begin();
  if (it + 1 != map.end()) {
    // The key is const inside the pair, so the slot is rebuilt in place.
    auto last = std::prev(map.end());
    std::string last_key = last->first;
    Json last_value = std::move(last->second);
    map.erase(last);
    auto* slot = &*(map.begin() + index);
    std::destroy_at(slot);
    std::construct_at(slot, std::move(last_key), std::move(last_value));
  } else {
    map.erase(it);
  }
  return removed;
}

Json* find_member(Json& object, std::string_view key) {
  for (auto& [k, m] : object.get_ref<Json::object_t&>())
    if (k == key) return &m;
  return nullptr;
}

Result<std::string> take_required_string(Json* v, std::string_view key) {
  if (!v) return std::unexpected(missing_field(key));
  return take_string(*v);
}

Result<std::optional<std::string>> take_optional_string(Json* v) {
  if (!present(v)) return std::optional<std::string>();
  return std::optional<std::string>(NUVEX_TRY(take_string(*v)));
}

Result<Json> take_required_value(Json* v, std::string_view key) {
  if (!v) return std::unexpected(missing_field(key));
  return std::move(*v);
}

std::optional<Json> take_optional_value(Json* v) {
  if (!present(v)) return std::nullopt;
  return std::move(*v);
}

Result<Json> take_required_object(Json* v, std::string_view key) {
  if (!v) return std::unexpected(missing_field(key));
  if (!v->is_object()) return std::unexpected(invalid_type(*v, "a map"));
  return std::move(*v);
}

Result<std::optional<Json>> take_optional_object(Json* v) {
  if (!present(v)) return std::optional<Json>();
  if (!v->is_object()) return std::unexpected(invalid_type(*v, "a map"));
  return std::optional<Json>(std::move(*v));
}

Result<bool> read_required_bool(Json* v, std::string_view key) {
  if (!v) return std::unexpected(missing_field(key));
  return read_bool(*v);
}

Result<bool> read_flag(Json* v) {
  if (!v) return false;
  return read_bool(*v);
}

std::size_t json_value_end(std::string_view text, std::size_t start) {
  if (start >= text.size()) return std::string_view::npos;
  const char open = text[start];
  const char close = open == '[' ? ']' : '}';
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace nuvex::base
