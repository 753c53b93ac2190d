#include "providers/openrouter_format.hpp"

#include <utility>
#include <vector>

#include "base/utf8.hpp"

namespace nuvex::providers::openrouter_format {

namespace {

using base::Json;
using conversation::Message;
using provider_types::ThinkingEffort;

std::string_view effort_level(ThinkingEffort effort) {
  switch (effort) {
    case ThinkingEffort::Low: return "low";
    case ThinkingEffort::Medium: return "medium";
    case ThinkingEffort::High: return "high";
    case ThinkingEffort::Max: return "xhigh";
    case ThinkingEffort::Off: break;
  }
  return "";
}

// A message the request builder writes out as one assistant message: one
// with something it can send.
bool is_sent_assistant_message(const Message& message) {
  if (!message.metadata.agent_visible || message.role != conversation::Role::Assistant) return false;
  for (const auto& block : message.content) {
    if (const auto* text = block.as<mcp::TextContent>(); text && !text->text.empty()) return true;
    if (block.as<mcp::ImageContent>()) return true;
    if (const auto* request = block.as<conversation::ToolRequest>(); request && request->tool_call) return true;
  }
  return false;
}

std::optional<Json> kept_reasoning_details(const Message& message) {
  for (const auto& block : message.content) {
    const auto* request = block.as<conversation::ToolRequest>();
    if (!request || !request->metadata || !request->metadata->is_object()) continue;
    const auto found = request->metadata->find("reasoning_details");
    if (found != request->metadata->end() && found->is_array()) return *found;
  }
  return std::nullopt;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool is_boundary(std::string_view text, std::size_t pos) {
  return pos == text.size() || (pos < text.size() && !is_continuation_byte(text[pos]));
}

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// The character of the four digits after a "\u" at `pos`. A leading "+"
// before three digits reads as a sign, as integer parsers take it.
std::optional<char32_t> escaped_character(std::string_view text, std::size_t pos) {
  if (text.size() - pos < 6 || !is_boundary(text, pos + 6)) return std::nullopt;
  std::string_view digits = text.substr(pos + 2, 4);
  if (digits.front() == '+') digits.remove_prefix(1);
  char32_t value = 0;
  for (char c : digits) {
    const auto digit = hex_digit(c);
    if (!digit) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(*digit);
  }
  if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
  return value;
}

bool starts_escape(std::string_view text, std::size_t pos) {
  return text.size() - pos >= 2 && text[pos] == '\\' && text[pos + 1] == 'u';
}

// Escapes read as characters wherever they read; any other "\u" stays.
std::string decode_unicode_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (starts_escape(text, pos)) {
      if (const auto character = escaped_character(text, pos)) {
        base::append_code_point(out, *character);
        pos += 6;
      } else {
        out += "\\u";
        pos += 2;
      }
    } else {
      out += text[pos++];
    }
  }
  return out;
}

bool is_key_continuation(char32_t c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

struct ByteRange {
  std::size_t begin;
  std::size_t end;
};

// The end of a "$ref" key whose "$" unit starts at `pos`, if one does.
std::optional<std::size_t> key_end(std::string_view text, std::size_t pos) {
  const auto dollar = decode_unit(text, pos);
  if (!dollar || dollar->character != U'$') return std::nullopt;
  if (dollar->next - pos > 1 && starts_with_escaped_backslash(text, pos)) return std::nullopt;
  std::size_t at = dollar->next;
  for (char32_t expected : {U'r', U'e', U'f'}) {
    const auto unit = decode_unit(text, at);
    if (!unit || unit->character != expected) return std::nullopt;
    at = unit->next;
  }
  if (const auto after = decode_unit(text, at); after && is_key_continuation(after->character)) return std::nullopt;
  return at;
}

std::vector<ByteRange> find_dollar_ref_keys(std::string_view text) {
  std::vector<ByteRange> keys;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (const auto end = key_end(text, pos)) {
      keys.push_back({pos, *end});
      pos = *end;
    } else {
      pos += base::decode_code_point(text, pos).size;
    }
  }
  return keys;
}

std::string choose_placeholder(const std::unordered_set<std::string>& taken) {
  std::string placeholder = "dollar_ref";
  for (int suffix = 2; taken.contains(placeholder); ++suffix) placeholder = "dollar_ref_" + std::to_string(suffix);
  return placeholder;
}

std::string note_for(std::string_view placeholder) {
  return "[OpenRouter/Gemini compatibility: interpret `" + std::string(placeholder) +
         "` as the JSON Schema key formed by `$` followed by `ref`.]\n";
}

// The "content" text of a tool message, if the message is one.
Json* tool_text(Json& message) {
  if (!message.is_object()) return nullptr;
  const auto role = message.find("role");
  if (role == message.end() || !role->is_string() || role->get_ref<const std::string&>() != "tool") return nullptr;
  const auto content = message.find("content");
  if (content == message.end() || !content->is_string()) return nullptr;
  return &*content;
}

}  // namespace

