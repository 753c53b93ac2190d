#include "core/session/import_formats.hpp"

#include <filesystem>
#include <limits>
#include <system_error>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "core/session/import_transcript.hpp"
#include "provider_types/conversation/tool_envelope.hpp"

namespace nuvex::session::import_formats {

namespace detail {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = end == std::string_view::npos ? text.substr(start) : text.substr(start, end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool is_blank(std::string_view line) { return base::trim_white_space(line).empty(); }

std::vector<Json> read_entries(std::span<const std::string_view> lines) {
  std::vector<Json> entries;
  for (auto line : lines) {
    if (is_blank(line)) continue;
    if (auto value = base::parse_json(line)) entries.push_back(std::move(*value));
  }
  return entries;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_at(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<TimePoint> entry_time(const Json& entry) {
  const std::string* text = string_at(entry, "timestamp");
  if (!text) return std::nullopt;
  auto parsed = base::parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

void TimeSpan::note(std::optional<TimePoint> t) {
  if (!t) return;
  if (!first) first = t;
  last = t;
}

void TimeSpan::note(const Json& entry) { note(entry_time(entry)); }

std::pair<TimePoint, TimePoint> TimeSpan::bounds() const {
  if (!first) {
    const auto now = std::chrono::system_clock::now();
    return {now, now};
  }
  return {*first, *last};
}

std::int64_t message_time(const Json& entry) {
  if (auto t = entry_time(entry)) {
    return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
  }
  return base::unix_now_seconds();
}

conversation::Message new_message(conversation::Role role, std::int64_t created) {
  auto message = role == conversation::Role::User ? conversation::Message::user() : conversation::Message::assistant();
  message.created = created;
  return message;
}

std::string working_dir_or_current(std::string_view dir) {
  if (!dir.empty()) return std::string(dir);
  std::error_code ec;
  auto current = std::filesystem::current_path(ec);
  if (ec) return ".";
  return base::to_valid_utf8(current.native());
}

std::int64_t read_count(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
  }
  return 0;
}

std::int64_t add_wrapping(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int32_t low_32_bits(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + std::int64_t{b};
  if (sum > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (sum < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(sum);
}

conversation::ToolResult tool_result(std::string text, bool is_error) {
  conversation::ToolResult result = [&]() -> conversation::ToolResult {
    if (is_error) return std::unexpected(mcp::ErrorData{mcp::kInternalErrorCode, std::move(text), std::nullopt});
    mcp::CallToolResult ok;
    ok.content.emplace_back(mcp::TextContent{std::move(text), std::nullopt, std::nullopt});
    ok.is_error = false;
    return ok;
  }();
  return conversation::sanitize_tool_result(std::move(result));
}

std::string compact_or_empty(const Json& value) {
  auto text = base::to_compact_strict(value);
  return text ? std::move(*text) : std::string();
}

base::Result<std::string> finish(ImportedSession session) {
  const Json value = build_session_json(std::move(session));
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return base::fail(base::json_library_error_text(e));
  }
}

}  // namespace detail

namespace {

Json optional_count(const std::optional<std::int32_t>& v) { return v ? Json(*v) : Json(nullptr); }

Json usage_json(const conversation::Usage& usage) {
  Json out = Json::object();
  out["input_tokens"] = optional_count(usage.input_tokens);
  out["output_tokens"] = optional_count(usage.output_tokens);
  out["total_tokens"] = optional_count(usage.total_tokens);
  out["cache_read_input_tokens"] = optional_count(usage.cache_read_input_tokens);
  out["cache_write_input_tokens"] = optional_count(usage.cache_write_input_tokens);
  return out;
}

bool has_key(const Json& value, std::string_view key) { return value.is_object() && value.contains(key); }

bool type_is(const Json& value, std::string_view type) {
  const std::string* t = detail::string_at(value, "type");
  return t && *t == type;
}

}  // namespace

std::string_view display_name(ImportFormat format) {
  switch (format) {
    case ImportFormat::Native: return "nuvex";
    case ImportFormat::ClaudeCode: return "Claude Code";
    case ImportFormat::Codex: return "Codex";
    case ImportFormat::Pi: return "Pi";
  }
  return "nuvex";
}

Json build_session_json(ImportedSession session) {
  Json out = Json::object();
  const Json usage = usage_json(session.usage);
  out["id"] = std::move(session.id);
  out["working_dir"] = std::move(session.working_dir);
  out["name"] = std::move(session.name);
  out["user_set_name"] = false;
  out["session_type"] = "user";
  out["created_at"] = base::format_rfc3339_utc_offset(session.created_at);
  out["updated_at"] = base::format_rfc3339_utc_offset(session.updated_at);
  out["extension_data"] = Json::object();
  out["usage"] = usage;
  out["accumulated_usage"] = usage;
  out["accumulated_cost"] = session.accumulated_cost ? Json(*session.accumulated_cost) : Json(nullptr);
  out["schedule_id"] = nullptr;
  out["recipe"] = nullptr;
  out["user_recipe_values"] = nullptr;
  Json conversation = Json::array();
  for (const auto& message : session.messages) conversation.push_back(conversation::to_json(message));
  out["conversation"] = std::move(conversation);
  out["message_count"] = session.messages.size();
  out["provider_name"] = nullptr;
  out["model_config"] = nullptr;
  out["nuvex_mode"] = "auto";
  out["archived_at"] = nullptr;
  out["project_id"] = nullptr;
  return out;
}

std::string summarize_first_line(std::string_view text) {
  std::string_view chosen = text;
  for (auto line : detail::split_lines(text)) {
    if (!detail::is_blank(line)) {
      chosen = line;
      break;
    }
  }
  chosen = base::trim_white_space(chosen);
  if (base::count_code_points(chosen) <= 80) return std::string(chosen);
  return std::string(chosen.substr(0, base::code_point_offset(chosen, 77))) + "...";
}

void nest_legacy_token_fields(Json& object) {
  struct Source {
    std::string_view nested;
    std::string_view flat;
  };
  auto nest = [&object](std::string_view target, std::initializer_list<Source> sources) {
    if (object.contains(target)) return;
    Json inner = Json::object();
    for (const auto& s : sources) {
      auto it = object.find(s.flat);
      inner[std::string(s.nested)] = it != object.end() ? *it : Json(nullptr);
    }
    object[std::string(target)] = std::move(inner);
  };
  if (!object.is_object()) return;
  nest("usage", {{"input_tokens", "input_tokens"},
                 {"output_tokens", "output_tokens"},
                 {"total_tokens", "total_tokens"},
                 {"cache_read_input_tokens", "cache_read_tokens"},
                 {"cache_write_input_tokens", "cache_write_tokens"}});
  nest("accumulated_usage", {{"input_tokens", "accumulated_input_tokens"},
                             {"output_tokens", "accumulated_output_tokens"},
                             {"total_tokens", "accumulated_total_tokens"},
                             {"cache_read_input_tokens", "accumulated_cache_read_tokens"},
                             {"cache_write_input_tokens", "accumulated_cache_write_tokens"}});
}

ImportFormat detect_format(std::string_view text) {
  const auto lines = detail::split_lines(text);
  std::vector<std::string_view> non_blank;
  for (auto line : lines) {
    if (!detail::is_blank(line)) non_blank.push_back(line);
  }
  const std::string_view first = non_blank.empty() ? std::string_view() : non_blank.front();
  if (auto head = base::parse_json(first)) {
    if (type_is(*head, "session_meta")) return ImportFormat::Codex;
    if (type_is(*head, "session")) {
      if (has_key(*head, "version")) return ImportFormat::Pi;
      if (has_key(*head, "cwd") && has_key(*head, "id")) return ImportFormat::Pi;
    }
    if (has_key(*head, "sessionId") && (has_key(*head, "type") || has_key(*head, "uuid"))) {
      return ImportFormat::ClaudeCode;
    }
  }
  if (auto whole = base::parse_json(text)) {
    if (has_key(*whole, "working_dir") || has_key(*whole, "workingDir")) return ImportFormat::Native;
  }
  for (std::size_t i = 0; i < non_blank.size() && i < 5; ++i) {
    if (auto value = base::parse_json(non_blank[i]); value && has_key(*value, "sessionId")) {
      return ImportFormat::ClaudeCode;
    }
  }
  return ImportFormat::Native;
}

base::Result<std::string> convert_to_nuvex_session_json(std::string_view text) {
  switch (detect_format(text)) {
    case ImportFormat::Codex: return codex::convert(text);
    case ImportFormat::Pi: return pi::convert(text);
    case ImportFormat::ClaudeCode: return claude_code::convert(text);
    case ImportFormat::Native: break;
  }
  auto value = base::parse_json(text);
  if (!value || !value->is_object()) return std::string(text);
  nest_legacy_token_fields(*value);
  return base::to_compact(*value);
}

}  // namespace nuvex::session::import_formats
