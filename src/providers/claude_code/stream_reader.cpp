#include "providers/claude_code/stream_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/utf8.hpp"
#include "providers/cli_common.hpp"

namespace nuvex::providers::claude_code {

namespace {

using base::Json;
using conversation::Usage;
using provider_types::ProviderError;

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const auto sum = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// The error text of a "result" whose "is_error" is true.
std::string result_error_text(const Json& event) {
  const auto subtype_it = event.find("subtype");
  const std::string subtype = subtype_it != event.end() && subtype_it->is_string() ? subtype_it->get<std::string>()
                                                                                     : std::string("error");
  std::vector<std::string> details;
  if (auto it = event.find("error"); it != event.end() && it->is_string()) details.push_back(*it);
  if (auto it = event.find("errors"); it != event.end() && it->is_array())
    for (const auto& error : *it)
      if (error.is_string()) details.push_back(error);
  if (auto it = event.find("result"); it != event.end() && it->is_string()) details.push_back(*it);
  std::string joined;
  for (const auto& detail : details) joined += (joined.empty() ? "" : "; ") + detail;
  if (subtype == "success") return joined.empty() ? subtype : joined;
  return joined.empty() ? subtype : subtype + ": " + joined;
}

// The usage of the turn's "result" over what its stream events reported.
Usage merge_result_usage(const Usage& acc, const Usage& result) {
  Usage out;
  out.cache_read_input_tokens = result.cache_read_input_tokens ? result.cache_read_input_tokens
                                                               : acc.cache_read_input_tokens;
  out.cache_write_input_tokens = result.cache_write_input_tokens ? result.cache_write_input_tokens
                                                                 : acc.cache_write_input_tokens;
  out.output_tokens = result.output_tokens ? result.output_tokens : acc.output_tokens;
  if (result.input_tokens && !result.cache_read_input_tokens && !result.cache_write_input_tokens) {
    out.input_tokens = saturating_add(saturating_add(*result.input_tokens, acc.cache_read_input_tokens.value_or(0)),
                                      acc.cache_write_input_tokens.value_or(0));
  } else {
    out.input_tokens = result.input_tokens ? result.input_tokens : acc.input_tokens;
  }
  if (out.input_tokens && out.output_tokens) {
    out.total_tokens = saturating_add(*out.input_tokens, *out.output_tokens);
  } else {
    out.total_tokens = out.input_tokens ? out.input_tokens : out.output_tokens;
  }
  return out;
}

const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const Json* object_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value && value->is_object() ? value : nullptr;
}

// Most of a turn's lines are text deltas: this reads only the four members a
// delta is told by, without building the document. Anything else (or a line
// that stops it) goes to the full reader.
class DeltaProbe {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  std::string type, event_type, delta_type;
  std::optional<std::string> text;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(number_integer_t) { return value(); }
  bool number_unsigned(number_unsigned_t) { return value(); }
  bool number_float(number_float_t, const string_t&) { return value(); }
  bool binary(binary_t&) { return value(); }
  bool string(string_t& v) {
    if (depth_ == 1 && key_[0] == Key::Type) {
      type = std::move(v);
    } else if (depth_ == 2 && key_[0] == Key::Event && key_[1] == Key::Type) {
      event_type = std::move(v);
    } else if (depth_ == 3 && key_[0] == Key::Event && key_[1] == Key::Delta) {
      if (key_[2] == Key::Type) delta_type = std::move(v);
      if (key_[2] == Key::Text) text = std::move(v);
    }
    return value();
  }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (depth_ <= kDepth) {
      key_[depth_ - 1] = k == "type"    ? Key::Type
                         : k == "event" ? Key::Event
                         : k == "delta" ? Key::Delta
                         : k == "text"  ? Key::Text
                                        : Key::Other;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Key : unsigned char { Other, Type, Event, Delta, Text };
  static constexpr int kDepth = 4;

  bool value() { return true; }
  bool open() {
    // Deep documents are the full reader's to refuse.
    if (++depth_ > 64) return false;
    if (depth_ <= kDepth) key_[depth_ - 1] = Key::Other;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  Key key_[kDepth] = {};
};

StreamLine question(const Json& line) {
  StreamLine out;
  const auto* id = text_member(line, "request_id");
  const auto* request = object_member(line, "request");
  if (!id || !request) return out;
  const auto* subtype = text_member(*request, "subtype");
  const auto* tool = text_member(*request, "tool_name");
  const auto* input = object_member(*request, "input");
  const auto* tool_use = text_member(*request, "tool_use_id");
  if (!subtype || *subtype != "can_use_tool" || !tool || !input || !tool_use) return out;
  out.kind = StreamLine::Kind::Question;
  out.request_id = *id;
  out.tool_name = *tool;
  out.input = *input;
  out.tool_use_id = *tool_use;
  return out;
}

}  // namespace

StreamLine StreamJsonReader::read(std::string_view raw) {
  const auto text = base::trim_white_space(raw);
  if (text.empty()) return {};
  DeltaProbe probe;
  if (Json::sax_parse(text.begin(), text.end(), &probe) && probe.type == "stream_event" &&
      probe.event_type == "content_block_delta") {
    if (probe.delta_type != "text_delta" || !probe.text || probe.text->empty()) return {};
    return StreamLine{.kind = StreamLine::Kind::Text, .text = std::move(*probe.text)};
  }
  auto parsed = base::parse_json(text);
  if (!parsed || !parsed->is_object()) return {};
  const Json& line = *parsed;
  const auto* type = text_member(line, "type");
  if (!type) return {};
  if (*type == "stream_event") {
    const auto* event = object_member(line, "event");
    return event ? stream_event(*event) : StreamLine{};
  }
  if (*type == "system") {
    StreamLine out{.kind = StreamLine::Kind::System};
    if (const auto* model = text_member(line, "model")) out.model = *model;
    return out;
  }
  if (*type == "result") {
    StreamLine out{.kind = StreamLine::Kind::End};
    if (const Json* is_error = member(line, "is_error"); is_error && *is_error == true) {
      out.error = ProviderError::request_failed("Claude CLI error: " + result_error_text(line));
    } else if (const Json* usage = member(line, "usage")) {
      usage_ = merge_result_usage(usage_, cli_common::extract_usage_tokens(*usage));
    }
    return out;
  }
  if (*type == "error") return StreamLine{.kind = StreamLine::Kind::End, .error = cli_common::error_from_event("Claude CLI", line)};
  if (*type == "control_request") return question(line);
  return {};
}

StreamLine StreamJsonReader::stream_event(const Json& event) {
  const auto* type = text_member(event, "type");
  if (!type) return {};
  if (*type == "content_block_delta") {
    const auto* delta = object_member(event, "delta");
    if (!delta) return {};
    const auto* kind = text_member(*delta, "type");
    const auto* text = text_member(*delta, "text");
    if (!kind || *kind != "text_delta" || !text || text->empty()) return {};
    return StreamLine{.kind = StreamLine::Kind::Text, .text = *text};
  }
  if (*type == "message_start") {
    const auto* message = object_member(event, "message");
    const auto* usage = message ? object_member(*message, "usage") : nullptr;
    if (!usage) return {};
    const auto extracted = cli_common::extract_usage_tokens(*usage);
    if (extracted.input_tokens) {
      usage_.input_tokens = extracted.input_tokens;
      usage_.cache_read_input_tokens = extracted.cache_read_input_tokens;
      usage_.cache_write_input_tokens = extracted.cache_write_input_tokens;
    }
  } else if (*type == "message_delta") {
    const auto* usage = object_member(event, "usage");
    if (!usage) return {};
    const auto extracted = cli_common::extract_usage_tokens(*usage);
    if (extracted.output_tokens) usage_.output_tokens = extracted.output_tokens;
  }
  return {};
}

}  // namespace nuvex::providers::claude_code
