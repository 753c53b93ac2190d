#include "core/otel/export/resource.hpp"

#include <unistd.h>

#include <climits>
#include <string>

#include "base/utf8.hpp"
#include "provider_types/session_context/session_context.hpp"

namespace nuvex::otel::otlp {

namespace {

void put(std::vector<Attribute>& attributes, std::string key, std::string value) {
  for (auto& a : attributes) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  attributes.push_back({std::move(key), std::move(value)});
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return base::to_valid_utf8(buf);
}

}  // namespace

std::vector<Attribute> create_resource(const OtelEnv& env) {
  std::vector<Attribute> attributes;
  put(attributes, "service.name", "nuvex");
  put(attributes, "service.version", NUVEX_VERSION);
  put(attributes, "service.namespace", "nuvex");
  put(attributes, "host.name", host_name());
  put(attributes, "user.name", session_context::session_user());
  for (auto& [key, value] : parse_headers(env.get("OTEL_RESOURCE_ATTRIBUTES").value_or("")))
    put(attributes, std::move(key), std::move(value));
  put(attributes, "telemetry.sdk.name", "nuvex");
  put(attributes, "telemetry.sdk.language", "cpp");
  put(attributes, "telemetry.sdk.version", NUVEX_VERSION);
  if (auto name = env.non_empty("OTEL_SERVICE_NAME")) put(attributes, "service.name", *name);
  return attributes;
}

}  // namespace nuvex::otel::otlp
