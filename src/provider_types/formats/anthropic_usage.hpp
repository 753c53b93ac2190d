#pragma once

// Token counts and the reply's metadata as an Anthropic Messages stream
// reports them: the prompt counts and a first output count at
// "message_start", the final output count (and from some services the
// prompt counts again) at "message_delta", and a price from services that
// resell the API. Nothing here fails: missing or ill-typed figures are unset.

#include <optional>
#include <string>

#include "base/json.hpp"
#include "provider_types/conversation/usage.hpp"

namespace nuvex::formats::anthropic {

using base::Json;

// The counts of a usage object. Anthropic's "input_tokens" covers only the
// uncached part of the prompt, so both cache counts are added to it. A count
// is read only from a non-negative JSON integer, capped at 2147483647, and
// every sum saturates there. Input, output and total are always set; a cache
// count only when the object has it.
conversation::Usage usage_from_anthropic_fields(const Json& usage);

// The counts of `value`'s "usage" when it has one (zeros kept); else those of
// `value` itself when it is an object counting some token; else every count
// unset.
conversation::Usage get_usage(const Json& value);

// The counts after a "message_delta" whose usage object is `raw` and whose
// counts are `delta`: a count the event does not name keeps its known value,
// and a delta that names the uncached input alone keeps the known cache
// counts (and adds them to the input).
conversation::Usage merge_delta_usage(const conversation::Usage& known, const conversation::Usage& delta,
                                      const Json& raw);

// The usage of a reply: the model and counts, and the cost `raw` reports when
// it is a finite number that is not negative, else `earlier_cost`; either is
// marked as reported by the provider.
conversation::ProviderUsage provider_usage_with_cost(std::string model, const conversation::Usage& usage,
                                                     const Json& raw, std::optional<double> earlier_cost);

// What the agent keeps of the "message" object of "message_start" beside the
// counts: its usage's "service_tier"; nothing when it has none.
std::optional<Json> get_additional_data(const Json& message);

// The message's "input_transformations" array, copied whole. Thinking blocks
// the service dropped from the request are logged as a warning.
std::optional<Json> input_transformations(const Json& message);

}  // namespace nuvex::formats::anthropic
