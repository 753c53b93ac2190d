#include "core/session/insights.hpp"

#include "core/session/session_manager.hpp"

namespace nuvex::session {

base::Result<SessionInsights> get_insights(SessionStorage& storage, const base::CancellationToken& token) {
  auto pool = NUVEX_TRY(storage.pool(token));
  auto conn = NUVEX_TRY(pool.acquire(token));
  auto query =
      NUVEX_TRY(conn->prepare("SELECT COUNT(*), COALESCE(SUM(COALESCE(accumulated_total_tokens, total_tokens, 0)), 0) "
                              "FROM sessions WHERE session_type IN (?, ?)"));
  NUVEX_TRY(query.bind_text(1, to_string(SessionType::User)));
  NUVEX_TRY(query.bind_text(2, to_string(SessionType::Scheduled)));
  if (!NUVEX_TRY(query.step())) return SessionInsights{};
  return SessionInsights{query.column_int64(0), query.column_int64(1)};
}

}  // namespace nuvex::session
