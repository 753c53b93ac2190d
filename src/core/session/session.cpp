#include "core/session/session.hpp"

#include <array>
#include <system_error>

#include "base/time.hpp"
#include "base/utf8.hpp"

namespace nuvex::session {

namespace {

constexpr std::array<std::string_view, 7> kSessionTypes = {"user",     "scheduled", "sub_agent", "hidden",
                                                           "terminal", "gateway",   "acp"};

Json time_or_null(const std::optional<TimePoint>& t) { return t ? Json(base::format_rfc3339(*t)) : Json(nullptr); }

Result<TimePoint> read_time(const Json& v) {
  if (!v.is_string()) return std::unexpected(base::invalid_type(v, "an RFC 3339 date-time string"));
  return base::parse_rfc3339(v.get_ref<const std::string&>());
}

Result<TimePoint> read_required_time(Json* v, std::string_view key) {
  if (!v) return std::unexpected(base::missing_field(key));
  return read_time(*v);
}

Result<std::optional<TimePoint>> read_optional_time(Json* v) {
  if (!base::present(v)) return std::optional<TimePoint>();
  return std::optional<TimePoint>(NUVEX_TRY(read_time(*v)));
}

template <class T>
Result<std::optional<T>> read_optional(Json* v) {
  if (!base::present(v)) return std::optional<T>();
  return std::optional<T>(NUVEX_TRY(base::read_json_value<T>(*v)));
}

template <class T>
Result<T> read_or_default(Json* v, T fallback) {
  if (!v) return fallback;
  return base::read_json_value<T>(*v);
}

}  // namespace

std::string_view to_string(SessionType type) { return kSessionTypes[static_cast<std::size_t>(type)]; }

std::optional<SessionType> parse_session_type(std::string_view text) {
  for (std::size_t i = 0; i < kSessionTypes.size(); ++i) {
    if (kSessionTypes[i] == text) return static_cast<SessionType>(i);
  }
  return std::nullopt;
}

Json to_json(SessionType type) { return Json(to_string(type)); }

Result<SessionType> from_json(Json& v, Tag<SessionType>) {
  if (!v.is_string()) return std::unexpected(base::invalid_type(v, "enum SessionType"));
  const auto& text = v.get_ref<const std::string&>();
  if (auto type = parse_session_type(text)) return *type;
  return std::unexpected(base::unknown_variant(text, kSessionTypes));
}

std::filesystem::path Session::default_working_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : dir;
}

Result<Json> session_to_json(const Session& s) {
  const std::string& dir = s.working_dir.native();
  if (!base::is_valid_utf8(dir)) return std::unexpected(base::Error("path contains invalid UTF-8 characters"));
  using base::to_json_value;
  Json out = Json::object();
  out["id"] = s.id;
  out["working_dir"] = dir;
  out["name"] = s.name;
  out["user_set_name"] = s.user_set_name;
  out["session_type"] = to_json(s.session_type);
  out["created_at"] = base::format_rfc3339(s.created_at);
  out["updated_at"] = base::format_rfc3339(s.updated_at);
  out["extension_data"] = to_json(s.extension_data);
  out["usage"] = to_json(s.usage);
  out["accumulated_usage"] = to_json(s.accumulated_usage);
  out["accumulated_cost"] = to_json_value(s.accumulated_cost);
  out["schedule_id"] = to_json_value(s.schedule_id);
  out["recipe"] = s.recipe ? *s.recipe : Json(nullptr);
  out["user_recipe_values"] = to_json_value(s.user_recipe_values);
  out["conversation"] = to_json_value(s.conversation);
  out["message_count"] = s.message_count;
  out["last_message_at"] = time_or_null(s.last_message_at);
  out["provider_name"] = to_json_value(s.provider_name);
  out["model_config"] = to_json_value(s.model_config);
  out["nuvex_mode"] = to_json(s.nuvex_mode);
  out["archived_at"] = time_or_null(s.archived_at);
  out["project_id"] = to_json_value(s.project_id);
  out["parent_session_id"] = to_json_value(s.parent_session_id);
  out["last_message_snippet"] = to_json_value(s.last_message_snippet);
  return out;
}

Result<std::string> write_session_compact(const Session& session) {
  return base::to_compact(NUVEX_TRY(session_to_json(session)));
}

Result<std::string> write_session_pretty(const Session& session) {
  return base::to_pretty(NUVEX_TRY(session_to_json(session)));
}

Result<std::string> write_session_yaml(const Session& session) {
  return base::json_to_yaml(NUVEX_TRY(session_to_json(session)));
}

