#include "provider_types/tool_arg_repair.hpp"

#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace nuvex::provider_types::json {

namespace {

constexpr std::string_view kMalformed =
    "The model produced malformed tool arguments. Try resending your message or breaking the task into smaller "
    "steps.";
constexpr std::string_view kTruncated =
    "The model's response was truncated \u2014 it hit the output token limit while generating this tool call. Try "
    "increasing max_tokens for this provider or breaking the task into smaller steps.";
constexpr std::size_t kPreviewChars = 80;

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = base::decode_code_point(text, pos);
    if (!d.valid || !base::is_white_space(d.value)) break;
    pos += d.size;
  }
  return text.substr(pos);
}

std::string_view trim(std::string_view text) { return trim_start(base::trim_end_white_space(text)); }

// Tool arguments are not records: a repeated key keeps its last value, as
// most JSON readers do, instead of refusing the call. Nesting is bounded as
// in the strict reader, since the tree is later copied and written
// recursively; a model or gateway can send any depth.
class BoundedDomBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  explicit BoundedDomBuilder(Json& root) : Base(root, false) {}

  bool start_object(std::size_t n) { return deeper() && Base::start_object(n); }
  bool start_array(std::size_t n) { return deeper() && Base::start_array(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error_ = base::Error(base::json_library_error_text(ex));
    return false;
  }

  base::Error take_error() { return std::move(error_).value_or(base::Error("invalid JSON")); }

 private:
  bool deeper() {
    if (depth_ >= base::kMaxJsonDepth) {
      error_ = base::nested_too_deep();
      return false;
    }
    ++depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::optional<base::Error> error_;
};

Result<Json> parse_or_error(std::string_view text) {
  Json root;
  BoundedDomBuilder builder(root);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::unexpected(builder.take_error());
  return root;
}

std::optional<Json> try_parse(std::string_view text) {
  auto v = parse_or_error(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The bracket and string structure of a JSON text, read one byte at a time
// (every structural character is ASCII, so multi-byte characters need no care).
struct Scan {
  bool in_string = false;
  bool escaped = false;
  std::vector<char> closers;

  enum class Step { Ok, Mismatch };
  Step feed(char c) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      return Step::Ok;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '{': closers.push_back('}'); break;
      case '[': closers.push_back(']'); break;
      case '}':
      case ']':
        if (closers.empty() || closers.back() != c) return Step::Mismatch;
        closers.pop_back();
        break;
      default: break;
    }
    return Step::Ok;
  }
};

std::optional<Json> parsed_unwrapped(Result<Json> r) {
  if (!r) return std::nullopt;
  return unwrap_double_encoded_object(std::move(*r));
}

bool is_tag_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// The first word of `text`, words being separated by Unicode white space.
std::string_view first_word(std::string_view text) {
  text = trim_start(text);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = base::decode_code_point(text, pos);
    if (d.valid && base::is_white_space(d.value)) break;
    pos += d.size;
  }
  return text.substr(0, pos);
}

}  // namespace

// A text that looks truncated never parses, and the bracket scan is an order
// of magnitude cheaper than a parse; cut-off texts, the large ones, skip it.

std::optional<Json> parse_tool_arguments(std::string_view text) {
  if (text.empty()) return Json::object();
  const bool truncated = looks_truncated(text);
  if (!truncated)
    if (auto v = try_parse(text)) return unwrap_double_encoded_object(std::move(*v));
  if (auto inner = strip_json_wrapper(trim(text))) {
    if (auto v = try_parse(*inner)) return unwrap_double_encoded_object(std::move(*v));
    if (!looks_truncated(*inner))
      if (auto v = parsed_unwrapped(safely_parse_json(*inner))) return v;
  }
  if (!truncated) return parsed_unwrapped(safely_parse_json(text));
  return std::nullopt;
}

std::optional<std::string> truncation_error_message(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string_view t = base::trim_end_white_space(text);
  const bool truncated = looks_truncated(t);
  if (!truncated && try_parse(text)) return std::nullopt;
  const std::string_view chosen = truncated ? kTruncated : kMalformed;
  const std::size_t chars = base::count_code_points(t);
  std::string preview;
  if (chars <= kPreviewChars)
    preview = t;
  else
    preview = "\u2026" + std::string(t.substr(base::code_point_offset(t, chars - kPreviewChars)));
  return fmt::format("{}\nReceived {} characters; cut off at: {}", chosen, chars, preview);
}

bool looks_truncated(std::string_view text) {
  const std::string_view t = base::trim_end_white_space(text);
  if (t.empty()) return false;
  Scan scan;
  for (char c : t)
    if (scan.feed(c) == Scan::Step::Mismatch) return true;
  return scan.in_string || scan.escaped || !scan.closers.empty();
}

std::string repair_truncated_json(std::string_view text) {
  // A stray closer is kept as it is; the parse that follows decides.
  Scan scan;
  for (char c : text) scan.feed(c);
  std::string out(text);
  if (scan.in_string) {
    if (scan.escaped) out += '\\';
    out += '"';
  }
  out.append(scan.closers.rbegin(), scan.closers.rend());
  return out;
}

std::string json_escape_control_chars_in_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20) {
      out += c;
      continue;
    }
    switch (u) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: out += fmt::format("\\u{:04x}", u); break;
    }
  }
  return out;
}

Json unwrap_double_encoded_object(Json value) {
  if (!value.is_string()) return value;
  const Json* level = &value;
  Json parsed;
  for (int parses = 0; parses < 3; ++parses) {
    auto next = try_parse(trim(level->get_ref<const std::string&>()));
    if (!next) break;
    parsed = std::move(*next);
    if (parsed.is_object()) return parsed;
    if (!parsed.is_string()) break;
    level = &parsed;
  }
  return value;
}

std::optional<std::string_view> strip_json_wrapper(std::string_view trimmed) {
  constexpr std::string_view kFence = "```";
  if (trimmed.starts_with(kFence)) {
    if (trimmed.size() < 2 * kFence.size() || !trimmed.ends_with(kFence)) return std::nullopt;
    std::string_view inner = trim_start(trimmed.substr(kFence.size(), trimmed.size() - 2 * kFence.size()));
    if (inner.starts_with("json") || inner.starts_with("JSON")) inner.remove_prefix(4);
    return trim(inner);
  }
  if (trimmed.starts_with('<') && !trimmed.starts_with("</")) {
    const std::size_t gt = trimmed.find('>');
    if (gt == std::string_view::npos) return std::nullopt;
    const std::string_view name = first_word(trimmed.substr(1, gt - 1));
    if (!is_tag_name(name)) return std::nullopt;
    const std::string_view rest = base::trim_end_white_space(trimmed.substr(gt + 1));
    const std::string closing = fmt::format("</{}>", name);
    if (!rest.ends_with(closing)) return std::nullopt;
    return trim(rest.substr(0, rest.size() - closing.size()));
  }
  return std::nullopt;
}

Result<Json> safely_parse_json(std::string_view text) {
  if (auto v = try_parse(text)) return std::move(*v);
  if (auto v = try_parse(repair_truncated_json(text))) return std::move(*v);
  const std::string escaped = json_escape_control_chars_in_string(text);
  if (auto v = try_parse(escaped)) return std::move(*v);
  return parse_or_error(repair_truncated_json(escaped));
}

}  // namespace nuvex::provider_types::json
