#include "core/session/import_formats.hpp"

#include <filesystem>
#include <limits>
#include <system_error>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "core/session/import_lines.hpp"

namespace nuvex::session::import_formats {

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

bool is_recognised(std::string_view text, ImportFormat detected) {
  if (detected != ImportFormat::Native) return true;
  auto whole = base::parse_json(text);
  return whole && whole->is_object();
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
