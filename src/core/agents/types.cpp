#include "core/agents/types.hpp"

#include <array>
#include <string_view>

namespace nuvex::agents::types {

namespace {

using base::Json;
using base::Result;

// The members of `v` named in `keys`, in that order (nullptr when absent).
template <std::size_t N>
std::array<Json*, N> members(Json& v, const std::array<std::string_view, N>& keys) {
  std::array<Json*, N> found{};
  for (auto& [k, m] : v.get_ref<Json::object_t&>()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (k == keys[i]) found[i] = &m;
    }
  }
  return found;
}

Result<std::optional<std::uint64_t>> optional_u64(Json* v) {
  if (!base::present(v)) return std::nullopt;
  return base::read_u64(*v);
}

}  // namespace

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
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "internally tagged enum SuccessCheck"));
  auto [type, command] = members<2>(v, {"type", "command"});
  if (!type) return std::unexpected(base::missing_field("type"));
  if (!type->is_string()) return std::unexpected(base::invalid_type(*type, "variant identifier"));
  if (type->get_ref<const std::string&>() != "Shell")
    return std::unexpected(base::unknown_variant(type->get_ref<const std::string&>(), {"Shell"}));
  SuccessCheck check;
  check.command = NUVEX_TRY(base::take_required_string(command, "command"));
  return check;
}

Result<RetryConfig> from_json(Json& v, base::Tag<RetryConfig>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct RetryConfig"));
  auto [max_retries, checks, on_failure, timeout_seconds, on_failure_timeout_seconds] =
      members<5>(v, {"max_retries", "checks", "on_failure", "timeout_seconds", "on_failure_timeout_seconds"});
  RetryConfig config;
  if (!max_retries) return std::unexpected(base::missing_field("max_retries"));
  config.max_retries = NUVEX_TRY(base::read_u32(*max_retries));
  if (!checks) return std::unexpected(base::missing_field("checks"));
  config.checks = NUVEX_TRY(base::read_json_value<std::vector<SuccessCheck>>(*checks));
  config.on_failure = NUVEX_TRY(base::take_optional_string(on_failure));
  config.timeout_seconds = NUVEX_TRY(optional_u64(timeout_seconds));
  config.on_failure_timeout_seconds = NUVEX_TRY(optional_u64(on_failure_timeout_seconds));
  return config;
}

}  // namespace nuvex::agents::types
