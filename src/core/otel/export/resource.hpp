#pragma once

#include <vector>

#include "core/otel/export/otlp_env.hpp"
#include "core/otel/export/otlp_records.hpp"

namespace nuvex::otel::otlp {

// The attributes of the resource every signal names, a later source
// replacing an earlier one's: service.name "nuvex", service.version,
// service.namespace "nuvex", host.name and user.name; then
// OTEL_RESOURCE_ATTRIBUTES; then the telemetry.sdk attributes; then
// OTEL_SERVICE_NAME when set and not empty.
std::vector<Attribute> create_resource(const OtelEnv& env);

}  // namespace nuvex::otel::otlp
