#pragma once

// The session record every reader of sessions receives, its caller kinds and
// its JSON and YAML interchange forms.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/record.hpp"
#include "core/session/extension_data.hpp"
#include "provider_types/conversation/conversation.hpp"
#include "provider_types/conversation/usage.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/conversation/permission.hpp"

namespace nuvex::session {

// A stored message time in seconds, whether it was written in seconds or in
// milliseconds (anything above 10000000000).
constexpr std::int64_t message_timestamp_seconds(std::int64_t value) {
  return value > 10'000'000'000 ? value / 1000 : value;
}

using base::Json;
using base::Result;
using base::Tag;
using TimePoint = std::chrono::system_clock::time_point;

enum class SessionType { User, Scheduled, SubAgent, Hidden, Terminal, Gateway, Acp };

// One text form serves display, JSON and the database column alike.
std::string_view to_string(SessionType type);
// Exact, case-sensitive match; nullopt for any other text.
std::optional<SessionType> parse_session_type(std::string_view text);
Json to_json(SessionType type);
Result<SessionType> from_json(Json& v, Tag<SessionType>);

struct Session {
  std::string id;
  std::filesystem::path working_dir = default_working_dir();
  std::string name;
  bool user_set_name = false;
  SessionType session_type = SessionType::User;
  TimePoint created_at{};
  TimePoint updated_at{};
  ExtensionData extension_data;
  conversation::Usage usage;
  conversation::Usage accumulated_usage;
  std::optional<double> accumulated_cost;
  std::optional<std::string> schedule_id;
  // The recipe in its JSON form; recipes are owned and validated elsewhere.
  std::optional<Json> recipe;
  std::optional<std::map<std::string, std::string>> user_recipe_values;
  std::optional<conversation::Conversation> conversation;
  std::uint64_t message_count = 0;
  std::optional<TimePoint> last_message_at;
  std::optional<std::string> provider_name;
  std::optional<provider_types::ModelConfig> model_config;
  conversation::NuvexMode nuvex_mode = conversation::NuvexMode::Auto;
  std::optional<TimePoint> archived_at;
  std::optional<std::string> project_id;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> last_message_snippet;

  bool operator==(const Session&) const = default;

  // The process's current directory, or "." when it cannot be determined.
  static std::filesystem::path default_working_dir();
};

// The JSON form: all 24 keys in field order, absent values as null. Fails
// only when the working directory is not valid UTF-8.
Result<Json> session_to_json(const Session& session);
Result<std::string> write_session_compact(const Session& session);
Result<std::string> write_session_pretty(const Session& session);
Result<std::string> write_session_yaml(const Session& session);
Result<Session> from_json(Json& v, Tag<Session>);

// The members of a stored model configuration that Azure AI Foundry sessions
// re-read verbatim, bypassing the model-name normalisation.
struct AzurePersistedFields {
  std::string model_name;
  std::optional<provider_types::JsonMap> request_params;
};
Result<AzurePersistedFields> from_json(Json& v, Tag<AzurePersistedFields>);

// The stored model configuration of a session row; anything unreadable gives
// nullopt so that a damaged column never keeps a session from loading.
std::optional<provider_types::ModelConfig> deserialize_session_model_config(
    const std::optional<std::string>& model_config_json, const std::optional<std::string>& provider_name);

}  // namespace nuvex::session
