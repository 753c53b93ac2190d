#pragma once

// Response timing of one model call: the time to the first content the model
// sent and the duration of the whole call, for providers that do not report
// them themselves.

#include <chrono>
#include <optional>

#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/usage.hpp"

namespace nuvex::turn::reply_parts {

using StreamClock = std::chrono::steady_clock;

// True when the message has a block other than a system notification: a
// notification is our own, not the model's first output.
bool message_has_timing_content(const conversation::Message& message);

// Fills the timings `usage` lacks, in whole milliseconds since `start`: the
// time to first token from `first_content` (when given) and the duration up
// to now. Values the provider reported are kept.
void fill_stream_timing(conversation::ProviderUsage& usage, StreamClock::time_point start,
                        std::optional<StreamClock::time_point> first_content);

}  // namespace nuvex::turn::reply_parts
