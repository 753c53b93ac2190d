#pragma once

// The usage of the state machine's model calls: priced the way the classic
// loop prices them, attached to the reply it belongs to, booked against the
// session, and the context estimate that replaces a session's current counts
// after its conversation was replaced.

#include <span>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "core/session/session.hpp"
#include "core/session/session_manager.hpp"
#include "core/turn/machine/nuvex_effect.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/usage.hpp"

namespace nuvex::turn::machine::usage {

// The per-message record of one call's usage.
conversation::MessageUsage message_usage(const conversation::ProviderUsage& usage, bool compaction);

// Prices every usage of `effects` in place (the provider's cost, else an
// estimate from the session's provider and the model's prices, else none;
// the cost source always follows that), and gives each ordinary usage's
// record to the last assistant message without an error that the list
// appends, replacing the record it had: with an answer's order (extra
// messages, usage, reply) that is the reply's last message, or the one
// before a closing error message. A compacted conversation's usage is
// priced but never attached. Never fails.
void enrich(const session::Session& session, std::vector<NuvexEffect>& effects);

// Books `usage` as it is (already priced by `enrich`) against the session:
// its current and running counts and one usage-ledger row, marked as a
// compaction's when `compaction`. The store's error is returned unchanged.
// What `record` books, for a caller that writes it with other changes.
session::UsageBooking booking(const session::Session& session, const conversation::ProviderUsage& usage,
                              bool compaction);
base::Result<void> record(const session::SessionManager& sessions, const session::Session& session,
                          const conversation::ProviderUsage& usage, bool compaction,
                          const base::CancellationToken& token = {});

// The context the messages occupy: input and total tokens the local count,
// the other counts none. The counter's error is returned unchanged.
base::Result<conversation::Usage> estimate_context(std::span<const conversation::Message> messages);

}  // namespace nuvex::turn::machine::usage
