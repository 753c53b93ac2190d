#include "core/subprocess/secret_env.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "providers/init/registry_cell.hpp"

namespace nuvex::subprocess {

std::vector<std::string> secret_environment_names() {
  std::vector<std::string> names = {"NUVEX_SERVER__SECRET_KEY", "VELMORA_BRIDGE_TOKEN",
                                    "NUVEX_MCP_OAUTH_CLIENT_SECRET", "LANGFUSE_SECRET_KEY",
                                    "LANGFUSE_INIT_PROJECT_SECRET_KEY",
                                    // Collector headers usually carry the collector's API key.
                                    "OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
                                    "OTEL_EXPORTER_OTLP_METRICS_HEADERS", "OTEL_EXPORTER_OTLP_LOGS_HEADERS"};
  // Every registered provider, not only those the desktop policy admits: a
  // key is a secret whether or not its provider may be used here.
  if (auto registry = providers::init::get_registry()) {
    for (auto& name : (*registry)->secret_config_key_names()) names.push_back(std::move(name));
  } else {
    base::log::warn("could not read the provider registry; only the fixed secret variables are withheld",
                    {{"error", registry.error().message()}});
  }
  std::ranges::sort(names);
  auto [first, last] = std::ranges::unique(names);
  names.erase(first, last);
  return names;
}

}  // namespace nuvex::subprocess