Result<Session> from_json(Json& v, Tag<Session>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct Session"));
  Json *id = nullptr, *working_dir = nullptr, *name = nullptr, *user_set_name = nullptr, *session_type = nullptr,
       *created_at = nullptr, *updated_at = nullptr, *extension_data = nullptr, *usage = nullptr,
       *accumulated_usage = nullptr, *accumulated_cost = nullptr, *schedule_id = nullptr, *recipe = nullptr,
       *user_recipe_values = nullptr, *conversation = nullptr, *message_count = nullptr, *last_message_at = nullptr,
       *provider_name = nullptr, *model_config = nullptr, *nuvex_mode = nullptr, *archived_at = nullptr,
       *project_id = nullptr, *parent_session_id = nullptr, *last_message_snippet = nullptr;
  const std::pair<std::string_view, Json**> slots[] = {
      {"id", &id},
      {"working_dir", &working_dir},
      {"name", &name},
      // Older exports called the name "description"; it fills the same slot,
      // so carrying both is a duplicate of "name".
      {"description", &name},
      {"user_set_name", &user_set_name},
      {"session_type", &session_type},
      {"created_at", &created_at},
      {"updated_at", &updated_at},
      {"extension_data", &extension_data},
      {"usage", &usage},
      {"accumulated_usage", &accumulated_usage},
      {"accumulated_cost", &accumulated_cost},
      {"schedule_id", &schedule_id},
      {"recipe", &recipe},
      {"user_recipe_values", &user_recipe_values},
      {"conversation", &conversation},
      {"message_count", &message_count},
      {"last_message_at", &last_message_at},
      {"provider_name", &provider_name},
      {"model_config", &model_config},
      {"nuvex_mode", &nuvex_mode},
      {"archived_at", &archived_at},
      {"project_id", &project_id},
      {"parent_session_id", &parent_session_id},
      {"last_message_snippet", &last_message_snippet},
  };
  for (auto& [key, member] : v.get_ref<Json::object_t&>()) {
    for (const auto& [slot_key, slot] : slots) {
      if (slot_key != key) continue;
      if (*slot) return std::unexpected(base::duplicate_field(slot == &name ? "name" : slot_key));
      *slot = &member;
      break;
    }
  }

  Session s;
  s.id = NUVEX_TRY(base::take_required_string(id, "id"));
  s.working_dir = NUVEX_TRY(base::take_required_string(working_dir, "working_dir"));
  s.name = NUVEX_TRY(base::take_required_string(name, "name"));
  s.user_set_name = NUVEX_TRY(read_or_default(user_set_name, false));
  s.session_type = NUVEX_TRY(read_or_default(session_type, SessionType::User));
  s.created_at = NUVEX_TRY(read_required_time(created_at, "created_at"));
  s.updated_at = NUVEX_TRY(read_required_time(updated_at, "updated_at"));
  if (!extension_data) return std::unexpected(base::missing_field("extension_data"));
  s.extension_data = NUVEX_TRY(from_json(*extension_data, Tag<ExtensionData>{}));
  s.usage = NUVEX_TRY(read_or_default(usage, conversation::Usage{}));
  s.accumulated_usage = NUVEX_TRY(read_or_default(accumulated_usage, conversation::Usage{}));
  s.accumulated_cost = NUVEX_TRY(read_optional<double>(accumulated_cost));
  s.schedule_id = NUVEX_TRY(base::take_optional_string(schedule_id));
  s.recipe = NUVEX_TRY(base::take_optional_object(recipe));
  using RecipeValues = std::map<std::string, std::string>;
  s.user_recipe_values = NUVEX_TRY(read_optional<RecipeValues>(user_recipe_values));
  s.conversation = NUVEX_TRY(read_optional<conversation::Conversation>(conversation));
  if (!message_count) return std::unexpected(base::missing_field("message_count"));
  s.message_count = NUVEX_TRY(base::read_u64(*message_count));
  s.last_message_at = NUVEX_TRY(read_optional_time(last_message_at));
  s.provider_name = NUVEX_TRY(base::take_optional_string(provider_name));
  s.model_config = NUVEX_TRY(read_optional<provider_types::ModelConfig>(model_config));
  s.nuvex_mode = NUVEX_TRY(read_or_default(nuvex_mode, conversation::NuvexMode::Auto));
  s.archived_at = NUVEX_TRY(read_optional_time(archived_at));
  s.project_id = NUVEX_TRY(base::take_optional_string(project_id));
  s.parent_session_id = NUVEX_TRY(base::take_optional_string(parent_session_id));
  s.last_message_snippet = NUVEX_TRY(base::take_optional_string(last_message_snippet));
  return s;
}

Result<AzurePersistedFields> from_json(Json& v, Tag<AzurePersistedFields>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct AzurePersistedFields"));
  AzurePersistedFields out;
  out.model_name = NUVEX_TRY(base::take_required_string(base::find_member(v, "model_name"), "model_name"));
  if (auto params = NUVEX_TRY(base::take_optional_object(base::find_member(v, "request_params")))) {
    out.request_params = std::move(params->get_ref<Json::object_t&>());
  }
  return out;
}

std::optional<provider_types::ModelConfig> deserialize_session_model_config(
    const std::optional<std::string>& model_config_json, const std::optional<std::string>& provider_name) {
  if (!model_config_json) return std::nullopt;
  auto config = base::read_json_text<provider_types::ModelConfig>(*model_config_json);
  if (!config) return std::nullopt;
  // Azure AI Foundry deployment names are opaque: what looks like an effort
  // suffix is part of the name and must reach the service unchanged.
  if (provider_name == "azure_foundry") {
    auto stored = base::read_json_text<AzurePersistedFields>(*model_config_json);
    if (!stored) return std::nullopt;
    config->model_name = std::move(stored->model_name);
    config->request_params = std::move(stored->request_params);
  }
  return std::move(*config);
}

}  // namespace nuvex::session
