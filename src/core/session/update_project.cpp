#include <array>
#include <string>

#include "core/session/session_manager.hpp"

namespace nuvex::session {

base::Result<bool> SessionStorage::update_project(std::string_view session_id,
                                                  const std::optional<std::string>& project_id,
                                                  const base::CancellationToken& token) {
  // Sub-agent, hidden and terminal sessions belong to no project.
  static constexpr std::array kTypes{SessionType::User, SessionType::Scheduled, SessionType::Gateway, SessionType::Acp};
  auto pool = NUVEX_TRY(this->pool(token));
  auto conn = NUVEX_TRY(pool.acquire_writer(token));
  auto update =
      NUVEX_TRY(conn->prepare("UPDATE sessions SET project_id = ?, updated_at = datetime('now') WHERE id = ? AND "
                              "session_type IN (?, ?, ?, ?)"));
  if (project_id) {
    NUVEX_TRY(update.bind_text(1, *project_id));
  } else {
    NUVEX_TRY(update.bind_null(1));
  }
  NUVEX_TRY(update.bind_text(2, session_id));
  int index = 3;
  for (const SessionType type : kTypes) NUVEX_TRY(update.bind_text(index++, to_string(type)));
  NUVEX_TRY(update.run());
  return conn->changes() == 1;
}

}  // namespace nuvex::session
