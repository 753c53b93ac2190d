#pragma once

// How much the user's own sessions add up to, for the analytics event that
// reports a new session.

#include <cstdint>

#include "base/cancellation.hpp"
#include "base/error.hpp"

namespace nuvex::session {

class SessionStorage;

struct SessionInsights {
  // Sessions of the types user and scheduled.
  std::int64_t total_sessions = 0;
  // Their accumulated total tokens, else their total tokens, else 0 each.
  std::int64_t total_tokens = 0;
};

// Opens the store's database on first use.
base::Result<SessionInsights> get_insights(SessionStorage& storage, const base::CancellationToken& token = {});

}  // namespace nuvex::session
