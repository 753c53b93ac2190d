#pragma once

// The retry block a recipe may carry: success checks that must pass once the
// agent finishes, with an optional clean-up command run before each rerun.
// It lives with the recipe records because recipes sit below the agents that
// run it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/record.hpp"

namespace nuvex::recipe {

// One success check, written {"type": "Shell", "command": ...} and read with
// "Shell" or "shell". "Shell" is the only kind: a command line run by `sh -c`
// that passes on exit status 0.
struct SuccessCheck {
  enum class Type { Shell };
  Type type = Type::Shell;
  std::string command;
  bool operator==(const SuccessCheck&) const = default;
};

struct RetryConfig {
  // How many times the turn may run again.
  std::uint32_t max_retries = 0;
  // All must pass; may be empty.
  std::vector<SuccessCheck> checks;
  // Run before each rerun.
  std::optional<std::string> on_failure;
  // Limit of each success check, in seconds.
  std::optional<std::uint64_t> timeout_seconds;
  // Limit of the `on_failure` command, in seconds.
  std::optional<std::uint64_t> on_failure_timeout_seconds;

  // The first rule the block breaks, as the error's message: a zero
  // `max_retries`, then a zero `timeout_seconds`, then a zero
  // `on_failure_timeout_seconds`.
  base::Result<void> validate() const;

  bool operator==(const RetryConfig&) const = default;
};

// Keys in the order max_retries, checks, on_failure, timeout_seconds,
// on_failure_timeout_seconds; absent optional fields are left out.
base::Json to_json(const SuccessCheck& check);
base::Json to_json(const RetryConfig& config);
// Strict JSON types; a record may also be an array of its values in key order.
base::Result<SuccessCheck> from_json(base::Json& v, base::Tag<SuccessCheck>);
base::Result<RetryConfig> from_json(base::Json& v, base::Tag<RetryConfig>);

struct SuccessCheckFailure {
  base::Error error;
  // The failure is about the `type` value rather than the check as a whole.
  bool at_type = false;
};

// One check, given as JSON whatever form the recipe came in: a mapping whose
// `type` is "Shell" or "shell" and whose `command` is a string.
base::Expected<SuccessCheck, SuccessCheckFailure> read_success_check_entry(const base::Json& v);

}  // namespace nuvex::recipe
