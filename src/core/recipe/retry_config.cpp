#include "core/recipe/retry_config.hpp"

#include "core/recipe/record_reader.hpp"

namespace nuvex::recipe {

using base::Json;
using base::Result;

namespace {

// A check is a tagged entry: it is taken whole, with every value of its own
// JSON type whatever form the recipe came in.
Result<SuccessCheck> read_check(detail::RecordReader& reader, const Json& v) {
  if (!v.is_object()) return reader.fail(base::invalid_type(v, "internally tagged enum SuccessCheck"));
  auto type = v.find("type");
  if (type == v.end()) return reader.fail(base::missing_field("type"));
  auto tag = [&](base::Error e) -> Result<void> {
    return reader.under(
        ".type", [&](const Json&) -> Result<void> { return std::unexpected(std::move(e)); }, *type);
  };
  if (!type->is_string()) {
    NUVEX_TRY(tag(base::invalid_type(*type, "variant identifier")));
  }
  const auto& name = type->get_ref<const std::string&>();
  if (name != "Shell" && name != "shell") NUVEX_TRY(tag(base::unknown_variant(name, {"Shell"})));
  auto command = v.find("command");
  if (command == v.end()) return reader.fail(base::missing_field("command"));
  if (!command->is_string()) return reader.fail(base::invalid_type(*command, "a string"));
  SuccessCheck check;
  check.command = command->get<std::string>();
  return check;
}

Result<std::optional<std::uint64_t>> optional_seconds(detail::RecordReader& reader, const Json& v) {
  if (v.is_null()) return std::nullopt;
  return std::optional<std::uint64_t>(NUVEX_TRY(reader.unsigned_int<std::uint64_t>(v, "u64")));
}

}  // namespace

namespace detail {

Result<RetryConfig> read_retry_config(RecordReader& reader, const Json& v) {
  RetryConfig config;
  NUVEX_TRY(reader.record(v, "RetryConfig",
                          {
                              {"max_retries", true,
                               [&](const Json& x) -> Result<void> {
                                 config.max_retries = NUVEX_TRY(reader.unsigned_int<std::uint32_t>(x, "u32"));
                                 return {};
                               }},
                              {"checks", true,
                               [&](const Json& x) -> Result<void> {
                                 config.checks = NUVEX_TRY(reader.list<SuccessCheck>(
                                     x, [&](const Json& item) { return read_check(reader, item); }));
                                 return {};
                               }},
                              {"on_failure", false,
                               [&](const Json& x) -> Result<void> {
                                 config.on_failure = NUVEX_TRY(reader.optional_text(x));
                                 return {};
                               }},
                              {"timeout_seconds", false,
                               [&](const Json& x) -> Result<void> {
                                 config.timeout_seconds = NUVEX_TRY(optional_seconds(reader, x));
                                 return {};
                               }},
                              {"on_failure_timeout_seconds", false,
                               [&](const Json& x) -> Result<void> {
                                 config.on_failure_timeout_seconds = NUVEX_TRY(optional_seconds(reader, x));
                                 return {};
                               }},
                          }));
  return config;
}

}  // namespace detail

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
  detail::RecordReader reader(detail::ReadMode::Strict);
  return read_check(reader, v);
}

Result<RetryConfig> from_json(Json& v, base::Tag<RetryConfig>) {
  detail::RecordReader reader(detail::ReadMode::Strict);
  return detail::read_retry_config(reader, v);
}

}  // namespace nuvex::recipe
