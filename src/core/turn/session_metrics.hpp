#pragma once

// Booking a model call's usage against its session.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "core/session/session.hpp"
#include "core/session/session_manager.hpp"
#include "core/turn/agent_names.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::turn {

// Books one model call's usage against the session: its current counts (for
// a compaction, `compaction_count` as input and total), running totals,
// cost, schedule and one usage-ledger row, in one transaction. Returns the
// usage with the cost and its source filled in: the provider's, else an
// estimate from the model's prices, else none.
base::Result<conversation::ProviderUsage> update_session_metrics(const Agent& agent, std::string_view session_id,
                                                                 const std::optional<std::string>& schedule_id,
                                                                 const conversation::ProviderUsage& usage,
                                                                 std::optional<std::int32_t> compaction_count,
                                                                 const base::CancellationToken& token = {});
// The same with the session's row as the caller just read it, which prices
// the call (its provider), saving the read.
base::Result<conversation::ProviderUsage> update_session_metrics(const Agent& agent, const session::Session& session,
                                                                 const std::optional<std::string>& schedule_id,
                                                                 const conversation::ProviderUsage& usage,
                                                                 std::optional<std::int32_t> compaction_count,
                                                                 const base::CancellationToken& token = {});

// What `update_session_metrics` books for one call, without booking it: the
// priced usage it returns, and the booking for the session manager.
struct PricedUsage {
  conversation::ProviderUsage usage;
  session::UsageBooking booking;
};
PricedUsage price_session_usage(const session::Session& session, const std::optional<std::string>& schedule_id,
                                const conversation::ProviderUsage& usage, std::optional<std::int32_t> compaction_count);

}  // namespace nuvex::turn
