#include "providers/aws_settings.hpp"

#include <map>
#include <memory>
#include <string>

#include "base/ascii.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

using Values = std::map<std::string, std::string, std::less<>>;

void take_aws_strings(const base::Json& map, Values& into, bool keep_bearer) {
  if (!map.is_object()) return;
  for (const auto& [key, value] : map.items()) {
    if (!key.starts_with("AWS_") || !value.is_string()) continue;
    if (!keep_bearer && key == "AWS_BEARER_TOKEN_BEDROCK") continue;
    into.emplace(key, value.get<std::string>());
  }
}

}  // namespace

aws::Environment aws_environment(AwsEnvironmentOptions options) {
  auto stored = std::make_shared<Values>();
  const auto& config = config::Config::global();
  // Secrets first, so that a secret wins over a setting of the same name.
  if (auto secrets = config.all_secrets()) {
    base::Json object = base::Json::object();
    for (const auto& [key, value] : *secrets) object[key] = value;
    take_aws_strings(object, *stored, options.include_bedrock_bearer_token);
  }
  if (auto values = config.all_values()) take_aws_strings(*values, *stored, options.include_bedrock_bearer_token);
  // Settings of this program's own come from the configuration store, which
  // reads the environment first.
  Values switches;
  for (const char* name : {"NUVEX_AWS_INSTANCE_METADATA", "NUVEX_AWS_CONTAINER_HOST"}) {
    if (auto value = config.get_param<base::Json>(name)) {
      if (value->is_string()) switches.emplace(name, value->get<std::string>());
      else if (value->is_boolean()) switches.emplace(name, value->get<bool>() ? "true" : "false");
    }
  }
  return aws::Environment([stored, switches = std::move(switches)](std::string_view name) -> std::optional<std::string> {
    if (auto it = switches.find(name); it != switches.end()) return it->second;
    // An empty variable counts as unset here too, so it does not hide a stored value.
    if (auto value = base::env_utf8(std::string(name).c_str()); value && !value->empty()) return value;
    if (auto it = stored->find(name); it != stored->end()) return it->second;
    return std::nullopt;
  });
}

bool setting_is_true(const ProviderSettings& settings, std::string_view key) {
  auto value = settings.param(key);
  return value && base::equal_ignoring_ascii_case(base::trim_white_space(*value), "true");
}

}  // namespace nuvex::providers
