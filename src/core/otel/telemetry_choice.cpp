#include "core/otel/telemetry_choice.hpp"

#include <cstdlib>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace nuvex::otel::posthog {

bool telemetry_off_value(std::optional<std::string_view> value) {
  if (!value || !base::is_valid_utf8(*value)) return false;
  return *value == "1" || base::equal_ignoring_ascii_case(*value, "true");
}

bool telemetry_disabled_by_env() {
  static const bool disabled = [] {
    const char* value = std::getenv("NUVEX_TELEMETRY_OFF");
    return telemetry_off_value(value ? std::optional<std::string_view>(value) : std::nullopt);
  }();
  return disabled;
}

std::optional<bool> telemetry_choice(bool disabled_by_env, const config::Config& config) {
  if (disabled_by_env) return false;
  auto enabled = config.get_param<bool>("NUVEX_TELEMETRY_ENABLED");
  if (!enabled) return std::nullopt;
  return *enabled;
}

std::optional<bool> get_telemetry_choice() {
  return telemetry_choice(telemetry_disabled_by_env(), config::Config::global());
}

}  // namespace nuvex::otel::posthog
