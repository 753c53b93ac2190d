#include "core/recipe/retry_config.hpp"

namespace nuvex::recipe {

using base::Json;
using base::Result;

base::Expected<SuccessCheck, SuccessCheckFailure> read_success_check_entry(const Json& v) {
  auto whole = [](base::Error e) { return std::unexpected(SuccessCheckFailure{std::move(e), false}); };
  auto tag = [](base::Error e) { return std::unexpected(SuccessCheckFailure{std::move(e), true}); };
  if (!v.is_object()) return whole(base::invalid_type(v, "internally tagged enum SuccessCheck"));
  auto type = v.find("type");
  if (type == v.end()) return whole(base::missing_field("type"));
  if (!type->is_string()) return tag(base::invalid_type(*type, "variant identifier"));
  const auto& name = type->get_ref<const std::string&>();
  if (name != "Shell" && name != "shell") return tag(base::unknown_variant(name, {"Shell"}));
  auto command = v.find("command");
  if (command == v.end()) return whole(base::missing_field("command"));
  if (!command->is_string()) return whole(base::invalid_type(*command, "a string"));
  SuccessCheck check;
  check.command = command->get<std::string>();
  return check;
}

Result<void> RetryConfig::validate() const {
  if (max_retries == 0) return base::fail("max_retries must be greater than 0");
  if (timeout_seconds == 0u) return base::fail("timeout_seconds must be greater than 0 if specified");
  if (on_failure_timeout_seconds == 0u)
    return base::fail("on_failure_timeout_seconds must be greater than 0 if specified");
  return {};
}

Json to_json(const SuccessCheck& check) {
  Json out = Json::object();
  switch (check.type) {
    case SuccessCheck::Type::Shell: out["type"] = "Shell"; break;
  }
  out["command"] = check.command;
  return out;
}

Json to_json(const RetryConfig& config) {
  Json out = Json::object();
  out["max_retries"] = config.max_retries;
  Json checks = Json::array();
  for (const auto& check : config.checks) checks.push_back(to_json(check));
  out["checks"] = std::move(checks);
  if (config.on_failure) out["on_failure"] = *config.on_failure;
  if (config.timeout_seconds) out["timeout_seconds"] = *config.timeout_seconds;
  if (config.on_failure_timeout_seconds) out["on_failure_timeout_seconds"] = *config.on_failure_timeout_seconds;
  return out;
}

Result<SuccessCheck> from_json(Json& v, base::Tag<SuccessCheck>) {
  auto check = read_success_check_entry(v);
  if (!check) return std::unexpected(std::move(check).error().error);
  return std::move(*check);
}

// `from_json` of a whole block is in record_reader.cpp, beside the record
// readers it shares with the recipe.

}  // namespace nuvex::recipe
