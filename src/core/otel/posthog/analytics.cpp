#include "core/otel/posthog/analytics.hpp"

#include <array>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "core/otel/posthog/capture.hpp"
#include "core/otel/posthog/platform.hpp"
#include "core/otel/posthog/redaction.hpp"
#include "core/otel/posthog/session_context.hpp"
#include "store/config/extensions.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::otel::posthog {

namespace {

constexpr std::array<std::string_view, 5> kSecretKeyWords = {"key", "token", "secret", "password", "credential"};

bool telemetry_off_set() {
  static const bool set = std::getenv("NUVEX_TELEMETRY_OFF") != nullptr;
  return set;
}

bool names_a_secret(std::string_view key) {
  const std::string lower = base::to_lower(key);
  for (auto word : kSecretKeyWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// Everything but `send_event`'s own error-category rule: the installation
// read (or created), the fixed properties put over the caller's, secret keys
// dropped and texts sanitised.
base::Result<void> send_named_event(std::string_view name, base::Json properties) {
  const auto record = load_or_create_installation(installation_path());
  if (!properties.is_object()) properties = base::Json::object();
  properties["os"] = std::string(build_os());
  properties["arch"] = std::string(build_arch());
  properties["version"] = std::string(program_version());
  properties["interface"] = "vodever";
  properties["source"] = "ui";
  if (auto platform = get_platform_version()) properties["platform_version"] = *platform;
  base::Json outgoing = base::Json::object();
  for (const auto& [key, value] : properties.items()) {
    if (names_a_secret(key)) continue;
    outgoing[key] = sanitize_value(value);
  }
  return posthog_capture(name, record.installation_id, std::move(outgoing));
}

void send_error_event(std::string error_type, ErrorContext context) {
  base::Json properties = base::Json::object();
  properties["error_type"] = error_type;
  // The category stands in for the message, which may hold anything.
  properties["error_category"] =
      std::string(classify_error(context.error_message ? *context.error_message : error_type));
  if (context.component) properties["component"] = *context.component;
  if (context.action) properties["action"] = *context.action;
  (void)send_named_event("error_occurred", std::move(properties));
}

}  // namespace

bool analytics_allowed(bool telemetry_off_set, const config::Config& config) {
  if (telemetry_off_set) return false;
  auto enabled = config.get_param<bool>("NUVEX_TELEMETRY_ENABLED");
  return enabled && *enabled;
}

bool analytics_allowed() { return analytics_allowed(telemetry_off_set(), config::Config::global()); }

base::Json session_started_properties(const InstallationData& record, const SessionStoreFacts& facts,
                                      std::chrono::system_clock::time_point now) {
  const auto& config = config::Config::global();
  base::Json properties = base::Json::object();
  properties["os"] = std::string(build_os());
  properties["arch"] = std::string(build_arch());
  properties["version"] = std::string(program_version());
  properties["is_dev"] = false;
  if (auto platform = get_platform_version()) properties["platform_version"] = *platform;
  properties["install_method"] = detect_install_method();
  properties["interface"] = get_session_interface();
  properties["is_resumed"] = session_is_resumed();
  properties["session_number"] = record.session_count;
  properties["days_since_install"] = std::chrono::duration_cast<std::chrono::days>(now - record.first_seen).count();
  if (auto provider = config::providers::get_active_provider(config)) properties["provider"] = *provider;
  if (auto model = config::providers::get_active_model(config)) properties["model"] = *model;
  if (auto mode = config.get_param<std::string>("NUVEX_MODE")) properties["setting_mode"] = *mode;
  if (auto max_turns = config.get_param<std::int64_t>("NUVEX_MAX_TURNS")) properties["setting_max_turns"] = *max_turns;
  const auto extensions = config::extensions::get_enabled_extensions_with_config(config);
  properties["extensions_count"] = extensions.size();
  base::Json names = base::Json::array();
  for (const auto& extension : extensions) names.push_back(extension.name());
  properties["extensions"] = std::move(names);
  properties["db_schema_version"] = facts.db_schema_version;
  if (facts.totals) {
    if (auto totals = facts.totals()) {
      properties["total_sessions"] = totals->total_sessions;
      properties["total_tokens"] = totals->total_tokens;
    }
  }
  return properties;
}

void send_session_event(const InstallationData& record, const SessionStoreFacts& facts) {
  (void)posthog_capture("session_started", record.installation_id,
                        session_started_properties(record, facts, std::chrono::system_clock::now()));
}

base::Result<void> send_event(std::string_view name, const base::Json& properties) {
  if (!analytics_allowed()) return {};
  base::Json map = properties.is_object() ? properties : base::Json::object();
  if ((name == "app_crashed" || name == "error_occurred") && map.contains("error_type") &&
      map["error_type"].is_string())
    map["error_category"] = std::string(classify_error(map["error_type"].get_ref<const std::string&>()));
  return send_named_event(name, std::move(map));
}

void install_analytics(SessionStoreFacts facts) {
  set_session_started_sender([facts = std::move(facts)] {
    if (!analytics_allowed()) return;
    // Counted before anything is sent, so each event has its own number.
    auto record = count_session(installation_path());
    spawn_capture([record = std::move(record), facts] { send_session_event(record, facts); });
  });
  (void)set_error_sender([](std::string_view error_type, const ErrorContext& context) {
    if (!analytics_allowed()) return;
    spawn_capture([error_type = std::string(error_type), context] { send_error_event(error_type, context); });
  });
  (void)set_custom_slash_command_sender([] {
    if (!analytics_allowed()) return;
    spawn_capture([] { (void)send_named_event("custom_slash_command_used", base::Json::object()); });
  });
  (void)set_event_sender(send_event);
}

}  // namespace nuvex::otel::posthog
