#pragma once

// `nuvex schedule add | list | remove | sessions | run-now | cron-help`, and
// the two retired `services-*` subcommands.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cli/tree/records.hpp"

namespace nuvex::cli::schedule {

base::Result<void> handle_schedule_command(const SchedulerCommand& command);

// Refuses only an empty expression ("Cron expression cannot be empty");
// otherwise prints advice on the form it recognised and succeeds. The tick
// that confirms a form is printed only for an expression the scheduler
// `accepted`: it refuses one such as "61 9 * * *" itself.
base::Result<void> validate_cron_expression(std::string_view expression, bool accepted);

// The five-field form of a shorthand ("@daily" -> "0 0 * * *"); anything
// else comes back unchanged.
std::string expand_cron_shorthand(std::string_view expression);

// The printed guide to cron expressions.
std::string cron_help_text();

}  // namespace nuvex::cli::schedule