bool apply_reasoning_config(Json& body, const provider_types::ModelConfig& config) {
  const auto effort = config.thinking_effort();
  if (!effort || !body.is_object()) return false;
  if (body.contains("reasoning")) {
    body.erase("reasoning_effort");
    return false;
  }
  std::optional<std::string> builder_effort;
  if (const auto found = body.find("reasoning_effort"); found != body.end()) {
    if (found->is_string()) builder_effort = found->get<std::string>();
    body.erase(found);
  }
  if (*effort == ThinkingEffort::Off) {
    if (!config.is_reasoning_model()) return false;
    if (builder_effort) {
      body["reasoning"] = Json{{"effort", *builder_effort}};
      return false;
    }
    body["reasoning"] = Json{{"enabled", false}};
    return true;
  }
  if (builder_effort) {
    body["reasoning"] = Json{{"effort", *builder_effort}};
  } else if (config.is_reasoning_model()) {
    body["reasoning"] = Json{{"effort", effort_level(*effort)}};
  }
  return false;
}

void add_reasoning_details_to_request(Json& body, std::span<const Message> messages) {
  std::vector<std::optional<Json>> entries;
  for (const auto& message : messages)
    if (is_sent_assistant_message(message)) entries.push_back(kept_reasoning_details(message));
  if (!body.is_object()) return;
  const auto list = body.find("messages");
  if (list == body.end() || !list->is_array()) return;
  std::size_t k = 0;
  for (auto& message : *list) {
    if (!message.is_object()) continue;
    const auto role = message.find("role");
    if (role == message.end() || !role->is_string() || role->get_ref<const std::string&>() != "assistant") continue;
    if (k < entries.size() && entries[k] && !entries[k]->empty()) message["reasoning_details"] = *entries[k];
    ++k;
  }
}

std::optional<DecodedUnit> decode_unit(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || !is_boundary(text, pos)) return std::nullopt;
  if (starts_escape(text, pos)) {
    const auto character = escaped_character(text, pos);
    if (!character) return std::nullopt;
    return DecodedUnit{*character, pos + 6};
  }
  const auto decoded = base::decode_code_point(text, pos);
  return DecodedUnit{decoded.value, pos + decoded.size};
}

bool starts_with_escaped_backslash(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || text[pos] != '\\') return false;
  std::size_t run = 0;
  while (run < pos && text[pos - run - 1] == '\\') ++run;
  return run % 2 == 1;
}

void collect_safe_key_candidates(std::string_view text, std::unordered_set<std::string>& candidates) {
  constexpr std::string_view kStem = "dollar_ref";
  for (std::size_t at = text.find(kStem); at != std::string_view::npos; at = text.find(kStem, at + kStem.size())) {
    std::size_t end = at + kStem.size();
    if (end + 1 < text.size() && text[end] == '_' && is_ascii_digit(text[end + 1])) {
      ++end;
      while (end < text.size() && is_ascii_digit(text[end])) ++end;
    }
    candidates.emplace(text.substr(at, end - at));
  }
}

void escape_dollar_ref_keys(Json& body) {
  if (!body.is_object()) return;
  const auto list = body.find("messages");
  if (list == body.end() || !list->is_array()) return;
  std::vector<Json*> texts;
  for (auto& message : *list)
    if (Json* text = tool_text(message)) texts.push_back(text);
  if (texts.empty()) return;

  std::unordered_set<std::string> taken;
  for (const Json* text : texts) {
    const auto& value = text->get_ref<const std::string&>();
    collect_safe_key_candidates(value, taken);
    collect_safe_key_candidates(decode_unicode_escapes(value), taken);
  }
  const std::string placeholder = choose_placeholder(taken);

  for (Json* text : texts) {
    const auto& value = text->get_ref<const std::string&>();
    const auto keys = find_dollar_ref_keys(value);
    if (keys.empty()) continue;
    std::string escaped = note_for(placeholder);
    escaped.reserve(escaped.size() + value.size());
    std::size_t copied = 0;
    for (const auto& key : keys) {
      escaped.append(value, copied, key.begin - copied);
      escaped += placeholder;
      copied = key.end;
    }
    escaped.append(value, copied);
    *text = std::move(escaped);
  }
}

}  // namespace nuvex::providers::openrouter_format
