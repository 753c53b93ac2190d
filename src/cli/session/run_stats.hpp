#pragma once

// What a reply took: the elapsed time shown after an interactive reply and
// the statistics block a run prints when asked for them.

#include <chrono>
#include <optional>
#include <string>

#include "provider_types/conversation/usage.hpp"

namespace nuvex::cli {

// Under a minute "3.41s"; from a minute on "2m 05s" (whole minutes, then the
// remaining whole seconds as two digits).
std::string format_elapsed_time(std::chrono::nanoseconds elapsed);

// The statistics block: time to first token, tokens per second and output
// tokens, from the reply's latest usage. `elapsed` is the time from the start
// of the reply to now; `first_token` the time from the start to the first
// visible text, when there was any.
std::string format_run_stats(std::chrono::nanoseconds elapsed, std::optional<std::chrono::nanoseconds> first_token,
                             const std::optional<conversation::ProviderUsage>& usage);

// The block on standard error.
void print_run_stats(std::chrono::steady_clock::time_point start,
                     std::optional<std::chrono::steady_clock::time_point> first_token,
                     const std::optional<conversation::ProviderUsage>& usage);

}  // namespace nuvex::cli
