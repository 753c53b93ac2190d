#pragma once

// Whether the user agreed to share anonymous usage data. The answer is the
// NUVEX_TELEMETRY_ENABLED setting, which the consent dialog writes; the
// environment variable NUVEX_TELEMETRY_OFF overrides it with "no".

#include <optional>
#include <string_view>

#include "store/config/config.hpp"

namespace nuvex::otel::posthog {

// Whether a NUVEX_TELEMETRY_OFF value switches usage data off: exactly "1",
// or "true" in any mix of cases. Nothing else does (" 1", "yes", "0").
bool telemetry_off_value(std::optional<std::string_view> value);

// NUVEX_TELEMETRY_OFF as `telemetry_off_value` reads it, taken once per process.
bool telemetry_disabled_by_env();

// False when switched off by the environment; otherwise the stored choice,
// or nothing when the setting is missing or not a boolean: the user never
// chose.
std::optional<bool> telemetry_choice(bool disabled_by_env, const config::Config& config);

// `telemetry_choice` for this process and the global settings.
std::optional<bool> get_telemetry_choice();

}  // namespace nuvex::otel::posthog
